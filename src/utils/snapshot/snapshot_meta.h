#pragma once
// libvirt's snapshot metadata of one guest: handles, the current snapshot,
// descriptions.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libvirt/libvirt.h>

#include "core/error.h"
#include "utils/libvirt/handles.h"
#include "utils/libvirt/connection.h"
#include "utils/snapshot/snapshot_xml.h"

namespace vantrel::snapshot {

struct SnapshotFree {
    void operator()(virDomainSnapshotPtr p) const noexcept { virDomainSnapshotFree(p); }
};
using SnapshotHandle = std::unique_ptr<virDomainSnapshot, SnapshotFree>;

// The guest, looked up with the texts of the snapshot operations:
// "连接 libvirt 失败: %v", "找不到虚拟机 %s: %v".
struct GuestHandle {
    libvirt::Connection conn;
    libvirt::Domain dom;
};
Result<GuestHandle> LookupGuest(libvirt::Hypervisor& hypervisor, const std::string& guest);

// The current snapshot's name; empty when there is none.
Result<std::string> CurrentSnapshotName(virDomainPtr dom);

// One snapshot's description; nullopt when the guest has no such snapshot.
Result<std::optional<SnapshotXML>> ReadSnapshot(virDomainPtr dom, const std::string& name);

// Every snapshot of the guest.
Result<std::vector<SnapshotHandle>> ListSnapshotHandles(virDomainPtr dom);

// Every snapshot's description by name.
Result<std::map<std::string, SnapshotXML>> ReadAllSnapshots(virDomainPtr dom);

// Deleting a snapshot's metadata makes libvirt rewrite the documents its
// children embed with the deleted one's disks, so a child would name its
// parent's state files as its own. Puts back, in every remaining snapshot,
// the state files `before` (read before the deletion) recorded for it;
// `current` keeps being the current snapshot.
Status RestoreStateFiles(virDomainPtr dom, const std::map<std::string, SnapshotXML>& before,
                         const std::string& current);

// Points snapshot `snap`'s state file of `targetDev` at `file` (the layers
// that held the disk's state at `snap` were merged into it); the current
// snapshot stays current.
Status MoveStateFile(virDomainPtr dom, const std::string& snap, const std::string& targetDev, const std::string& file);

}  // namespace vantrel::snapshot
