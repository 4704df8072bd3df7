#pragma once
// The end of a long operation: a deadline and a stop request (its cancel
// handle), asked for between steps and handed to the programs it runs.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace vantrel {

class OpContext {
public:
    using Clock = std::chrono::steady_clock;

    OpContext(std::stop_token stop, Clock::time_point deadline) : stop_(std::move(stop)), deadline_(deadline) {}

    // Why the operation has to end, or nothing while it may go on:
    // "context canceled" (stop requested) or "context deadline exceeded".
    std::optional<Error> Ended() const {
        if (stop_.stop_requested()) return Error("context canceled", ErrorKind::Generic);
        if (Clock::now() >= deadline_) return Error("context deadline exceeded", ErrorKind::Timeout);
        return std::nullopt;
    }

    const std::stop_token& Stop() const { return stop_; }

    // Time left before the deadline (at least one millisecond).
    std::chrono::milliseconds Remaining() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return std::max(left, std::chrono::milliseconds(1));
    }

private:
    std::stop_token stop_;
    Clock::time_point deadline_;
};

// Sleeps `d`, or less when `ctx` ends first. False when it has ended.
inline bool SleepWithin(const OpContext& ctx, std::chrono::milliseconds d) {
    if (ctx.Ended()) return false;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, ctx.Stop(), std::min(d, ctx.Remaining()), [] { return false; });
    return !ctx.Ended();
}

}  // namespace vantrel
