/*
 * Lets one backup at a time freeze a given guest: Enter waits for the name to leave a shared set
 * and adds it, and Release takes it out.
 */
#include "utils/backup/backup_tools.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace vantrel::backup {

void FreezeGate::Hold::Release() {
    if (!gate_) return;
    {
        std::lock_guard lock(gate_->mutex_);
        gate_->held_.erase(guest_);
    }
    // Waiters for different guests share this condition variable, so waking just one could pick a
    // thread whose guest is still held.
    gate_->cv_.notify_all();
    gate_ = nullptr;
}

std::optional<FreezeGate::Hold> FreezeGate::Enter(const std::string& guest, const OpContext& ctx) {
    std::unique_lock lock(mutex_);
    std::stop_token stop = ctx.Stop();
    const bool free = cv_.wait_for(lock, stop, ctx.Remaining(), [&] { return held_.count(guest) == 0; });
    if (!free || ctx.Ended()) return std::nullopt;
    held_.insert(guest);
    return Hold(this, guest);
}

}  // namespace vantrel::backup
