/*
 * Grants slots in ticket order to blocked threads and callbacks. Each path that frees a slot or
 * drops a waiter calls grantLocked under mutex_, then unlocks and hands the returned callbacks to
 * run. A permit dying inside a callback re-enters release(), which locks mutex_ again, so calling
 * it under the lock would deadlock.
 */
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
    queue_.push_back({ticket, {}});
    cv_.wait(lock, [&] { return free_ > 0 && queue_.front().ticket == ticket; });
    return takeFront(lock);
}

// The waiter at the front takes a slot; the next waiter may find one too.
FifoSemaphore::Permit FifoSemaphore::takeFront(std::unique_lock<std::mutex>& lock) {
    queue_.pop_front();
    --free_;
    auto granted = grantLocked();
    lock.unlock();
    run(std::move(granted));
    return Permit(this);
}

std::optional<FifoSemaphore::Permit> FifoSemaphore::Acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back({ticket, {}});
    // The wait returns the predicate's value, so a stop that coincides with this thread's turn
    // still yields a permit.
    const bool got = cv_.wait(lock, stop, [&] { return free_ > 0 && queue_.front().ticket == ticket; });
    if (!got) {
        // The entry is still queued: grantLocked pops only waiters with a callback, so a blocked
        // thread's entry stays until that thread removes it.
        queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
        auto granted = grantLocked();
        lock.unlock();
        run(std::move(granted));
        return std::nullopt;
    }
    return takeFront(lock);
}

uint64_t FifoSemaphore::AcquireAsync(Granted granted) {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back({ticket, std::move(granted)});
    auto ready = grantLocked();
    lock.unlock();
    run(std::move(ready));
    return ticket;
}

bool FifoSemaphore::Cancel(uint64_t ticket) {
    std::unique_lock lock(mutex_);
    // Tickets of blocked threads are not matched; erasing one would leave its thread waiting for a
    // turn that never comes.
    auto it =
        std::find_if(queue_.begin(), queue_.end(), [&](const Waiter& w) { return w.ticket == ticket && w.granted; });
    if (it == queue_.end()) return false;
    Granted dropped = std::move(it->granted);
    queue_.erase(it);
    auto ready = grantLocked();
    lock.unlock();
    run(std::move(ready));
    return true;  // `dropped` dies here, outside the lock
}

void FifoSemaphore::release() {
    std::unique_lock lock(mutex_);
    ++free_;
    auto granted = grantLocked();
    lock.unlock();
    run(std::move(granted));
}

std::deque<FifoSemaphore::Granted> FifoSemaphore::grantLocked() {
    std::deque<Granted> out;
    // Stops at a blocked thread even when callbacks follow, which keeps the order. With free_ at 2
    // and callback, thread, callback queued, the first is granted, free_ drops to 1, and the last
    // waits until the thread has left the queue.
    while (free_ > 0 && !queue_.empty() && queue_.front().granted) {
        out.push_back(std::move(queue_.front().granted));
        queue_.pop_front();
        --free_;
    }
    // A blocked thread re-checks whether it is at the head; only the head
    // can proceed, so a broadcast is needed to reach it.
    if (free_ > 0 && !queue_.empty()) cv_.notify_all();
    return out;
}

void FifoSemaphore::run(std::deque<Granted> granted) {
    for (auto& g : granted) g(Permit(this));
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
