#pragma once
// Work that the end of the process must not cut in half.
//
// Some steps change two places that must agree (an entry posted to a switch
// and its record in the database). A task holds a Pass across such a step;
// at shutdown the entry point closes the gate, which refuses new passes and
// waits, for a bounded time, until the passes out are given back, so the
// process ends between two such steps rather than inside one.
//
// Whoever must see both places agree (the reconciliation of switches with
// their records) takes the gate alone for a moment: HoldAlone waits until no
// pass is out and makes new passes wait until the hold is given back.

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

    // The gate to oneself; given back when destroyed.
    class Hold {
    public:
        Hold(Hold&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            if (gate_) gate_->release();
        }

    private:
        friend class ShutdownGate;
        explicit Hold(ShutdownGate* gate) : gate_(gate) {}
        ShutdownGate* gate_;
    };

    // A pass, or nothing once Close has begun. Waits while the gate is held.
    std::optional<Pass> Enter();

    // Waits up to `limit` until no pass is out, then holds the gate: passes
    // asked for meanwhile wait for the hold to end. Nothing when passes stayed
    // out, another hold is on, or Close has begun. A holder must not ask for
    // a pass itself.
    std::optional<Hold> HoldAlone(std::chrono::milliseconds limit);

    // Refuses every later Enter and waits up to `limit` for the passes out.
    // True when none is left.
    bool Close(std::chrono::milliseconds limit);

    size_t Active() const;

private:
    void leave();
    void release();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    size_t active_ = 0;
    bool closed_ = false;
    bool held_ = false;
};

// The process's gate, closed by the entry point at shutdown.
ShutdownGate& ProcessShutdownGate();

}  // namespace vantrel
