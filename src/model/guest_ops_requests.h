#pragma once
// Request records of the guest operations under "/vm": the root password,
// the reinstall and the rescue system.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"
#include "model/disk_requests.h"

namespace vantrel::model {

// POST /vm/ChangePass: {"vm_name", "passwd"}, both required.
struct ChangeVmPassReq {
    std::string VmName;
    std::string Passwd;  // the new root password; never logged

    static const bind::Record<ChangeVmPassReq>& binding() {
        static const bind::Record<ChangeVmPassReq> r{
            bind::Field("vm_name", &ChangeVmPassReq::VmName, bind::Required()),
            bind::Field("passwd", &ChangeVmPassReq::Passwd, bind::Required()),
        };
        return r;
    }
};

// CPU count and memory (MiB) of a reinstalled guest, both required non-zero.
struct BaseConfig {
    uint64_t Cpu = 0;
    uint64_t Memory = 0;  // MiB

    static const bind::Record<BaseConfig>& binding() {
        static const bind::Record<BaseConfig> r{
            bind::Field("cpu", &BaseConfig::Cpu, bind::Required()),
            bind::Field("memory", &BaseConfig::Memory, bind::Required()),
        };
        return r;
    }
};

// POST /vm/ReInstall: "name", "passwd", "is_format_data" (present; false is
// allowed), "vm_config", "sys_disk" (its own rules apply) and "data_disk"
// (taken as given).
struct ReInstallReq {
    std::string Name;
    std::string Passwd;  // never logged
    std::optional<bool> IsFormatData;
    BaseConfig VmConfig;
    SystemDisk SysDisk;
    std::vector<DataDisk> DataDisks;

    bool FormatData() const { return IsFormatData.value_or(false); }

    static const bind::Record<ReInstallReq>& binding() {
        static const bind::Record<ReInstallReq> r{
            bind::Field("name", &ReInstallReq::Name, bind::Required()),
            bind::Field("passwd", &ReInstallReq::Passwd, bind::Required()),
            bind::Field("is_format_data", &ReInstallReq::IsFormatData, bind::Required()),
            bind::Field("vm_config", &ReInstallReq::VmConfig, bind::Required()),
            bind::Field("sys_disk", &ReInstallReq::SysDisk, bind::Required()),
            bind::Field("data_disk", &ReInstallReq::DataDisks),
        };
        return r;
    }
};

// POST /vm/RescueSys and /vm/ExitRescueSys: "vm_name", "passwd" and
// "rescue_system" (the rescue disk; its own rules apply).
struct RescueSystemReq {
    std::string VmName;
    std::string Passwd;  // never logged
    SystemDisk RescueSystem;

    static const bind::Record<RescueSystemReq>& binding() {
        static const bind::Record<RescueSystemReq> r{
            bind::Field("vm_name", &RescueSystemReq::VmName, bind::Required()),
            bind::Field("passwd", &RescueSystemReq::Passwd, bind::Required()),
            bind::Field("rescue_system", &RescueSystemReq::RescueSystem, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
