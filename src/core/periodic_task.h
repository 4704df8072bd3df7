#pragma once
// A background cycle that runs at once and then once per period.
//
// Ticks fall at start + k x period. Cycles never overlap: a tick that falls
// while a cycle runs is kept (at most one), so a long cycle delays the next
// one and surplus ticks are dropped. Tick() asks for one extra cycle the
// same way. Stop() lets no further cycle start and returns at once (a cycle
// in progress finishes on its own); the destructor stops and waits for it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel {

class PeriodicTask {
public:
    PeriodicTask(std::chrono::milliseconds period, std::function<void()> cycle);
    ~PeriodicTask();
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    void Tick();
    void Stop();
    // Cycles started so far.
    uint64_t Cycles() const;

private:
    void run();

    const std::chrono::milliseconds period_;
    const std::function<void()> cycle_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool stopped_ = false;
    uint64_t cycles_ = 0;
    std::thread thread_;
};

}  // namespace vantrel
