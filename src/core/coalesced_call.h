#pragma once
// Concurrent callers of one expensive read share its runs.
//
// Run(fn) returns the result of a run of fn that began after the call was
// made: when no run is in progress the caller runs fn itself; otherwise it
// waits for the run in progress to end (that run began too early to serve
// it) and then for the next one, which one of the waiting callers starts
// for all of them. So at most one run is in progress at a time, however
// many callers there are, and no caller gets a result older than its call.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace vantrel {

template <typename T>
class CoalescedCall {
public:
    T Run(const std::function<T()>& fn) {
        std::unique_lock lock(mutex_);
        const uint64_t wanted = started_ + 1;
        while (finished_ < wanted) {
            if (!running_) {
                running_ = true;
                const uint64_t mine = ++started_;
                lock.unlock();
                std::optional<T> result;
                try {
                    result.emplace(fn());
                } catch (...) {
                    // The waiters start a run of their own.
                    lock.lock();
                    running_ = false;
                    done_.notify_all();
                    throw;
                }
                lock.lock();
                last_ = *result;
                finished_ = mine;
                running_ = false;
                done_.notify_all();
                return std::move(*result);
            }
            done_.wait(lock);
        }
        return *last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool running_ = false;
    uint64_t started_ = 0;   // runs begun
    uint64_t finished_ = 0;  // the run whose result last_ holds
    std::optional<T> last_;
};

}  // namespace vantrel
