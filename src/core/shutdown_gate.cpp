/*
 * Keeps a count of passes out, one exclusive hold and a closed flag under a single mutex.
 * Destroying a Pass or Hold calls leave or release, which wake the waiters in Enter, HoldAlone and
 * Close to test their conditions again. Closing is final.
 */
#include "core/shutdown_gate.h"

namespace vantrel {

std::optional<ShutdownGate::Pass> ShutdownGate::Enter() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return closed_ || !held_; });
    if (closed_) return std::nullopt;
    ++active_;
    return Pass(this);
}

std::optional<ShutdownGate::Hold> ShutdownGate::HoldAlone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!idle_.wait_for(lock, limit, [this] { return closed_ || (active_ == 0 && !held_); })) return std::nullopt;
    // The wait also ends when the gate closes, so closing is ruled out before the hold is taken.
    if (closed_) return std::nullopt;
    held_ = true;
    return Hold(this);
}

bool ShutdownGate::Close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.notify_all();  // passes waiting on a hold are refused now
    return idle_.wait_for(lock, limit, [this] { return active_ == 0 && !held_; });
}

size_t ShutdownGate::Active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void ShutdownGate::leave() {
    std::lock_guard lock(mutex_);
    // Going from 2 passes to 1 wakes nobody: no waiter's condition can turn true before 0.
    if (--active_ == 0) idle_.notify_all();
}

void ShutdownGate::release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    idle_.notify_all();
}

ShutdownGate& ProcessShutdownGate() {
    // Never destroyed: tasks may still hold passes while the process ends.
    static auto* gate = new ShutdownGate;
    return *gate;
}

}  // namespace vantrel
