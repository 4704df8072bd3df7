#pragma once
// Disk descriptors shared by every storage request, and the body of the
// batch data-disk routes.
//
// The field rules belong to the request that carries a descriptor: the
// system disk of a creation request is checked at binding time (SystemDisk),
// data disks are taken as given (DataDisk), and the operations that use them
// check what they use.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"

namespace vantrel::model {

// Storage kinds, compared exactly (case-sensitive); any other value is
// neither kind.
inline constexpr const char* kStorageLocal = "Local";
inline constexpr const char* kStorageCeph = "Ceph";

// Largest disk size in GiB whose byte count still fits the signed 64-bit
// numbers qemu-img and rbd compute with.
inline constexpr uint64_t kMaxDiskSizeGB = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> 30;

// A disk to be made needs 1 .. kMaxDiskSizeGB GiB; `field` names the value
// in the error text (the binding's wording).
Status CheckDiskSizeGB(uint64_t sizeGB, const std::string& field);

// The disk descriptor. JSON keys: "StorageKind", "Path", "SizeGB",
// "CephMonitor", "SecretId".
struct BaseDisk {
    std::string StorageKind;                // "Local" or "Ceph"
    std::string Path;                       // Local: absolute qcow2 path; Ceph: pool/image
    uint64_t SizeGB = 0;                    // virtual size in GiB
    std::vector<std::string> CephMonitors;  // "CephMonitor": monitor addresses (domain document only)
    std::string SecretId;                   // libvirt secret holding the Ceph key (domain document only)
};

// A data disk: the BaseDisk keys, none of them checked at binding time.
struct DataDisk : BaseDisk {
    static const bind::Record<DataDisk>& binding() {
        static const bind::Record<DataDisk> r{
            bind::Field<DataDisk, std::string>("StorageKind", &DataDisk::StorageKind),
            bind::Field<DataDisk, std::string>("Path", &DataDisk::Path),
            bind::Field<DataDisk, uint64_t>("SizeGB", &DataDisk::SizeGB),
            bind::Field<DataDisk, std::vector<std::string>>("CephMonitor", &DataDisk::CephMonitors),
            bind::Field<DataDisk, std::string>("SecretId", &DataDisk::SecretId),
        };
        return r;
    }
};

// A system disk: the BaseDisk keys at the same level, plus its template.
// "StorageKind", "Path", "SizeGB" (non-zero), "BackingFile" and
// "IsLinkedClone" (present; false is a valid value) are required; "SizeGB"
// is at most kMaxDiskSizeGB.
struct SystemDisk : BaseDisk {
    std::string BackingFile;            // Local: template qcow2 path; Ceph: pool/image@snap
    std::optional<bool> IsLinkedClone;  // true: overlay on the template; false: full copy

    bool LinkedClone() const { return IsLinkedClone.value_or(false); }

    static const bind::Record<SystemDisk>& binding() {
        static const bind::Record<SystemDisk> r{
            bind::Field<SystemDisk, std::string>("StorageKind", &SystemDisk::StorageKind, bind::Required()),
            bind::Field<SystemDisk, std::string>("Path", &SystemDisk::Path, bind::Required()),
            bind::Field<SystemDisk, uint64_t>("SizeGB", &SystemDisk::SizeGB,
                                              bind::Required() | bind::Max(static_cast<double>(kMaxDiskSizeGB))),
            bind::Field<SystemDisk, std::vector<std::string>>("CephMonitor", &SystemDisk::CephMonitors),
            bind::Field<SystemDisk, std::string>("SecretId", &SystemDisk::SecretId),
            bind::Field("BackingFile", &SystemDisk::BackingFile, bind::Required()),
            bind::Field("IsLinkedClone", &SystemDisk::IsLinkedClone, bind::Required()),
        };
        return r;
    }
};

// The disks of a creation request: "SystemDisk" (required) and "DataDisks".
struct DiskInfo {
    SystemDisk System;                // "SystemDisk"
    std::vector<DataDisk> DataDisks;  // "DataDisks", in device order

    static const bind::Record<DiskInfo>& binding() {
        static const bind::Record<DiskInfo> r{
            bind::Field("SystemDisk", &DiskInfo::System, bind::Required()),
            bind::Field("DataDisks", &DiskInfo::DataDisks),
        };
        return r;
    }
};

// Body of the four batch data-disk routes: "DataDisks" must be present (an
// empty list is accepted).
struct DataDiskRequest {
    std::vector<DataDisk> DataDisks;

    static const bind::Record<DataDiskRequest>& binding() {
        static const bind::Record<DataDiskRequest> r{
            bind::Field("DataDisks", &DataDiskRequest::DataDisks, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
