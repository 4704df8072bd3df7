#pragma once
// Work that the end of the process must not cut in half.
//
// Some steps change two places that must agree (an entry posted to a switch
// and its record in the database). A task holds a Pass across such a step;
// at shutdown the entry point closes the gate, which refuses new passes and
// waits, for a bounded time, until the passes out are given back, so the
// process ends between two such steps rather than inside one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace vantrel {

class ShutdownGate {
public:
    // Held across one step; gives the pass back when destroyed.
    class Pass {
    public:
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }

    private:
        friend class ShutdownGate;
        explicit Pass(ShutdownGate* gate) : gate_(gate) {}
        ShutdownGate* gate_;
    };

    // A pass, or nothing once Close has begun.
    std::optional<Pass> Enter();

    // Refuses every later Enter and waits up to `limit` for the passes out.
    // True when none is left.
    bool Close(std::chrono::milliseconds limit);

    size_t Active() const;

private:
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t active_ = 0;
    bool closed_ = false;
};

// The process's gate, closed by the entry point at shutdown.
ShutdownGate& ProcessShutdownGate();

}  // namespace vantrel
