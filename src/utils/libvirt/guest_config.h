#pragma once
// A guest's persistent definition read and changed through the hypervisor:
// its document (console password included), its CPU count and memory, the
// host's limits for them, its snapshots.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "utils/libvirt/handles.h"

namespace vantrel::libvirt {

// The persistent (inactive) document with its security-sensitive parts,
// so that a definition made from it keeps the console password.
Result<std::string> PersistentXml(virDomainPtr dom);

// The live document when running (else the persistent one), security
// parts included.
Result<std::string> CurrentXml(virDomainPtr dom);

// Number of snapshots the hypervisor keeps for the guest.
Result<int> SnapshotCount(virDomainPtr dom);

// What the host allows a guest of domain type `virtType` ("kvm", "qemu")
// on `arch` and `machine` (empty: the hypervisor's default): the vCPU
// maximum of the domain capabilities for that machine (the connection's
// maximum for the type when they cannot be read), and the host's memory.
struct HostLimits {
    uint64_t maxVcpus = 0;
    uint64_t memoryKiB = 0;  // the host's memory
};
Result<HostLimits> GetHostLimits(virConnectPtr conn, const std::string& virtType, const std::string& arch = {},
                                 const std::string& machine = {});

// The persistent definition's maximum and current vCPU count, then its
// maximum and current memory (KiB); each refusal is the hypervisor's text.
Status SetConfigMaxVcpus(virDomainPtr dom, unsigned count);
Status SetConfigVcpus(virDomainPtr dom, unsigned count);
Status SetConfigMaxMemory(virDomainPtr dom, uint64_t kib);
Status SetConfigMemory(virDomainPtr dom, uint64_t kib);

// Redefines the guest from its persistent definition without the
// backingStore elements of the disks with these targets: after a disk was
// replaced they describe a chain that is no longer there, and the
// hypervisor would open it instead of reading the new disk's own.
Status DropBackingStores(virDomainPtr dom, const std::vector<std::string>& targets);

}  // namespace vantrel::libvirt
