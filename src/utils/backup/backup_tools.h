#pragma once
// What the disk backup operations work with: the hypervisor, the disk tools
// (qemu-img, rbd, storage roots, the guests' disks), the copy program of a
// restore and the fixed waits and limits of a backup.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/op_context.h"
#include "utils/disk/disk_tools.h"
#include "utils/libvirt/connection.h"

namespace vantrel::backup {

struct BackupOptions {
    std::chrono::milliseconds pollInterval = std::chrono::seconds(3);      // block-copy progress reads
    uint64_t copyBandwidth = 0;                                            // bytes/s of a block copy; 0: no limit given
    std::string copyProgram = "cp";                                        // copies a local backup over a disk
    std::string owner = "qemu:qemu";                                       // "user:group" of a restored local disk
    std::chrono::milliseconds trimWait = std::chrono::seconds(2);          // after the guest's file-system trim
    std::chrono::milliseconds abortWait = std::chrono::milliseconds(500);  // before an aborted copy's file goes
    std::chrono::milliseconds stateInterval = std::chrono::milliseconds(500);  // shut-off checks of a restore
};

// One freeze at a time per guest: two backups of one guest's disks would
// otherwise meet in its agent's frozen state (the second freeze fails) or
// thaw each other's point of copy.
class FreezeGate {
public:
    // Held while a backup has the guest frozen; the guest is free for the
    // next one when this goes.
    class Hold {
    public:
        Hold() = default;
        Hold(FreezeGate* gate, std::string guest) : gate_(gate), guest_(std::move(guest)) {}
        Hold(Hold&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), guest_(std::move(o.guest_)) {}
        Hold& operator=(Hold&& o) noexcept {
            if (this != &o) {
                Release();
                gate_ = std::exchange(o.gate_, nullptr);
                guest_ = std::move(o.guest_);
            }
            return *this;
        }
        ~Hold() { Release(); }
        void Release();

    private:
        FreezeGate* gate_ = nullptr;
        std::string guest_;
    };

    // Waits until no other backup holds `guest`; nothing once `ctx` ends.
    std::optional<Hold> Enter(const std::string& guest, const OpContext& ctx);

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::set<std::string> held_;
};

struct BackupTools {
    libvirt::Hypervisor& hypervisor;
    const disk::DiskTools& disks;
    BackupOptions options;
    std::shared_ptr<FreezeGate> freezes = std::make_shared<FreezeGate>();
};


}  // namespace vantrel::backup
