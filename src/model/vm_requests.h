#pragma once
// Request records of the VM routes and the creation request (its disks and
// network configuration are the shared records of disk_requests.h and
// network_requests.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bind.h"
#include "model/disk_requests.h"
#include "model/network_requests.h"

namespace vantrel::model {

// "BaseInfo" of a creation request (the other guest-summary keys are ignored).
struct VmBaseInfo {
    std::string Name;
    uint64_t Cpu = 0;
    uint64_t Memory_mb = 0;

    static const bind::Record<VmBaseInfo>& binding() {
        static const bind::Record<VmBaseInfo> r{
            bind::Field("Name", &VmBaseInfo::Name),
            bind::Field("Cpu", &VmBaseInfo::Cpu),
            bind::Field("Memory_mb", &VmBaseInfo::Memory_mb),
        };
        return r;
    }
};

// "VncConfig": both keys must be present (checked by ValidateCreateVMRequest,
// which also bounds the port and the password length).
struct VncConfig {
    std::optional<double> vncport;
    std::optional<std::string> vncpasswd;

    static const bind::Record<VncConfig>& binding() {
        static const bind::Record<VncConfig> r{
            bind::Field("vncport", &VncConfig::vncport),
            bind::Field("vncpasswd", &VncConfig::vncpasswd),
        };
        return r;
    }
};

struct CreateVMRequest {
    NetworkConfig Network;  // "NetworkConfig"
    VmBaseInfo BaseInfo;
    DiskInfo Disks;  // "DiskInfo"
    std::string HostName;
    std::string NetworkKind;
    std::optional<VncConfig> Vnc;  // "VncConfig"
    std::string Password;
    uint64_t SshPort = 0;

    static const bind::Record<CreateVMRequest>& binding() {
        static const bind::Record<CreateVMRequest> r{
            bind::Field("NetworkConfig", &CreateVMRequest::Network),
            bind::Field("BaseInfo", &CreateVMRequest::BaseInfo),
            bind::Field("DiskInfo", &CreateVMRequest::Disks),
            bind::Field("HostName", &CreateVMRequest::HostName, bind::Required()),
            bind::Field("NetworkKind", &CreateVMRequest::NetworkKind, bind::Required()),
            bind::Field("VncConfig", &CreateVMRequest::Vnc, bind::Required()),
            bind::Field("Password", &CreateVMRequest::Password, bind::Required()),
            bind::Field("SshPort", &CreateVMRequest::SshPort, bind::Required() | bind::Max(65535)),
        };
        return r;
    }
};

// Most data disks a guest can be created with: vdb .. vdz.
inline constexpr size_t kMaxDataDisks = 24;
// QEMU refuses longer VNC passwords.
inline constexpr size_t kMaxVncPasswordLength = 8;

// The checks that binding cannot express, run before any work: "vncport"
// and "vncpasswd" present, the port a whole number in 1..65535, the password
// at most 8 bytes, at most 24 data disks, the system disk present, and every
// data disk that will be made (Local or Ceph) 1 .. kMaxDiskSizeGB GiB.
Status ValidateCreateVMRequest(const CreateVMRequest& req);

// Body of POST /vm/Actions.
struct VmActionRequest {
    std::vector<std::string> KvmNameList;
    std::string Actions;

    static const bind::Record<VmActionRequest>& binding() {
        static const bind::Record<VmActionRequest> r{
            bind::Field("KvmNameList", &VmActionRequest::KvmNameList, bind::Required()),
            bind::Field("Actions", &VmActionRequest::Actions, bind::Required()),
        };
        return r;
    }
};

// Insert (is_mount true) or eject an ISO in a guest's CD-ROM drive.
struct MountIsoReq {
    std::string VmName;
    std::optional<bool> IsMount;
    std::string IsoPath;
    std::string TargetDev;  // "hdb" or "hdc"

    static const bind::Record<MountIsoReq>& binding() {
        static const bind::Record<MountIsoReq> r{
            bind::Field("vm_name", &MountIsoReq::VmName, bind::Required()),
            bind::Field("is_mount", &MountIsoReq::IsMount, bind::Required()),
            bind::Field("iso_path", &MountIsoReq::IsoPath),
            bind::Field("target_dev", &MountIsoReq::TargetDev),
        };
        return r;
    }
};

}  // namespace vantrel::model
