#pragma once
// Runs a call on a thread of its own and waits for it for a limited time.
//
// When the wait ends first, the call keeps running; its result is then
// destroyed by that thread when the call completes, so that a result owning
// handles (domain statistics records, say) releases them exactly once
// whether or not anybody still waits for it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vantrel::metrics {

// The call's result, or nullopt when `wait` passed first. T must be movable.
template <typename T, typename Fn>
std::optional<T> CallWithin(std::chrono::milliseconds wait, Fn fn) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    // The thread holds the last reference once the waiter has left, so the
    // result dies with it there.
    std::thread([shared, fn = std::move(fn)]() mutable {
        T value = fn();
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(value));
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, wait, [&] { return shared->result.has_value(); })) return std::nullopt;
    std::optional<T> out(std::move(shared->result));
    shared->result.reset();
    return out;
}

}  // namespace vantrel::metrics
