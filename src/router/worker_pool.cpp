/*
 * Runs queued jobs on detached threads whose number follows the load. One mutex guards the queue
 * and the counters: enqueue adds a worker when too few are idle, work drains the queue and then
 * waits, and shutdown blocks until the last worker has left.
 */
#include "router/worker_pool.h"

#include <thread>

namespace vantrel::router {

ElasticPool::ElasticPool(size_t minIdle, size_t maxWorkers, std::chrono::milliseconds idleExit)
    : min_(minIdle), max_(std::max(maxWorkers, size_t{1})), idleExit_(idleExit) {}

ElasticPool::~ElasticPool() { shutdown(); }

size_t ElasticPool::workers() const {
    std::lock_guard lock(mutex_);
    return workers_;
}

void ElasticPool::enqueue(std::function<void()> fn) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(fn));
    // A notified worker stays counted as idle until it wakes, so idle workers are compared with
    // queued jobs: one idle and two queued starts another thread.
    if (idle_ >= queue_.size() || workers_ >= max_) {
        wake_.notify_one();
        return;
    }
    ++workers_;
    lock.unlock();
    // Detached: a worker's last act is to decrement the count and signal
    // under the mutex, so shutdown() knows when none is left.
    std::thread([this] { work(); }).detach();
}

void ElasticPool::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!queue_.empty()) {
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
        }
        // Tested only with an empty queue, so jobs queued before shutdown still run.
        if (stopping_) break;
        ++idle_;
        const bool woke = wake_.wait_for(lock, idleExit_, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (!woke && workers_ > min_) break;
    }
    --workers_;
    exited_.notify_all();
}

void ElasticPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    exited_.wait(lock, [this] { return workers_ == 0; });
}

}  // namespace vantrel::router
