#pragma once
// Runs a call on the background executor and waits for it for a limited
// time.
//
// When the wait ends first, the call keeps running on its worker; its result
// is then destroyed there when the call completes, so that a result owning
// handles (domain statistics records, say) releases them exactly once
// whether or not anybody still waits for it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/task_executor.h"

namespace vantrel::metrics {

// The call's result; an error of kind Timeout when `wait` passed first, or
// the executor's refusal (kind Unavailable) when it has no room.
template <typename T, typename Fn>
Result<T> CallWithin(TaskExecutor& executor, std::chrono::milliseconds wait, Fn fn) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto shared = std::make_shared<Shared>();
    // The job holds the last reference once the waiter has left, so the
    // result dies with it there.
    auto started = executor.TrySubmit(TaskExecutor::Job{[shared, fn = std::move(fn)]() mutable {
                                                            T value = fn();
                                                            std::lock_guard lock(shared->mutex);
                                                            shared->result.emplace(std::move(value));
                                                            shared->done.notify_all();
                                                        },
                                                        {}});
    if (!started) return Fail(started.error());
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, wait, [&] { return shared->result.has_value(); }))
        return Fail("等待超时", ErrorKind::Timeout);
    T out(std::move(*shared->result));
    shared->result.reset();
    return out;
}

}  // namespace vantrel::metrics
