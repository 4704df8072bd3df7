#pragma once
// The domain document of a new guest and the device fragments that other
// operations reuse (disk hot-plug, NIC hot-add, ISO media).
//
// Documents are built with an XML library: every value taken from a request
// is written as character data escaped for its place (text or attribute),
// so it can never become markup. Values holding characters that XML 1.0
// cannot carry (control characters) are refused.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "model/vm_requests.h"
#include "utils/guest/guest_layout.h"

namespace vantrel::vmxml {

// Host-specific parts of the document; the defaults of the settings are
// "kvm", "pc-i440fx-rhel7.6.0", "host-passthrough" and "vhost".
struct DomainOptions {
    std::string virtType;   // domain type
    std::string machine;    // os/type machine
    std::string cpuMode;    // cpu mode; empty: no cpu element
    std::string nicDriver;  // NIC backend driver (queues = CPU count); empty: none
    std::string cephMonitorPort = "6789";  // port of every monitor host of an RBD disk
    std::string vncListen = "127.0.0.1";   // address the guest's VNC server listens on
};

// The complete domain document of a creation request: the skeleton (name,
// memory in MiB, vcpus, os, features acpi/apic/pae, cpu, and the devices:
// seed CD-ROM hdd, VNC graphics, video, console, guest-agent channel,
// tablet, balloon), then the disks after the seed CD-ROM (AddDiskXml) and
// the NICs after the last disk (AddNetDeviceXml). The seed CD-ROM is the
// guest's seed image in `layout`. The request must pass
// model::ValidateCreateVMRequest; the guest name must be one the layout
// accepts. Errors: "failed to parse template: %w" (skeleton) and
// "failed to execute template: %w" (a value that cannot be filled in).
Result<std::string> GenerateVMXml(const model::CreateVMRequest& req, const DomainOptions& options,
                                  const guest::GuestLayout& layout);

// Inserts the system disk as vda and the data disks as vdb, vdc, ... (in
// request order; a disk of an unknown storage kind yields no element but
// still uses its letter) after the last disk of `document`. RBD disks name
// their monitors on `monitorPort`.
Result<std::string> AddDiskXml(const model::DiskInfo& disks, const std::string& document,
                               const std::string& monitorPort = "6789");

// One disk element for device `dev`: a qcow2 file ("Local") or an RBD
// network disk with one host per monitor on `monitorPort` ("Ceph"); empty
// text for any other storage kind.
Result<std::string> generateSingleDiskXml(const std::string& dev, const model::BaseDisk& disk,
                                          const std::string& monitorPort = "6789");

// Inserts one NIC element per interface, in byte order of the interface
// keys, after the last disk: a bridge interface on `Bridge` with an
// openvswitch virtual port, VLAN tag 233, target "<guest>-<Dpid>.<index>"
// (the guest name read from the document), a virtio model and, when
// `nicDriver` is set, driver name=nicDriver queues=`cpu`.
Result<std::string> AddNetDeviceXml(const model::NetworkConfig& net, const std::string& document, uint64_t cpu,
                                    const std::string& nicDriver);

// Inserts the elements of `fragment` right after the last disk of the
// document's devices, or at the end of devices when there is no disk.
Result<std::string> InsertAfterLastDisk(const std::string& document, const std::string& fragment);

// The CD-ROM element for inserting `IsoPath` into `TargetDev` (is_mount
// true) or for ejecting it (target only).
Result<std::string> GenerateIsoXml(const model::MountIsoReq& req);

// The next free virtio disk name after the highest in use ("vda" with none;
// gaps are not reused). Failures: "解析虚拟机XML失败: %v",
// "磁盘数量已达上限 (vdz)".
Result<std::string> getNextVirtioDeviceName(const std::string& document);

}  // namespace vantrel::vmxml
