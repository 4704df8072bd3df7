#include "core/shutdown_gate.h"

namespace vantrel {

std::optional<ShutdownGate::Pass> ShutdownGate::Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    ++active_;
    return Pass(this);
}

bool ShutdownGate::Close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    return idle_.wait_for(lock, limit, [this] { return active_ == 0; });
}

size_t ShutdownGate::Active() const {
    std::lock_guard lock(mutex_);
    return active_;
}

void ShutdownGate::leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
}

ShutdownGate& ProcessShutdownGate() {
    // Never destroyed: tasks may still hold passes while the process ends.
    static auto* gate = new ShutdownGate;
    return *gate;
}

}  // namespace vantrel
