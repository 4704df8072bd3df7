#pragma once
// A counting semaphore that hands out its slots in arrival order.
//
// Waiters queue by ticket: a slot that frees goes to the oldest waiter, never
// to one that came later (std::counting_semaphore makes no such promise).
// A slot is held by a move-only Permit and returned when the Permit dies.
// A waiter may give up through a stop token; its place in the queue is then
// dropped and the waiters behind it move up.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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

    explicit FifoSemaphore(size_t slots) : free_(slots) {}
    FifoSemaphore(const FifoSemaphore&) = delete;
    FifoSemaphore& operator=(const FifoSemaphore&) = delete;

    // Waits for a slot, behind every earlier waiter.
    Permit Acquire();
    // The same, giving up (empty result) once `stop` is requested.
    std::optional<Permit> Acquire(std::stop_token stop);

    // Snapshot counters, for logs and tests.
    size_t Waiting() const;
    size_t Free() const;

private:
    void release();
    // Wakes waiters after the queue head or the free count changed.
    void wakeLocked();

    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    size_t free_;
    uint64_t nextTicket_ = 0;
    std::deque<uint64_t> queue_;  // tickets of waiters, oldest first
};

}  // namespace vantrel
