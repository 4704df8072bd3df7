#pragma once
// What the disk backup operations work with: the hypervisor, the disk tools
// (qemu-img, rbd, storage roots, the guests' disks), the copy program of a
// restore and the fixed waits and limits of a backup.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/op_context.h"
#include "utils/disk/disk_tools.h"
#include "utils/libvirt/connection.h"

namespace vantrel::backup {

struct BackupOptions {
    std::chrono::milliseconds pollInterval = std::chrono::seconds(3);   // block-copy progress reads
    uint64_t copyBandwidth = 0;                                         // bytes/s of a block copy; 0: no limit given
    std::string copyProgram = "cp";                                     // copies a local backup over a disk
    std::string owner = "qemu:qemu";                                    // "user:group" of a restored local disk
    std::chrono::milliseconds trimWait = std::chrono::seconds(2);       // after the guest's file-system trim
    std::chrono::milliseconds abortWait = std::chrono::milliseconds(500);  // before an aborted copy's file goes
    std::chrono::milliseconds stateInterval = std::chrono::milliseconds(500);  // shut-off checks of a restore
};

struct BackupTools {
    libvirt::Hypervisor& hypervisor;
    const disk::DiskTools& disks;
    BackupOptions options;
};

// Sleeps `d`, or less when `ctx` ends first. False when it has ended.
bool SleepWithin(const OpContext& ctx, std::chrono::milliseconds d);

}  // namespace vantrel::backup
