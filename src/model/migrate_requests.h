#pragma once
// POST /vm/MigrateVm: a guest of this host moved to a peer host, live
// ("Hot") or shut down and copied ("Cold").

#include <cstdint>
#include <map>
#include <string>

#include "core/bind.h"

namespace vantrel::model {

inline constexpr const char* kMigrateHot = "Hot";
inline constexpr const char* kMigrateCold = "Cold";

// Where one disk of the guest lives on the peer: "Local" (a file, copied to
// `Path` on the peer) or "Ceph" (shared storage: not copied).
struct MigrateDisk {
    std::string StorageKind;
    std::string Path;

    static const bind::Record<MigrateDisk>& binding() {
        static const bind::Record<MigrateDisk> r{
            bind::Field("StorageKind", &MigrateDisk::StorageKind, bind::Required() | bind::OneOf({"Local", "Ceph"})),
            bind::Field("Path", &MigrateDisk::Path, bind::Required()),
        };
        return r;
    }
};

struct MigrateVMRequest {
    std::string VmName;
    std::string MigrateType;  // "Hot" or "Cold", exact case
    std::string DestIP;       // the peer's SSH address, host:port
    std::string User;         // SSH and hypervisor user on the peer
    std::string Password;     // that user's password; never logged
    std::string ApiKey;       // the peer agent's API key
    uint64_t BandwidthMiB = 0;
    // Key: a disk's path on this host; value: where it goes on the peer.
    std::map<std::string, MigrateDisk> DiskInfos;

    static const bind::Record<MigrateVMRequest>& binding() {
        static const bind::Record<MigrateVMRequest> r{
            bind::Field("vm_name", &MigrateVMRequest::VmName, bind::Required()),
            bind::Field("migrate_type", &MigrateVMRequest::MigrateType,
                        bind::Required() | bind::OneOf({kMigrateHot, kMigrateCold})),
            bind::Field("dest_ip", &MigrateVMRequest::DestIP, bind::Required()),
            bind::Field("user", &MigrateVMRequest::User, bind::Required()),
            bind::Field("password", &MigrateVMRequest::Password, bind::Required()),
            bind::Field("api_key", &MigrateVMRequest::ApiKey, bind::Required()),
            bind::Field("bandwidth_mib", &MigrateVMRequest::BandwidthMiB, bind::Required()),
            bind::Field("disk_infos", &MigrateVMRequest::DiskInfos, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
