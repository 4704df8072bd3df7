#pragma once
// Whole-guest external snapshots: taken, listed, deleted with the repair of
// the disk chains, rolled back.
//
// A snapshot S of a local qcow2 disk makes "<stem>@S.qcow2" the disk's
// active file on top of the previous one, which stays as the disk's state
// at S (its state file: the disk source of the domain document that S's
// description embeds). Ceph disks get the RBD snapshot pool/image@S; a
// running guest's memory goes to a memory image. libvirt keeps the
// metadata (name, parent, current snapshot).
//
// The operations assume the caller holds the guest's operation claim: none
// of them guards against another operation on the same guest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "model/snapshot_requests.h"
#include "utils/disk/disk_tools.h"
#include "utils/libvirt/connection.h"
#include "utils/snapshot/snapshot_xml.h"
#include "utils/snapshot/virsh_tool.h"

namespace vantrel::snapshot {

struct SnapshotTools {
    libvirt::Hypervisor& hypervisor;
    const disk::DiskTools& disks;  // qemu-img, rbd, guests' files
    const VirshTool& virsh;
    std::string tempDir = "/tmp";  // private rewritten descriptions of a rollback
    int thawAttempts = 30;         // thaws tried until the agent answers
    std::chrono::milliseconds thawInterval = std::chrono::seconds(1);
    std::function<int64_t()> clock{};  // seconds since the epoch; empty: the system clock
};

// A planned shortening of one disk's chain: after a deletion (Pull,
// Commit), or after a snapshot, of the layers a failed one left (Merge).
struct ChainJob {
    // Pull: the layers between the active file and `baseFile` are copied
    // into the active file. Commit: the whole chain above `baseFile` is
    // written into it and the disk pivots onto it. Merge: `topFile` and the
    // layers below it are written into `baseFile`, the lowest of them, which
    // becomes the active file's backing file and `snapshot`'s state file.
    enum class Kind { Pull, Commit, Merge };
    Kind kind = Kind::Pull;
    std::string guest;
    std::string targetDev;
    std::string activeFile;
    // The file the chain ends on afterwards: the new current snapshot's
    // state file (pull), the disk's own base image (commit), or the file
    // the leftover layers are merged into (merge).
    std::string baseFile;
    // The layers that leave the chain, removed once the job succeeded.
    std::vector<std::string> leaving;
    bool live = true;  // the guest was active: libvirt block job; else qemu-img
    // Merge only: the highest layer merged (the snapshot's state file until
    // then) and the snapshot whose state file moves to `baseFile`.
    std::string topFile;
    std::string snapshot;
};

// Takes snapshot "snap-<now>" (a name in use waits for the next second).
// A running guest is frozen (when its agent answers) and paused for the
// snapshot only, and always resumed and thawed afterwards; its memory goes
// to the memory image beside its first local disk. A failure removes the
// RBD snapshots this call made. A guest left frozen fails the call.
// A local disk found running on a ghost layer (a chain repair after a
// deletion that did not happen or failed) still holds the layers that
// repair would have removed: for each such disk a Merge job is returned,
// which folds them into one below the new snapshot's state; the caller
// runs them (RunChainJob).
Result<std::vector<ChainJob>> CreateVMSnapshot(const SnapshotTools& tools, const std::string& guest);

// Removes the snapshot's metadata, its RBD snapshots and its memory image,
// and returns the chain jobs that repair the disks (checkAndCleanGhostDisks);
// the caller runs them (RunChainJob).
Result<std::vector<ChainJob>> DeleteVMSnapshot(const SnapshotTools& tools, const std::string& guest,
                                               const std::string& snap);

// The chain repair after a deletion. `before` holds the descriptions of the
// guest's snapshots read before the metadata went. For each local disk on a
// ghost layer (named after a snapshot that is not the current one):
// - another snapshot is current: the layers above that snapshot's state file
//   are pulled into the active file and leave the chain;
// - none is: the chain is committed into the disk's own base image (the
//   file of the chain without "@" of the same stem), the guest pivots onto
//   it and every layer above it leaves.
// A disk whose state file or base is not in its chain, or whose chain cannot
// be read, is left alone (logged).
std::vector<ChainJob> checkAndCleanGhostDisks(const SnapshotTools& tools, virDomainPtr dom, const std::string& guest,
                                              const std::map<std::string, SnapshotXML>& before);

// The repairs a ghost layer still calls for, before a snapshot: the jobs
// checkAndCleanGhostDisks would plan now (from the current descriptions),
// without its log lines.
Result<std::vector<ChainJob>> PendingChainRepairs(const SnapshotTools& tools, virDomainPtr dom,
                                                  const std::string& guest);

// The Merge job that, once snapshot `snap` was taken, folds the layers a
// pending `repair` would have removed: the old active file (now `snap`'s
// state file) and every leaving layer below it go into the lowest leaving
// layer. Nothing to fold (no layer below the old active file): nullopt.
std::optional<ChainJob> MergeAfterSnapshot(const ChainJob& repair, const std::string& snap);

// Runs one chain job to its end; the outcome is logged. Returns false when
// the chain was not shortened. A Merge checks the active file's chain
// afterwards and moves the snapshot's state file before any layer is
// removed; a layer that is not shown to have left is kept.
bool RunChainJob(const SnapshotTools& tools, const ChainJob& job);

// The guest's snapshots, oldest first.
void SortOldestFirst(std::vector<model::VMSnapshotInfo>& snaps);
Result<std::vector<model::VMSnapshotInfo>> ListVMSnapshots(const SnapshotTools& tools, const std::string& guest);

// Returns the guest to its current snapshot `snap`. Refused before the guest
// is touched: another snapshot named, no such snapshot, a local disk whose
// chain does not hold the snapshot's state file (or cannot be read), a
// Ceph disk without the RBD snapshot. Then: any active state powered off;
// each local disk gets a new empty overlay on its state file (made under a
// temporary name and renamed over the old one); Ceph disks are rolled back;
// with a memory image the guest is restored from it with a rewritten
// description naming the new overlays (thawed, and failed if it stays
// frozen), else booted.
Status RollbackVMSnapshot(const SnapshotTools& tools, const std::string& guest, const std::string& snap);

// The guest's current document (console password included) with the disk
// sources of `updates` (target device -> path) and without backing-store
// elements, written to a private file (0600, new) in `tempDir`; returns its
// path.
Result<std::string> updateVMDiskPaths(virDomainPtr dom, const std::map<std::string, std::string>& updates,
                                      const std::string& tempDir);

// `xml` without its backingStore elements.
Result<std::string> cleanXMLBackingStore(const std::string& xml);

}  // namespace vantrel::snapshot
