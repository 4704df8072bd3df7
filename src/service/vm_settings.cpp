// Resource settings of an existing guest: CPU count and memory, CPU cap,
// boot order, ISO media.

#include <libvirt/libvirt.h>

#include "core/log.h"
#include "service/vm_service.h"
#include "utils/libvirt/error.h"
#include "utils/libvirt/resource_settings.h"

namespace vantrel::service {

Status VmService::ResizeVmConfig(const model::ResizeVmRequest& req) {
    // Everything that changes nothing comes first: bad input must never
    // leave a running guest off.
    {
        auto ref = libvirt::GetDomPtr(hypervisor_, req.VmName);
        if (!ref) return Fail(ref.error());
        auto maxVcpus = libvirt::MaxVcpusOf(ref->conn, ref->dom.get());
        if (!maxVcpus) return Fail(maxVcpus.error());
        if (auto st = libvirt::CheckResizeValues(req.CpuCores, req.MemoryMB, *maxVcpus); !st) return st;
    }
    auto ref = options_.powerOff(req.VmName, options_.powerOffSettle);
    if (!ref) return Fail(ref.error().wrap("检查虚拟机状态失败: "));
    if (auto st = libvirt::ApplyResizeConfig(ref->dom.get(), req.CpuCores, req.MemoryMB); !st) return st;
    if (virDomainCreate(ref->dom.get()) < 0) return Fail(libvirt::LastError());
    log::Printf("✅ 虚拟机 {} 已调整为 {} 核 / {} MiB 并重新启动", req.VmName, req.CpuCores, req.MemoryMB);
    return {};
}

Status VmService::SetCpuRate(const std::string& name, uint64_t limitPer, uint64_t cpuCores) {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::SetCpuRate(*conn, name, limitPer, cpuCores);
}

Status VmService::UpdateVmBootOrder(const std::string& name, const std::string& preset) {
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::UpdateVmBootOrder(*conn, name, preset);
}

Status VmService::MountIsoMedia(const model::MountIsoReq& req) {
    if (req.IsMount.value_or(false)) {
        // The next boot would fail on a medium that is not there.
        if (req.IsoPath.empty() || req.IsoPath.front() != '/')
            return Failf("ISO 路径必须是绝对路径: '{}'", req.IsoPath);
        if (auto resolved = disks_.Roots().SourceFile(req.IsoPath, "ISO 路径"); !resolved)
            return Fail(resolved.error());
    }
    auto conn = hypervisor_.GetLibvirtConn();
    if (!conn) return Fail(conn.error());
    return libvirt::MountIsoMedia(*conn, req);
}

}  // namespace vantrel::service
