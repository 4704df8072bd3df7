// The reinstall of a guest's disks.

#include <sys/stat.h>

#include <algorithm>

#include <pugixml.hpp>

#include "core/log.h"
#include "service/guest_ops_service.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/disk_replace.h"
#include "utils/disk/own_disks.h"
#include "utils/disk/owned_storage.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/guest_config.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/power.h"
#include "utils/seed/seed_password.h"

namespace vantrel::service {

namespace {

// Domain type, architecture and machine of a definition.
struct Platform {
    std::string type = "kvm", arch, machine;
};
// XML that does not parse yields the defaults: type "kvm" with empty architecture and machine.
Platform platformOf(const std::string& xml) {
    Platform p;
    pugi::xml_document doc;
    if (!doc.load_string(xml.c_str())) return p;
    const auto domain = doc.child("domain");
    const auto type = domain.child("os").child("type");
    p.type = domain.attribute("type").as_string("kvm");
    p.arch = type.attribute("arch").as_string();
    p.machine = type.attribute("machine").as_string();
    return p;
}

// Compares device and inode instead of text, so a symlink or a second spelling of a path still
// matches. A path that cannot be read matches nothing.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The targets of the local disks a reinstall replaces.
Result<std::vector<std::string>> replacedTargets(const std::string& xml, const model::SystemDisk& sys,
                                                 const std::vector<model::DataDisk>& toFormat) {
    auto disks = disk::ParseDomainDisks(xml);
    if (!disks) return Failf("解析虚拟机XML失败: {}", disks.error().text());
    std::vector<std::string> targets;
    auto add = [&](const model::BaseDisk& replaced) {
        // Ceph disks add no target, because the layers looked for later are local files.
        if (replaced.StorageKind != model::kStorageLocal) return;
        for (const auto& d : *disks)
            if (!d.ceph && !d.source.empty() && sameFile(d.source, replaced.Path)) targets.push_back(d.target);
    };
    add(sys);
    for (const auto& d : toFormat) add(d);
    return targets;
}

// The layers made for guest `name` below the local disks with `targets`
// (left by snapshots deleted while it was shut off): once new disks are in
// their place nothing reads them. A layer the new system disk's template
// reads stays.
Result<disk::OwnedStorage> replacedLayers(const disk::DiskTools& tools, const disk::StorageRoots& roots,
                                          const guest::GuestLayout& layout, virDomainPtr dom, const std::string& name,
                                          const std::string& xml, const model::SystemDisk& sys,
                                          const std::vector<std::string>& targets) {
    // With no local disk replaced there is nothing to plan, and the empty result makes the later
    // removal do nothing.
    if (targets.empty()) return disk::OwnedStorage{};
    disk::OwnedStorageInput scope;
    // Narrows the plan to the replaced disks' own files; the guest keeps its seed, which is
    // refreshed later.
    scope.seed = false;
    scope.images = false;
    scope.targets = targets;
    auto plan = disk::PlanGuestStorage(tools, roots, layout, dom, name, xml, std::move(scope));
    if (!plan) return Fail(plan.error());
    std::vector<std::string> templateChain;
    if (sys.StorageKind == model::kStorageLocal) {
        // The new system disk will read its template and everything below it, so the whole chain
        // is needed to tell which old layers are still in use.
        auto chain = disk::ReadBackingChain(tools, sys.BackingFile);
        if (!chain) return Fail(chain.error());
        templateChain = std::move(*chain);
    }
    std::vector<disk::OwnedItem> layers;
    for (auto& item : plan->items) {
        // The disks themselves are replaced in place.
        if (item.kind != disk::OwnedItem::Kind::Layer) continue;
        const bool read = std::any_of(templateChain.begin(), templateChain.end(),
                                      [&](const std::string& f) { return sameFile(f, item.path); });
        // For example, with layers A and B planned and B in the template's chain, A stays in the
        // list for removal and B moves to the kept ones with this reason.
        if (read)
            plan->kept.push_back({item.path, "新系统盘的母盘 " + sys.BackingFile + " 仍需要它"});
        else
            layers.push_back(std::move(item));
    }
    // From here on the items are layers only, which removeLayers relies on: it deletes every item
    // it is given.
    plan->items = std::move(layers);
    return plan;
}

// Removes the layers, checked again now that nothing of the guest names
// them; what must stay goes to `kept`.
void removeLayers(const disk::DiskTools& tools, const disk::StorageRoots& roots, disk::OwnedStorage layers,
                  std::vector<std::string>* kept) {
    std::vector<std::string> notes;
    if (!layers.items.empty()) {
        if (auto st = disk::RecheckOwnedStorage(tools, roots, {}, layers); !st) {
            // When the recheck fails, all layers are kept with that one reason and the list is
            // emptied, so the loop below deletes nothing. The reinstall itself goes on.
            for (const auto& item : layers.items) layers.kept.push_back({item.path, st.error().text()});
            layers.items.clear();
        }
    }
    for (const auto& item : layers.items) {
        // A file that cannot be removed is noted as kept, and the remaining ones are still tried.
        if (auto st = disk::RemoveOwnedFile(item); !st)
            layers.kept.push_back({item.path, st.error().text()});
        else
            log::Printf("删除磁盘 {} 的后备层: {}", item.target, item.path);
    }
    for (const auto& k : layers.kept) {
        log::Printf("⚠️ 保留 {}: {}", k.path, k.why);
        // The caller may pass no list; the log line above is written either way.
        if (kept) kept->push_back(k.path + ": " + k.why);
    }
}

}  // namespace

// Takes no claim itself; AsyncReInstallSys gets one through startTask. Errors found before the
// power-off leave the guest as it was. After it, a failed disk replacement, definition update or
// seed refresh returns at once without booting the guest.
Status GuestOpsService::ReinstallVMSystem(const model::ReInstallReq& req, std::vector<std::string>* kept) {
    const std::string& name = req.Name;
    if (auto st = seed::CheckPassword(req.Passwd); !st) return st;

    // Everything is checked while the guest still runs untouched.
    auto ref = libvirt::GetDomPtr(deps_.hypervisor, name);
    if (!ref) return Fail(ref.error());
    auto xml = libvirt::PersistentXml(ref->dom.get());
    if (!xml) return Failf("获取虚拟机XML失败: {}", xml.error().text());
    auto snapshots = libvirt::SnapshotCount(ref->dom.get());
    if (!snapshots) return Failf("读取虚拟机 {} 的快照失败: {}", name, snapshots.error().text());
    if (*snapshots > 0)
        return Failf("虚拟机 {} 有 {} 个快照，不能重装 (快照的增量盘建立在它的磁盘上)，请先删除快照", name, *snapshots);
    // A static empty list gives the reference below something to bind to. Without the format flag
    // the request's data disks are ignored by the checks and the layer search alike.
    static const std::vector<model::DataDisk> kNone;
    const auto& toFormat = req.FormatData() ? req.DataDisks : kNone;
    if (auto st = disk::CheckReinstallDisks(deps_.disks, name, *xml, req.SysDisk, toFormat); !st) return st;
    // A running guest's disks as it runs them must be the same ones.
    auto live = libvirt::CurrentXml(ref->dom.get());
    if (!live) return Failf("获取虚拟机XML失败: {}", live.error().text());
    // The second check is needed only when the two definitions differ; equal text would give the
    // same answer.
    if (*live != *xml)
        if (auto st = disk::CheckReinstallDisks(deps_.disks, name, *live, req.SysDisk, toFormat); !st) return st;

    const disk::StorageRoots roots = deps_.disks.Roots().With(deps_.seeds.Layout().Root());
    auto targets = replacedTargets(*xml, req.SysDisk, toFormat);
    if (!targets) return Fail(targets.error());
    // Planned before the swap, because the old chains can be followed only while the old disks are
    // in place. The removal comes much later, once the new disks work.
    auto layers =
        replacedLayers(deps_.disks, roots, deps_.seeds.Layout(), ref->dom.get(), name, *xml, req.SysDisk, *targets);
    if (!layers) return Failf("检查被替换磁盘的后备层失败，未做任何改动: {}", layers.error().text());

    const auto& cfg = req.VmConfig;
    const Platform platform = platformOf(*xml);
    auto limits = libvirt::GetHostLimits(ref->conn.get(), platform.type, platform.arch, platform.machine);
    if (!limits) return Failf("读取宿主机的 CPU 与内存上限失败: {}", limits.error().text());
    if (cfg.Cpu > limits->maxVcpus) return Failf("CPU 核数 {} 超过宿主机允许的上限 {}", cfg.Cpu, limits->maxVcpus);
    // The request is in MiB and the limit in KiB, rounded down by the division: a host with
    // 16777000 KiB allows 16383 MiB, so 16384 is refused.
    if (cfg.Memory > limits->memoryKiB / 1024)
        return Failf("内存 {} MiB 超过宿主机的内存 {} MiB", cfg.Memory, limits->memoryKiB / 1024);
    // Drops the handle used for the checks; the power-off looks the guest up again, and its handle
    // `off` serves all later steps.
    ref = {};

    auto off = libvirt::ShutDownVm(deps_.hypervisor, name);
    if (!off) return Fail(off.error());
    virDomainPtr dom = off->dom.get();
    // The last gate before data is lost: replacing a disk that a running guest still writes to
    // would corrupt it.
    if (!libvirt::IsShutOff(dom)) return Failf("虚拟机 {} 未能关机，未做任何改动", name);
    if (auto iso = deps_.seeds.Layout().SeedIso(name); iso) log::Printf("Cloud-Init的ISO路径为：{}", *iso);

    log::Write("开始执行系统盘重装");
    if (req.SysDisk.StorageKind == model::kStorageLocal || req.SysDisk.StorageKind == model::kStorageCeph)
        if (auto st = disk::ReplaceSysDisk(deps_.disks, req.SysDisk); !st) return st;

    if (req.FormatData()) {
        for (const auto& d : req.DataDisks) {
            if (d.StorageKind != model::kStorageLocal && d.StorageKind != model::kStorageCeph) continue;
            if (auto st = disk::ReplaceDataDisk(deps_.disks, d); !st) return st;
        }
    } else {
        log::Write("跳过格式化数据盘");
    }
    // The definition no longer describes the replaced disks' old chains.
    if (auto st = libvirt::DropBackingStores(dom, *targets); !st)
        return Failf("新磁盘已就位，但更新虚拟机定义失败: {}", st.error().text());
    removeLayers(deps_.disks, roots, std::move(*layers), kept);

    // Refusals are logged here and reported after the boot.
    std::vector<std::string> refused;
    // Collects a refusal instead of returning, so one rejected setting neither stops the others
    // nor keeps the guest from booting.
    auto apply = [&](Status st, const char* line) {
        if (st) return;
        log::Printf("{}{}", line, st.error().text());
        refused.push_back(st.error().text());
    };
    log::Write("开始进行配置升降级操作");
    const auto cpu = static_cast<unsigned>(cfg.Cpu);
    // The maximum goes first because the current count may not exceed it: going from 2 to 4, a
    // current count of 4 would be refused while the maximum is still 2. Memory follows the same
    // order.
    apply(libvirt::SetConfigMaxVcpus(dom, cpu), "⚠️ 更新最大 CPU 核数失败: ");
    apply(libvirt::SetConfigVcpus(dom, cpu), "⚠️ 更新当前 CPU 核数失败: ");
    // MiB to KiB, the unit libvirt uses for memory: 2048 becomes 2097152.
    const uint64_t kib = cfg.Memory * 1024;
    apply(libvirt::SetConfigMaxMemory(dom, kib), "⚠️ 更新最大内存失败: ");
    apply(libvirt::SetConfigMemory(dom, kib), "⚠️ 更新当前内存失败: ");

    // Done before the start, so that the first boot from the new disk already finds the new
    // password in the seed.
    if (auto st = ReSpawnPass(name, req.Passwd); !st) return st;
    if (virDomainCreate(dom) < 0) return Fail(libvirt::LastError());

    // The guest is already running here; the error only reports the settings that were refused,
    // joined with "; ".
    if (!refused.empty()) {
        std::string text;
        for (const auto& r : refused) text += (text.empty() ? "" : "; ") + r;
        return Failf("虚拟机已重装并开机，但配置升降级失败: {}", text);
    }
    return {};
}

}  // namespace vantrel::service
