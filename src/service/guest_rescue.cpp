// The rescue system: a rescue disk booted first, the guest's own disks
// attached behind it, and the way back.

#include "core/log.h"
#include "service/guest_ops_service.h"
#include "utils/disk/ceph_disk.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/local_disk.h"
#include "utils/disk/owned_storage.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/guest_config.h"
#include "utils/libvirt/lookup.h"
#include "utils/libvirt/power.h"
#include "utils/seed/seed_password.h"
#include "utils/snapshot/snapshot_meta.h"
#include "utils/vmxml/domain_xml.h"
#include "utils/vmxml/rescue_xml.h"

namespace vantrel::service {

namespace {

bool knownKind(const model::BaseDisk& disk) {
    return disk.StorageKind == model::kStorageLocal || disk.StorageKind == model::kStorageCeph;
}

Status deleteRescueDisk(const disk::DiskTools& tools, const model::BaseDisk& disk) {
    return disk.StorageKind == model::kStorageCeph ? disk::DelCephDisk(tools, disk.Path)
                                                   : disk::DelLocalDisk(tools, disk.Path);
}

// Defines the guest from `document`; the new domain handle.
Result<libvirt::Domain> define(const libvirt::Connection& conn, const std::string& document) {
    virDomainPtr dom = virDomainDefineXML(conn.get(), document.c_str());
    if (!dom) return Fail(libvirt::LastError());
    return libvirt::Domain(dom);
}

// The rescue-relevant parts of the guest's persistent definition;
// `parseText` prefixes a definition that cannot be read.
Result<vmxml::RescueView> readRescueView(libvirt::Hypervisor& hypervisor, const std::string& name,
                                         const char* parseText) {
    auto ref = libvirt::GetDomPtr(hypervisor, name);
    if (!ref) return Fail(ref.error());
    auto xml = libvirt::PersistentXml(ref->dom.get());
    if (!xml) return Failf("获取 XML 失败: {}", xml.error().text());
    auto view = vmxml::ReadRescueView(*xml);
    if (!view) return Failf("{}: {}", parseText, view.error().text());
    return view;
}

// A snapshot taken in rescue mode holds the rescue disk's state: leaving
// would take its disk away under it.
Status checkNoRescueSnapshots(virDomainPtr dom, const std::string& name) {
    auto snaps = snapshot::ReadAllSnapshots(dom);
    if (!snaps) return Failf("读取虚拟机 {} 的快照失败: {}", name, snaps.error().text());
    for (const auto& [snapName, snap] : *snaps)
        for (const auto& target : snap.diskTargets)
            if (target == vmxml::kRescueTarget)
                return Failf("虚拟机 {} 的快照 {} 是在救援模式下创建的 (含救援盘 {})，请先删除该快照再退出救援模式",
                             name, snapName, target);
    return {};
}

// Whether vdz is the rescue disk: its very file or image, or (local) a
// snapshot overlay whose layers made for the guest reach down to it.
bool isRescueDisk(const vmxml::RescueView& view, const model::BaseDisk& rescue, const disk::OwnedStorage& files) {
    if (vmxml::IsRescueDisk(view, rescue)) return true;
    if (rescue.StorageKind != model::kStorageLocal || view.vdzCeph) return false;
    bool top = false, below = false;
    for (const auto& item : files.items) {
        if (item.kind == disk::OwnedItem::Kind::Disk) top = item.path == view.vdzSource;
        if (item.kind == disk::OwnedItem::Kind::Layer && item.path == rescue.Path) below = true;
    }
    return top && below;
}

// Removes the local rescue disk's files once nothing of the guest names
// them; a file another guest came to use stays and goes to `kept`. Without
// a plan (the rescue disk is vdz itself and has no layers) the one file.
Status removeRescueFiles(const disk::DiskTools& tools, const disk::StorageRoots& roots, const model::BaseDisk& rescue,
                         disk::OwnedStorage files, std::vector<std::string>* kept) {
    if (files.items.empty()) return disk::DelLocalDisk(tools, rescue.Path);
    if (auto st = disk::RecheckOwnedStorage(tools, roots, {}, files); !st)
        return Failf("删除本地磁盘文件失败: {}", st.error().text());
    for (const auto& item : files.items) {
        log::Printf("准备删除本地磁盘文件: {}", item.path);
        if (auto st = disk::RemoveOwnedFile(item, false); !st)
            return Failf("删除本地磁盘文件失败: {}", st.error().text());
    }
    for (const auto& k : files.kept) {
        log::Printf("⚠️ 保留 {}: {}", k.path, k.why);
        if (kept) kept->push_back(k.path + ": " + k.why);
    }
    return {};
}

}  // namespace

Status GuestOpsService::RescueSystem(const std::string& name, const std::string& password,
                                     const model::SystemDisk& rescue) {
    if (auto st = seed::CheckPassword(password); !st) return st;
    if (!knownKind(rescue)) return Failf("救援盘的存储类型无效: {}", rescue.StorageKind);

    // Checked before any disk is made or the guest is touched.
    {
        auto view = readRescueView(deps_.hypervisor, name, "解析 XML 失败");
        if (!view) return Fail(view.error());
        if (!view->hasDisk) return Failf("虚拟机 {} 的定义中没有任何磁盘，无法挂载救援盘", name);
        if (view->inRescue) return Failf("虚拟机 {} 已处于救援模式 (vdz 已被占用: {})", name, view->vdzSource);
        if (view->deviceBoot || !view->osBootOnlyHd)
            return Failf("虚拟机 {} 的启动顺序不是仅从硬盘 (hd) 启动，请先通过启动顺序接口改回 hd 再进入救援模式", name);
        if (rescue.StorageKind == model::kStorageLocal) {
            // Nothing may be there yet: no guest's disk, layer or any other file.
            if (auto r = deps_.disks.Roots().NewFile(rescue.Path, "救援盘路径"); !r) return Fail(r.error());
        } else if (auto st = disk::CheckNotGuestDisk(deps_.disks, rescue.Path, true); !st) {
            return st;
        }
    }

    auto element = vmxml::generateSingleDiskXml(vmxml::kRescueTarget, rescue, deps_.cephMonitorPort);
    if (!element) return Fail(element.error());
    if (auto st = rescue.StorageKind == model::kStorageCeph ? disk::CreateCephSysDisk(deps_.disks, rescue)
                                                            : disk::CreateLocalSysDisk(deps_.disks, rescue);
        !st)
        return st;

    // Until the definition names it, the rescue disk just made is ours to
    // take away again when a later step fails.
    bool named = false;
    auto enter = [&]() -> Status {
        auto off = libvirt::ShutDownVm(deps_.hypervisor, name);
        if (!off) return Fail(off.error());
        if (!libvirt::IsShutOff(off->dom.get())) return Failf("虚拟机 {} 未能关机", name);
        auto xml = libvirt::PersistentXml(off->dom.get());
        if (!xml) return Failf("获取 XML 失败: {}", xml.error().text());
        auto view = vmxml::ReadRescueView(*xml);
        if (!view) return Failf("获取 XML 失败: {}", view.error().text());
        if (!view->hasVda) log::Write("⚠️ 警告：XML 中未找到 vda 目标盘，原系统盘可能不会自动挂载。");
        auto changed = vmxml::AddRescueDisk(*xml, *element);
        if (!changed) return Failf("生成新 XML 失败: {}", changed.error().text());
        if (auto st = ReSpawnPass(name, password); !st) return st;
        auto dom = define(off->conn, *changed);
        if (!dom) return Fail(dom.error());
        named = true;
        if (virDomainCreate(dom->get()) < 0) return Fail(libvirt::LastError());
        return {};
    };
    if (auto st = enter(); !st) {
        if (!named)
            if (auto del = deleteRescueDisk(deps_.disks, rescue); !del)
                log::Printf("⚠️ 清理救援盘 {} 失败: {}", rescue.Path, del.error().text());
        return st;
    }
    log::Printf("✅ 虚拟机 {} 已成功启动进入救援模式！", name);
    return {};
}

Status GuestOpsService::ExitRescueSystem(const std::string& name, const std::string& password,
                                         const model::SystemDisk& rescue, std::vector<std::string>* kept) {
    if (auto st = seed::CheckPassword(password); !st) return st;
    const guest::GuestLayout& layout = deps_.seeds.Layout();
    const disk::StorageRoots roots = deps_.disks.Roots().With(layout.Root());
    // The rescue disk's own files as they are now: its file, and the
    // overlays snapshots taken in rescue mode put on it.
    disk::OwnedStorage rescueFiles;
    {
        auto ref = libvirt::GetDomPtr(deps_.hypervisor, name);
        if (!ref) return Fail(ref.error());
        auto xml = libvirt::PersistentXml(ref->dom.get());
        if (!xml) return Failf("获取 XML 失败: {}", xml.error().text());
        auto view = vmxml::ReadRescueView(*xml);
        if (!view) return Failf("解析完整 XML 失败: {}", view.error().text());
        if (!view->inRescue) return Failf("虚拟机 {} 不在救援模式 (没有 vdz 救援盘)", name);
        if (auto st = checkNoRescueSnapshots(ref->dom.get(), name); !st) return st;
        if (rescue.StorageKind == model::kStorageLocal && !view->vdzCeph) {
            disk::OwnedStorageInput scope;
            scope.seed = false;
            scope.images = false;
            scope.targets = {vmxml::kRescueTarget};
            auto plan = disk::PlanGuestStorage(deps_.disks, roots, layout, ref->dom.get(), name, *xml, scope);
            if (!plan) return Failf("检查救援盘 {} 失败，未做任何改动: {}", rescue.Path, plan.error().text());
            rescueFiles = std::move(*plan);
        }
        if (!isRescueDisk(*view, rescue, rescueFiles))
            return Failf("{} 不是虚拟机 {} 的救援盘 (vdz 为 {})，未做任何改动", rescue.Path, name, view->vdzSource);
    }

    auto off = libvirt::ShutDownVm(deps_.hypervisor, name);
    if (!off) return Fail(off.error());
    if (!libvirt::IsShutOff(off->dom.get())) return Failf("虚拟机 {} 未能关机", name);
    auto xml = libvirt::PersistentXml(off->dom.get());
    if (!xml) return Failf("获取 XML 失败: {}", xml.error().text());
    auto view = vmxml::ReadRescueView(*xml);
    if (!view) return Failf("解析完整 XML 失败: {}", view.error().text());
    if (!isRescueDisk(*view, rescue, rescueFiles))
        return Failf("{} 不是虚拟机 {} 的救援盘 (vdz 为 {})，未做任何改动", rescue.Path, name, view->vdzSource);
    auto restored = vmxml::RemoveRescueDisk(*xml);
    if (!restored) return Failf("生成新 XML 失败: {}", restored.error().text());
    if (auto st = ReSpawnPass(name, password); !st) return st;
    auto dom = define(off->conn, *restored);
    if (!dom) return Failf("还原虚拟机配置失败: {}", dom.error().text());
    if (virDomainCreate(dom->get()) < 0) return Failf("退出救援模式开机失败: {}", libvirt::LastError().text());

    // The definition no longer names the rescue disk: now it may go, with
    // the layers made for it.
    if (rescue.StorageKind == model::kStorageCeph) {
        if (auto st = disk::DelCephDisk(deps_.disks, rescue.Path); !st) return st;
        log::Write("Ceph救援系统磁盘删除成功");
    } else {
        if (auto st = removeRescueFiles(deps_.disks, roots, rescue, std::move(rescueFiles), kept); !st) return st;
        log::Write("Local救援系统磁盘删除成功");
    }
    log::Printf("✅ 虚拟机 {} 已成功退出救援模式！", name);
    return {};
}

}  // namespace vantrel::service
