#pragma once
// A counting semaphore that hands out its slots in arrival order.
//
// Waiters queue by ticket: a slot that frees goes to the oldest waiter, never
// to one that came later (std::counting_semaphore makes no such promise).
// A slot is held by a move-only Permit and returned when the Permit dies.
//
// Two kinds of waiter share the one queue: a thread that blocks in Acquire,
// and a callback registered with AcquireAsync, which costs no thread while it
// waits and is called with the permit once its turn comes (the background
// executor queues gated tasks this way). A waiter may give up: a blocked one
// through a stop token, a callback through Cancel. Its place is then dropped
// and the waiters behind it move up.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vantrel {

class FifoSemaphore {
public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                Release();
                owner_ = other.owner_;
                other.owner_ = nullptr;
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { Release(); }

        // Returns the slot early; further calls do nothing.
        void Release();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class FifoSemaphore;
        explicit Permit(FifoSemaphore* owner) : owner_(owner) {}
        FifoSemaphore* owner_ = nullptr;
    };

    using Granted = std::function<void(Permit)>;

    explicit FifoSemaphore(size_t slots) : free_(slots) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Waits for a slot, behind every earlier waiter.
    Permit Acquire();
    // The same, giving up (empty result) once `stop` is requested.
    std::optional<Permit> Acquire(std::stop_token stop);

    // Queues `granted` behind every earlier waiter and returns its ticket.
    // It is called exactly once with the permit, unless cancelled first:
    // at once in this thread when a slot is free and nobody waits, else in
    // the thread that returns the slot it gets. It must not block.
    uint64_t AcquireAsync(Granted granted);
    // Drops a queued callback. False when it was already called (or never
    // queued); the callback is then not called by this.
    bool Cancel(uint64_t ticket);

    // Snapshot counters, for logs and tests.
    size_t Waiting() const;
    size_t Free() const;

private:
    struct Waiter {
        uint64_t ticket;
        Granted granted;  // empty for a blocked thread
    };

    void release();
    // Hands free slots to callbacks at the head of the queue (returned, to be
    // called once the lock is dropped) and wakes a blocked head.
    std::deque<Granted> grantLocked();
    Permit takeFront(std::unique_lock<std::mutex>& lock);
    void run(std::deque<Granted> granted);

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    size_t free_;
    uint64_t nextTicket_ = 0;
    std::deque<Waiter> queue_;  // oldest first
};

}  // namespace vantrel
