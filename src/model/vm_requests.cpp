/*
 * Checks a bound creation request from the VNC settings through to the disks and returns the first
 * failure, as an Invalid error; a default Status means that it passed.
 */
#include "model/vm_requests.h"

#include <cmath>

namespace vantrel::model {

Status ValidateCreateVMRequest(const CreateVMRequest& req) {
    // The presence checks come first because the lines below dereference these optionals.
    if (!req.Vnc) return Fail("VncConfig 为必填字段", ErrorKind::Invalid);
    if (!req.Vnc->vncport) return Fail("VncConfig.vncport 为必填字段", ErrorKind::Invalid);
    if (!req.Vnc->vncpasswd) return Fail("VncConfig.vncpasswd 为必填字段", ErrorKind::Invalid);
    const double port = *req.Vnc->vncport;
    // The port is a double: 5900.5 differs from its floor, and NaN or infinity is caught by
    // isfinite.
    if (!std::isfinite(port) || std::floor(port) != port || port < 1 || port > 65535)
        return Fail("VncConfig.vncport 必须是 1 到 65535 之间的整数", ErrorKind::Invalid);
    if (req.Vnc->vncpasswd->size() > kMaxVncPasswordLength)
        return Fail(fmt::format("VncConfig.vncpasswd 长度不能超过 {} 个字符", kMaxVncPasswordLength),
                    ErrorKind::Invalid);
    if (req.Disks.DataDisks.size() > kMaxDataDisks)
        return Fail(fmt::format("DiskInfo.DataDisks 最多 {} 块数据盘", kMaxDataDisks), ErrorKind::Invalid);
    if (req.Disks.System.StorageKind.empty() || req.Disks.System.Path.empty())
        return Fail("DiskInfo.SystemDisk 为必填字段", ErrorKind::Invalid);
    for (size_t i = 0; i < req.Disks.DataDisks.size(); ++i) {
        const auto& d = req.Disks.DataDisks[i];
        // Disks of another storage kind pass without a size check.
        if (d.StorageKind != kStorageLocal && d.StorageKind != kStorageCeph) continue;
        if (auto st = CheckDiskSizeGB(d.SizeGB, fmt::format("DiskInfo.DataDisks[{}].SizeGB", i)); !st) return st;
    }
    return {};
}

}  // namespace vantrel::model
