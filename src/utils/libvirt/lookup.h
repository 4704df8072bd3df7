#pragma once
// Guest lookup by name, guest numbers, and what the inventory reads of a
// domain.
//
// Guests are named "kvm" followed by a decimal number (the guest's KVM id);
// the number keys the guest's flows, meters and metrics elsewhere.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/libvirt/connection.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// A guest summary as the hypervisor reports it.
struct RawVmInfo {
    std::string Name;
    std::string UUID;
    int State = 0;           // virDomainState
    unsigned CPU = 0;        // virtual CPUs
    uint64_t MemoryKB = 0;   // maximum memory in KiB
    uint64_t DiskBytes = 0;  // always 0
};

// One disk of a guest ("disk" devices only; CD-ROMs and floppies excluded).
struct RawDiskInfo {
    std::string FileName;     // last path element of the source
    std::string TargetDev;    // device name inside the guest (vda, ...)
    std::string SourcePath;   // file path, or pool/image of a Ceph disk
    uint64_t CapacityGB = 0;  // capacity in GiB rounded down; 0 when unknown
};

// A domain together with the connection it was looked up on.
struct DomainRef {
    Connection conn;
    Domain dom;
};

// The local connection and the guest's domain. The connection's error or
// the hypervisor's lookup error is returned unchanged (a missing guest has
// kind NotFound).
Result<DomainRef> GetDomPtr(Hypervisor& hypervisor, const std::string& name);

// The summary of the named guest. Missing guest: "找不到指定的虚拟机: <name>".
Result<RawVmInfo> GetVmByKvmId(Hypervisor& hypervisor, const std::string& name);

// The guest number: the digits of the first "kvm" immediately followed by
// digits ("vm-kvm0042-test" gives 42; matching is case-sensitive).
// No such run: "无法从名称 <name> 中解析 KVM ID".
Result<int64_t> GetKvmIdFromName(const std::string& name);

// The guest number of a name that is that number's own guest name: "kvm"
// and the number's decimal digits, nothing else ("kvm7" gives 7). The
// entries and records keyed by a number belong to that guest only, so
// "kvm7-typo" or "kvm07" must not reach kvm7's: such names fail with
// "名称 <name> 不是编号 <n> 的虚拟机名称 (kvm<n>)", names without a number with
// the error of GetKvmIdFromName. Number 0 keys the base pipelines' records
// and is no guest's: "名称 kvm0 的编号 0 为基础流表保留".
Result<int64_t> OwnKvmId(const std::string& name);

// Name, UUID, state, virtual CPUs and maximum memory of a domain. A domain
// that no longer exists gives a NotFound error (never a summary of zeros).
Result<RawVmInfo> extractRawVmInfo(virDomainPtr dom);

// The guest's disks in document order, with their capacities.
// Failures: "获取虚拟机 XML 失败: %v", "解析虚拟机 XML 失败: %v"; a domain that
// vanished meanwhile gives a NotFound error.
Result<std::vector<RawDiskInfo>> ExtractRawDiskInfo(virDomainPtr dom);

// The disks listed in a domain document (capacities left at 0).
Result<std::vector<RawDiskInfo>> ParseDiskSources(const std::string& domainXml);

// Every defined guest, running or not, in the hypervisor's order. Guests
// that vanish while being read are left out. Listing failure:
// "获取虚拟机列表失败".
Result<std::vector<RawVmInfo>> GetLocalVms(Hypervisor& hypervisor);

// A guest's summary with its disks, read from one domain handle.
struct GuestInventory {
    RawVmInfo info;
    std::vector<RawDiskInfo> disks;
};

// The numbers of the defined guests, running or not, whose name is their
// number's own (OwnKvmId): the guests whose flow entries this host keeps.
// Listing failure: "获取虚拟机列表失败".
Result<std::set<uint64_t>> DefinedGuestNumbers(Hypervisor& hypervisor);

// Every defined guest with its disks, in the hypervisor's order; guests that
// vanish while being read are left out, any other failure is returned.
// Concurrent callers share listings (CoalescedCall): each gets the result
// of a listing that began after its call, and at most one runs at a time.
// The sharing is process-wide, as the agent has one hypervisor.
Result<std::vector<GuestInventory>> ListGuestInventory(Hypervisor& hypervisor);

// One guest with its disks. Missing guest: "找不到指定的虚拟机: <name>".
Result<GuestInventory> GetGuestInventory(Hypervisor& hypervisor, const std::string& name);

// The name of a libvirt domain state number ("running", "shut off", ...;
// "unknown" for numbers outside the table).
std::string StateName(int state);

}  // namespace vantrel::libvirt
