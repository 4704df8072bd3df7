#include "core/periodic_task.h"

#include <algorithm>
#include <exception>

#include "core/log.h"

namespace vantrel {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> cycle)
    : period_(std::max(period, std::chrono::milliseconds(1))), cycle_(std::move(cycle)) {
    thread_ = std::thread([this] { run(); });
}

PeriodicTask::~PeriodicTask() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void PeriodicTask::Tick() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    wake_.notify_one();
}

void PeriodicTask::Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    wake_.notify_one();
}

uint64_t PeriodicTask::Cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

void PeriodicTask::run() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period_;
    std::unique_lock lock(mutex_);
    pending_ = true;  // the first cycle runs at once
    while (true) {
        wake_.wait_until(lock, next, [&] { return stopped_ || pending_ || Clock::now() >= next; });
        if (stopped_) return;
        const auto now = Clock::now();
        if (now >= next) {
            pending_ = true;
            // Ticks missed while a cycle ran collapse into this one.
            const auto missed = (now - next) / period_;
            next += period_ * (missed + 1);
        }
        if (!pending_) continue;
        pending_ = false;
        ++cycles_;
        lock.unlock();
        // A cycle that throws is logged and the loop goes on: one bad cycle
        // must not end a collector for the life of the process.
        try {
            cycle_();
        } catch (const std::exception& ex) {
            log::Printf("⚠️ 周期任务异常: {}", ex.what());
        } catch (...) {
            log::Write("⚠️ 周期任务发生未知异常");
        }
        lock.lock();
        // A tick that fell during the cycle is the one pending tick.
        if (Clock::now() >= next) {
            pending_ = true;
            const auto missed = (Clock::now() - next) / period_;
            next += period_ * (missed + 1);
        }
    }
}

}  // namespace vantrel
