#pragma once
// Request records of a guest's resource settings: CPU count and memory,
// CPU cap, boot order (the ISO media record, MountIsoReq, lives with the
// creation records since the domain document builds its element).

#include <cstdint>
#include <optional>
#include <string>

#include "core/bind.h"

namespace vantrel::model {

// POST /vm/ResizeVmConfig.
struct ResizeVmRequest {
    std::string VmName;
    uint64_t CpuCores = 0;
    uint64_t MemoryMB = 0;

    static const bind::Record<ResizeVmRequest>& binding() {
        static const bind::Record<ResizeVmRequest> r{
            bind::Field("vm_name", &ResizeVmRequest::VmName, bind::Required()),
            bind::Field("cpu_cores", &ResizeVmRequest::CpuCores, bind::Required() | bind::Min(1)),
            bind::Field("memory_mb", &ResizeVmRequest::MemoryMB, bind::Required() | bind::Min(256)),
        };
        return r;
    }
};

// POST /vm/SetCpuRate: "limit_per" percent of one physical core per vCPU
// (0: no cap, so it only has to be present).
struct SetCpuRateReq {
    std::string Name;
    std::optional<uint64_t> LimitPer;
    uint64_t CpuCores = 0;

    static const bind::Record<SetCpuRateReq>& binding() {
        static const bind::Record<SetCpuRateReq> r{
            bind::Field("Name", &SetCpuRateReq::Name, bind::Required()),
            bind::Field("limit_per", &SetCpuRateReq::LimitPer, bind::Required()),
            bind::Field("cpu_cores", &SetCpuRateReq::CpuCores, bind::Required()),
        };
        return r;
    }
};

// The boot-order presets.
inline constexpr const char* kBootHdOnly = "hd_only";
inline constexpr const char* kBootCdromOnly = "cdrom_only";
inline constexpr const char* kBootCdromHd = "cdrom_hd";
inline constexpr const char* kBootHdCdrom = "hd_cdrom";

// POST /vm/UpdateBootOrder.
struct UpdateBootOrderReq {
    std::string VmName;
    std::string BootOrder;

    static const bind::Record<UpdateBootOrderReq>& binding() {
        static const bind::Record<UpdateBootOrderReq> r{
            bind::Field("vm_name", &UpdateBootOrderReq::VmName, bind::Required()),
            bind::Field("boot_order", &UpdateBootOrderReq::BootOrder, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
