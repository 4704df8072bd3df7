#pragma once
// An elastic worker pool for the HTTP server.
//
// The server hands every accepted connection to the pool, and a connection
// holds its worker while it is kept alive. Handlers block on libvirt and on
// external programs, so a fixed small pool would let slow requests starve
// the health route. This pool starts a worker whenever none is idle, up to a
// ceiling, and lets workers above a small floor exit after staying idle.

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include <httplib.h>

namespace vantrel::router {

class ElasticPool : public httplib::TaskQueue {
public:
    ElasticPool(size_t minIdle, size_t maxWorkers, std::chrono::milliseconds idleExit = std::chrono::seconds(30));
    ~ElasticPool() override;

    void enqueue(std::function<void()> fn) override;
    // Runs the queued work to its end, then waits for every worker to exit.
    void shutdown() override;

    size_t workers() const;

private:
    void work();

    const size_t min_;
    const size_t max_;
    const std::chrono::milliseconds idleExit_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable exited_;
    std::deque<std::function<void()>> queue_;
    size_t workers_ = 0;
    size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace vantrel::router
