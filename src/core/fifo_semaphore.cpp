#include "core/fifo_semaphore.h"

#include <algorithm>

namespace vantrel {

void FifoSemaphore::Permit::Release() {
    if (owner_) {
        owner_->release();
        owner_ = nullptr;
    }
}

FifoSemaphore::Permit FifoSemaphore::Acquire() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    cv_.wait(lock, [&] { return free_ > 0 && queue_.front() == ticket; });
    queue_.pop_front();
    --free_;
    // The next waiter may find a slot too.
    wakeLocked();
    return Permit(this);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::Acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    const bool got = cv_.wait(lock, stop, [&] { return free_ > 0 && queue_.front() == ticket; });
    if (!got) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        wakeLocked();
        return std::nullopt;
    }
    queue_.pop_front();
    --free_;
    wakeLocked();
    return Permit(this);
}

void FifoSemaphore::release() {
    std::lock_guard lock(mutex_);
    ++free_;
    wakeLocked();
}

void FifoSemaphore::wakeLocked() {
    // Every waiter re-checks whether it is at the head; only the head can
    // proceed, so a broadcast is needed to reach it.
    if (!queue_.empty() && free_ > 0) cv_.notify_all();
}

size_t FifoSemaphore::Waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

size_t FifoSemaphore::Free() const {
    std::lock_guard lock(mutex_);
    return free_;
}

}  // namespace vantrel
