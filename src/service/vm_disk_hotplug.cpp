// Disk hot-plug and I/O limits: the host-side checks, then the hypervisor.

#include "core/log.h"
#include "service/vm_service.h"
#include "utils/disk/backing_chain.h"
#include "utils/disk/guest_file_use.h"
#include "utils/libvirt/disk_hotplug.h"

namespace vantrel::service {
namespace {

// An RBD image name as the guests' definitions compare: the default
// pool filled in, any snapshot dropped.
std::string normalRbdName(const std::string& rbdName) {
    std::string image = rbdName.substr(0, rbdName.find('@'));
    return image.find('/') == std::string::npos ? "rbd/" + image : image;
}

}  // namespace

Status VmService::AttachLocalDataDisk(const model::AttachLocalDiskRequest& req) {
    // Two writers corrupt an image: a file that any defined guest uses, as
    // a disk or anywhere in a disk's backing chain, is refused.
    if (auto resolved = disks_.Roots().SourceFile(req.DiskPath, "数据盘路径"); !resolved) return Fail(resolved.error());
    if (auto st = disk::CheckSourceChain(disks_, req.DiskPath, "数据盘"); !st) return st;
    auto use = disk::GuestFileUse::Collect(disks_);
    if (!use) return Fail(use.error().wrap(fmt::format("拒绝挂载磁盘 {}: 无法确认它未被使用: ", req.DiskPath)));
    if (auto user = use->UserOf(req.DiskPath))
        return Fail(fmt::format("拒绝挂载磁盘 {}: 虚拟机 {} 正在使用它 ({})", req.DiskPath, user->guest, user->path),
                    ErrorKind::Conflict);
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::AttachLocalDiskToVm(*conn, req.KvmName, req.DiskPath);
}

Status VmService::DetachLocalDiskByName(const model::DetachLocalDiskRequest& req) {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::DetachLocalDiskByName(*conn, req.KvmName, req.DiskName, options_.detachWait);
}

Status VmService::AttachCephDataDisk(const model::AttachRBDDiskReq& req) {
    auto refs = disks_.ListGuestDisks();
    if (!refs) return Fail(refs.error().wrap(fmt::format("拒绝挂载 Ceph 镜像 {}: 无法确认它未被使用: ", req.DiskName)));
    const std::string want = normalRbdName(req.DiskName);
    for (const auto& ref : *refs)
        if (ref.ceph && normalRbdName(ref.source) == want)
            return Fail(fmt::format("拒绝挂载 Ceph 镜像 {}: 虚拟机 {} 正在使用它", req.DiskName, ref.guest),
                        ErrorKind::Conflict);
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::AttachCephDiskToVm(*conn, req.VMName, req.SecretUUID, req.DiskName, req.CephMonitors);
}

Status VmService::DetachCephDisk(const model::DetachCephDiskByName& req) {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail("获取链接错误");
    return libvirt::DetachCephDiskFromVm(*conn, req.VMName, req.DiskName, options_.detachWait);
}

Status VmService::SetDiskRate(const model::SetDiskRateReq& req) {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error().wrap("连接 Libvirt 失败: "));
    return libvirt::SetDiskRate(*conn, req);
}

}  // namespace vantrel::service
