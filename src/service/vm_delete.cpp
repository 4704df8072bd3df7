// Guest deletion: the background task and the deletion workflow.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "core/log.h"
#include "service/network_service.h"
#include "service/vm_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/guest_dir.h"
#include "utils/disk/guest_file_use.h"
#include "utils/disk/local_disk.h"
#include "utils/guest/guest_layout.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/power.h"
#include "utils/libvirt/undefine.h"
#include "utils/vmxml/guest_storage.h"

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using Kind = vmxml::StorageElement::Kind;

// One file, as the file system reports its removal; a file already gone is
// an error here (the deletion stops with the guest still defined).
Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return Failf("remove {}: {}", path, std::error_code(errno, std::generic_category()).message());
    return {};
}

std::string parentOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Files in the directories about to be cleaned that must survive: media the
// guest had inserted, its backing files, and every file another defined
// guest uses, backing chains included.
std::vector<std::string> keptFiles(const vmxml::GuestStorage& storage, const disk::GuestFileUse& others) {
    std::vector<std::string> kept = storage.backingFiles;
    for (const auto& e : storage.elements)
        if (e.kind == Kind::OtherMedia) kept.push_back(e.source);
    for (const auto& use : others.Uses()) kept.push_back(use.path);
    return kept;
}

bool isLocalFile(const vmxml::StorageElement& e) { return e.kind == Kind::SeedIso || e.kind == Kind::LocalDisk; }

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

void cleanDirectories(const std::string& vmName, const std::set<std::string>& dirs,
                      const disk::GuestDirPolicy& policy) {
    using O = disk::GuestDirOutcome;
    for (const auto& dir : dirs) {
        auto r = disk::RemoveGuestDirectory(dir, vmName, policy);
        switch (r.outcome) {
            case O::Removed:
                log::Printf("成功清理虚拟机 [{}] 的专属目录: {}\n", vmName, dir);
                break;
            case O::NotOwned:
                log::Printf("提示: 目录 [{}] 不被认定为虚拟机 [{}] 的专属目录，跳过目录清理，仅删除硬盘文件\n", dir,
                            vmName);
                break;
            case O::Protected:
                log::Printf("警告: 目录 [{}] 是受保护的目录或其上级目录，不作为虚拟机 [{}] 的专属目录删除\n", dir,
                            vmName);
                break;
            case O::Outside:
                log::Printf("警告: 目录 [{}] ({}) 不在存储目录内，不作为虚拟机 [{}] 的专属目录删除\n", dir, r.detail,
                            vmName);
                break;
            case O::Kept:
                log::Printf("提示: 目录 [{}] 中仍有需要保留的文件 ({})，跳过虚拟机 [{}] 的目录清理\n", dir, r.detail,
                            vmName);
                break;
            case O::Failed:
                log::Printf("警告: 无法清理虚拟机 [{}] 的专属目录 [{}]: {}\n", vmName, dir, r.detail);
                break;
        }
    }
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
    try {
        task.Status = model::kTaskRunning;
        general_.SaveTask(task.TaskID, task);
        result = executeDeleteVmCompletely(dpids, task.VMName);
    } catch (const std::exception& ex) {
        result = Failf("删除虚拟机时发生内部错误: {}", ex.what());
    } catch (...) {
        result = Fail("删除虚拟机时发生未知内部错误");
    }
    if (result) {
        task.Status = model::kTaskSuccess;
    } else {
        task.Status = model::kTaskFailed;
        task.DeleteErrorMsg = result.error().text();
        log::Printf("❌ 删除虚拟机 [{}] 失败: {}", task.VMName, task.DeleteErrorMsg);
    }
    general_.SaveTask(task.TaskID, task);
}

Status VmService::executeDeleteVmCompletely(const std::vector<uint64_t>& dpids, const std::string& vmName) {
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
    auto storage = vmxml::ParseGuestStorage(*xml);
    if (!storage) return Failf("解析虚拟机 XML 失败: {}", storage.error().text());

    // 3. Every local file the guest names is checked before any goes.
    const disk::StorageRoots roots = disks_.Roots().With(layout_.Root());
    disk::GuestFileUse others;
    if (std::any_of(storage->elements.begin(), storage->elements.end(), isLocalFile)) {
        auto use = disk::GuestFileUse::Collect(disks_, vmName);
        if (!use) return Fail(use.error().wrap("删除前检查失败，未删除任何内容: "));
        others = std::move(*use);
        for (const auto& e : storage->elements)
            if (isLocalFile(e))
                if (auto r = disk::CheckRemovable(roots, others, e.source, "虚拟机磁盘文件"); !r)
                    return Fail(r.error().wrap("删除前检查失败，未删除任何内容: "));
    }

    // 4. Flows.
    deleteFlows();
    std::set<std::string> dirs;

    // 5. Seed ISO, local disks, Ceph images.
    for (const auto& e : storage->elements) {
        switch (e.kind) {
            case Kind::SeedIso:
                log::Printf("准备删除cloud-init.iso文件: {}", e.source);
                if (auto st = removeFile(e.source); !st) return st;
                dirs.insert(guest::GuestLayout::GuestDirOfSeedIso(e.source));
                log::Write("删除cloud-init文件成功");
                break;
            case Kind::LocalDisk:
                log::Printf("准备删除本次磁盘: {}", e.source);
                if (auto st = removeFile(e.source); !st) return st;
                dirs.insert(parentOf(e.source));
                log::Write("删除本地磁盘成功");
                break;
            case Kind::CephDisk:
                if (auto st = disk::DelCephDisk(disks_, e.source); !st) return st;
                log::Printf("删除Ceph磁盘:{}成功", e.source);
                break;
            case Kind::OtherMedia:
            case Kind::Other:
                break;
        }
    }

    // 6. The definition.
    if (auto st = libvirt::UndefineGuest(ref->dom.get()); !st) return st;

    // 7. The guest's own directories: failures are only logged.
    if (!dirs.empty()) {
        disk::GuestDirPolicy policy;
        policy.protectedDirs = options_.sharedDirs;
        policy.protectedDirs.push_back(layout_.Root());
        policy.keptFiles = keptFiles(*storage, others);
        policy.roots = roots.Dirs();
        cleanDirectories(vmName, dirs, policy);
    }

    // 8. Time-series points (reports nothing back).
    ClearInfluxDbData(vmName);
    log::Printf("✅ 虚拟机 [{}] 已彻底删除", vmName);
    return {};
}

}  // namespace vantrel::service
