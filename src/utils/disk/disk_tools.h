#pragma once
// What the disk operations work with: the programs they run (qemu-img, rbd)
// with the time-out and output limit of each run, the Ceph cluster of the
// RBD images, the storage roots every host path must lie in, and the lister
// of the disks the defined guests use.
//
// Built once at start-up and passed to the operations; it never changes, so
// it needs no lock. A run that outlives the time-out is killed with its
// process group and reported as a failure, so a hung qemu-img or rbd cannot
// hold a task forever.

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "core/process_text.h"
#include "utils/disk/disk_guard.h"
#include "utils/disk/storage_roots.h"

namespace vantrel::disk {

// The Ceph cluster the agent's RBD images live in, as every Ceph client it
// runs is told explicitly (rbd's options, QEMU's rbd: names), so that the
// agent's own environment does not decide which cluster it reaches.
struct CephClient {
    std::string conf = "/etc/ceph/ceph.conf";  // empty: the client's own search
    std::string user;                          // client name without "client."; empty: the client's default
    std::string keyring;                       // empty: the keyring the configuration names
    // Pools in which images may be created, replaced or removed; empty: any.
    std::vector<std::string> pools;
};

struct DiskPrograms {
    std::string qemuImg = "qemu-img";
    std::string rbd = "rbd";
    std::chrono::seconds timeout = std::chrono::hours(2);
    CephClient ceph;
    size_t outputLimit = kDefaultOutputLimit;  // bytes of a run's output kept
};

class DiskTools {
public:
    // Without roots no host path passes; without a lister every existing
    // file or image counts as in use.
    DiskTools() = default;
    DiskTools(DiskPrograms programs, StorageRoots roots, GuestDiskLister lister)
        : programs_(std::move(programs)), roots_(std::move(roots)), lister_(std::move(lister)) {}

    const DiskPrograms& Programs() const { return programs_; }
    const CephClient& Ceph() const { return programs_.ceph; }
    const StorageRoots& Roots() const { return roots_; }

    // The references of every defined guest, through the lister. Without a
    // lister: "未配置虚拟机磁盘查询".
    Result<std::vector<GuestDiskRef>> ListGuestDisks() const;

    // Runs `args` with `program`, the agent's environment and working
    // directory, under the configured time-out. A run that could not start
    // or did not succeed is an error whose text is the process error
    // (ProcessErrorText or the start failure); `out` receives the run's
    // combined output either way.
    Status RunDiskTool(const std::string& program, const std::vector<std::string>& args,
                       std::string* out = nullptr) const;

private:
    DiskPrograms programs_;
    StorageRoots roots_;
    GuestDiskLister lister_;
};

}  // namespace vantrel::disk
