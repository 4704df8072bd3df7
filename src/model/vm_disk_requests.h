#pragma once
// Request records of the disk hot-plug, I/O limit and disk resize routes.
// Every field is required: a missing or empty value (a zero limit too) is
// refused at binding time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"
#include "model/disk_requests.h"

namespace vantrel::model {

// POST /vm/AddLocalDisk.
struct AttachLocalDiskRequest {
    std::string KvmName;
    std::string DiskPath;  // an existing qcow2 file

    static const bind::Record<AttachLocalDiskRequest>& binding() {
        static const bind::Record<AttachLocalDiskRequest> r{
            bind::Field("kvm_name", &AttachLocalDiskRequest::KvmName, bind::Required()),
            bind::Field("disk_path", &AttachLocalDiskRequest::DiskPath, bind::Required()),
        };
        return r;
    }
};

// POST /vm/DetachLocalDisk: the disk's whole path or whole file name.
struct DetachLocalDiskRequest {
    std::string KvmName;
    std::string DiskName;

    static const bind::Record<DetachLocalDiskRequest>& binding() {
        static const bind::Record<DetachLocalDiskRequest> r{
            bind::Field("kvm_name", &DetachLocalDiskRequest::KvmName, bind::Required()),
            bind::Field("disk_name", &DetachLocalDiskRequest::DiskName, bind::Required()),
        };
        return r;
    }
};

// POST /vm/AddCephDisk.
struct AttachRBDDiskReq {
    std::string VMName;
    std::string DiskName;                   // pool/image
    std::vector<std::string> CephMonitors;  // "host" or "host:port"
    std::string SecretUUID;                 // libvirt secret (type ceph) with the client key

    static const bind::Record<AttachRBDDiskReq>& binding() {
        static const bind::Record<AttachRBDDiskReq> r{
            bind::Field("vm_name", &AttachRBDDiskReq::VMName, bind::Required()),
            bind::Field("disk_name", &AttachRBDDiskReq::DiskName, bind::Required()),
            bind::Field("ceph_monitors", &AttachRBDDiskReq::CephMonitors, bind::Required()),
            bind::Field("secret_uuid", &AttachRBDDiskReq::SecretUUID, bind::Required()),
        };
        return r;
    }
};

// POST /vm/DetachCephDisk: the RBD image name exactly as the guest's
// definition names it.
struct DetachCephDiskByName {
    std::string VMName;
    std::string DiskName;

    static const bind::Record<DetachCephDiskByName>& binding() {
        static const bind::Record<DetachCephDiskByName> r{
            bind::Field("vm_name", &DetachCephDiskByName::VMName, bind::Required()),
            bind::Field("disk_name", &DetachCephDiskByName::DiskName, bind::Required()),
        };
        return r;
    }
};

// The eight limits of one disk: rates in MiB/s, operations per second.
struct SingelDiskLimit {
    std::string DiskPath;
    uint64_t ReadRate = 0;
    uint64_t ReadRateBurst = 0;
    uint64_t WriteRate = 0;
    uint64_t WriteRateBurst = 0;
    uint64_t ReadIORate = 0;
    uint64_t ReadIORateBurst = 0;
    uint64_t WriteIORate = 0;
    uint64_t WriteIORateBurst = 0;

    static const bind::Record<SingelDiskLimit>& binding() {
        static const bind::Record<SingelDiskLimit> r{
            bind::Field("disk_path", &SingelDiskLimit::DiskPath, bind::Required()),
            bind::Field("read_rate", &SingelDiskLimit::ReadRate, bind::Required()),
            bind::Field("read_rate_burst", &SingelDiskLimit::ReadRateBurst, bind::Required()),
            bind::Field("write_rate", &SingelDiskLimit::WriteRate, bind::Required()),
            bind::Field("write_rate_burst", &SingelDiskLimit::WriteRateBurst, bind::Required()),
            bind::Field("read_iorate", &SingelDiskLimit::ReadIORate, bind::Required()),
            bind::Field("read_iorate_burst", &SingelDiskLimit::ReadIORateBurst, bind::Required()),
            bind::Field("write_iorate", &SingelDiskLimit::WriteIORate, bind::Required()),
            bind::Field("write_iorate_burst", &SingelDiskLimit::WriteIORateBurst, bind::Required()),
        };
        return r;
    }
};

// POST /vm/SetDiskRate.
struct SetDiskRateReq {
    std::string Name;
    std::optional<SingelDiskLimit> DisksLimit;

    static const bind::Record<SetDiskRateReq>& binding() {
        static const bind::Record<SetDiskRateReq> r{
            bind::Field("Name", &SetDiskRateReq::Name, bind::Required()),
            bind::Field("disks_limit", &SetDiskRateReq::DisksLimit, bind::Required()),
        };
        return r;
    }
};

// The new size of one disk; "SizeGB" is at least 1 and at most
// kMaxDiskSizeGB, so its byte count never overflows.
struct ResizeDiskInfo : BaseDisk {
    static const bind::Record<ResizeDiskInfo>& binding() {
        static const bind::Record<ResizeDiskInfo> r{
            bind::Field<ResizeDiskInfo, std::string>("StorageKind", &ResizeDiskInfo::StorageKind, bind::Required()),
            bind::Field<ResizeDiskInfo, std::string>("Path", &ResizeDiskInfo::Path, bind::Required()),
            bind::Field<ResizeDiskInfo, uint64_t>("SizeGB", &ResizeDiskInfo::SizeGB,
                                                  bind::Required() | bind::Max(static_cast<double>(kMaxDiskSizeGB))),
            bind::Field<ResizeDiskInfo, std::vector<std::string>>("CephMonitor", &ResizeDiskInfo::CephMonitors),
            bind::Field<ResizeDiskInfo, std::string>("SecretId", &ResizeDiskInfo::SecretId),
        };
        return r;
    }
};

// POST /vm/ResizeDisk.
struct DiskResizeDiskReq {
    std::string VmName;
    std::optional<ResizeDiskInfo> NewDiskInfo;

    static const bind::Record<DiskResizeDiskReq>& binding() {
        static const bind::Record<DiskResizeDiskReq> r{
            bind::Field("vm_name", &DiskResizeDiskReq::VmName, bind::Required()),
            bind::Field("disk_infos", &DiskResizeDiskReq::NewDiskInfo, bind::Required()),
        };
        return r;
    }
};

}  // namespace vantrel::model
