// Guest deletion: the background task and the deletion workflow.

#include <exception>
#include <string>
#include <vector>

#include "core/log.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/owned_storage.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/power.h"
#include "utils/libvirt/undefine.h"
#include "utils/vmxml/guest_storage.h"

namespace vantrel::service {
namespace {

// The forced power-off must have worked: removing anything from a guest that
// still runs would pull its disks and network away under it.
Status checkPoweredOff(virDomainPtr dom, const std::string& vmName) {
    int state = 0, reason = 0;
    const int active = virDomainIsActive(dom);
    if (active < 0 || virDomainGetState(dom, &state, &reason, 0) < 0)
        return Fail(libvirt::LastError().wrap(fmt::format("无法确认虚拟机 [{}] 已关机，未删除任何内容: ", vmName)));
    if (active == 1)
        return Failf("强制关机失败，虚拟机 [{}] 仍处于 {} 状态，未删除任何内容", vmName, libvirt::StateName(state));
    return {};
}

}  // namespace

Result<std::string> VmService::SubmitDeleteTasks(const std::string& vmName, const std::vector<uint64_t>& dpids) {
    auto ticket = general_.Executor().Reserve();
    if (!ticket) return Fail(ticket.error());
    auto id = NewTaskId();
    if (!id) return Fail(id.error());
    model::DeleteVMTask task(*id, model::kTaskPending, general_.Now());
    task.VMName = vmName;
    general_.SaveTask(task.TaskID, task);
    // Waits for one of the deletion slots, in arrival order, without a thread.
    general_.Executor().SubmitGated(
        std::move(*ticket), deleteSem_,
        [this, task, dpids, hold = scope_.Hold()](FifoSemaphore::Permit permit) mutable {
            runDeleteVm(std::move(task), std::move(dpids), std::move(permit));
        },
        general_.FailOnThrow(task, "删除虚拟机时发生内部错误: "));
    return *id;
}

void VmService::runDeleteVm(model::DeleteVMTask task, std::vector<uint64_t> dpids, FifoSemaphore::Permit permit) {
    // The deletion slot is held until the final record is saved.
    const FifoSemaphore::Permit slot = std::move(permit);
    Status result;
    std::vector<std::string> kept;
    try {
        task.Status = model::kTaskRunning;
        general_.SaveTask(task.TaskID, task);
        result = executeDeleteVmCompletely(dpids, task.VMName, &kept);
    } catch (const std::exception& ex) {
        result = Failf("删除虚拟机时发生内部错误: {}", ex.what());
    } catch (...) {
        result = Fail("删除虚拟机时发生未知内部错误");
    }
    if (result) {
        task.Status = model::kTaskSuccess;
        // What stayed is named in the record of a deletion that succeeded.
        if (!kept.empty()) {
            task.ErrorMsg = "虚拟机已删除，以下内容被保留: ";
            for (size_t i = 0; i < kept.size(); ++i) task.ErrorMsg += (i ? "; " : "") + kept[i];
        }
    } else {
        task.Status = model::kTaskFailed;
        task.DeleteErrorMsg = result.error().text();
        log::Printf("❌ 删除虚拟机 [{}] 失败: {}", task.VMName, task.DeleteErrorMsg);
    }
    general_.SaveTask(task.TaskID, task);
}

Status VmService::executeDeleteVmCompletely(const std::vector<uint64_t>& dpids, const std::string& vmName,
                                            std::vector<std::string>* kept) {
    // Flows are keyed by the guest number; only a name that is its number's
    // own name may take them (failures are only logged).
    const auto kvmId = libvirt::OwnKvmId(vmName);
    auto deleteFlows = [&] {
        if (!kvmId) {
            log::Printf("⚠️ 警告：提取 kvmid 失败，跳过流表清理: {}", kvmId.error().text());
            return;
        }
        // The guest leaves this host: entries the controller cannot remove
        // now are marked to withdraw, never to come back.
        for (uint64_t dpid : dpids) {
            auto w = network_.WithdrawVmNetworkFlows(dpid, *kvmId);
            if (!w) {
                log::Printf("⚠️ 警告：交换机 [{}] 流表清理失败: {}", dpid, w.error().text());
            } else if (!w->cause.empty()) {
                log::Printf("⚠️ 警告：交换机 [{}] 流表清理失败: {}", dpid, w->cause);
                if (w->pending > 0)
                    log::Printf("⏳ 虚拟机 [{}] 在交换机 [{}] 上还有 {} 条流表待撤除 (控制器恢复后自动删除)", vmName,
                                dpid, w->pending);
            }
        }
    };

    // 1. Power, before anything is removed. The domain handle is released
    // on every way out (RAII).
    auto ref = options_.powerOff(vmName, options_.powerOffSettle);
    if (!ref) {
        // A guest that does not exist still loses the flows of its number.
        if (ref.error().kind() == ErrorKind::NotFound) deleteFlows();
        return Fail(ref.error());
    }
    if (auto st = checkPoweredOff(ref->dom.get(), vmName); !st) return st;

    // 2. The current description.
    auto xml = libvirt::DomainXml(ref->dom.get());
    if (!xml) return Fail(xml.error());
    if (auto storage = vmxml::ParseGuestStorage(*xml); !storage)
        return Failf("解析虚拟机 XML 失败: {}", storage.error().text());

    // 3. What of the guest's storage goes, checked as a whole before any of
    // it does: every local file the guest names, the layers made for it
    // below them, its snapshots' memory images, its RBD images.
    const disk::StorageRoots roots = disks_.Roots().With(layout_.Root());
    auto plan = disk::PlanGuestStorage(disks_, roots, layout_, ref->dom.get(), vmName, *xml, {});
    if (!plan) return Fail(plan.error().wrap("删除前检查失败，未删除任何内容: "));

    // 4. Flows.
    deleteFlows();

    // 5. Seed ISO, local disks with their own layers, Ceph images with their
    // snapshots, memory images.
    for (const auto& item : plan->items) {
        using K = disk::OwnedItem::Kind;
        switch (item.kind) {
            case K::SeedIso:
                log::Printf("准备删除cloud-init.iso文件: {}", item.path);
                if (auto st = disk::RemoveOwnedFile(item); !st) return st;
                log::Write("删除cloud-init文件成功");
                break;
            case K::Disk:
                log::Printf("准备删除本次磁盘: {}", item.path);
                if (auto st = disk::RemoveOwnedFile(item); !st) return st;
                log::Write("删除本地磁盘成功");
                break;
            case K::Layer:
                if (auto st = disk::RemoveOwnedFile(item); !st) return st;
                log::Printf("删除磁盘 {} 的后备层: {}", item.target, item.path);
                break;
            case K::MemoryImage:
                if (auto st = disk::RemoveOwnedFile(item); !st) return st;
                log::Printf("删除快照 {} 的内存镜像: {}", item.snapshot, item.path);
                break;
            case K::Image:
                if (auto st = disk::RemoveImageWithSnapshots(disks_, item.path); !st) return st;
                log::Printf("删除Ceph磁盘:{}成功", item.path);
                break;
        }
    }
    for (const auto& k : plan->kept) log::Printf("⚠️ 保留虚拟机 [{}] 的 {}: {}", vmName, k.path, k.why);

    // 6. The definition, with its snapshots' metadata.
    if (auto st = libvirt::UndefineGuest(ref->dom.get()); !st) return st;

    // 7. The guest's own directories: failures are only logged.
    std::vector<std::string> protectedDirs = options_.sharedDirs;
    protectedDirs.push_back(layout_.Root());
    auto dirNotes = disk::RemoveOwnedDirectories(vmName, *plan, disk::OwnedDirPolicy(*plan, protectedDirs, roots));

    if (kept) {
        kept->clear();
        for (const auto& k : plan->kept) kept->push_back(k.path + ": " + k.why);
        kept->insert(kept->end(), dirNotes.begin(), dirNotes.end());
    }

    // 8. Time-series points (reports nothing back).
    ClearInfluxDbData(vmName);
    log::Printf("✅ 虚拟机 [{}] 已彻底删除", vmName);
    return {};
}

}  // namespace vantrel::service
