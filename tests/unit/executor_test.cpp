// The background executor and the semaphore gates tasks wait on: bounds,
// arrival order without threads, cancellation, and tasks whose body throws.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "core/fifo_semaphore.h"
#include "core/task_executor.h"
#include "service/general_service.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

size_t processThreads() {
    std::ifstream in("/proc/self/status");
    std::string key;
    size_t value = 0;
    while (in >> key) {
        if (key == "Threads:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 16, '\n');
    }
    return 0;
}

// Workers are bounded, the queue is bounded, and a full queue is refused
// before anything is registered; a ticket dropped unused gives its place back.
TEST(TaskExecutor, BoundsWorkersAndQueue) {
    TaskExecutor ex({.workers = 2, .queue = 4});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> running{0}, most{0}, ran{0};
    auto job = [&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        released.wait();
        --running;
        ++ran;
    };
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.TrySubmit({job, {}})) << i;
    auto full = ex.Reserve();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(full.error().text(), "后台任务队列已满，请稍后重试");
    {
        // Running jobs no longer count against the queue: wait for the two
        // workers to take theirs.
        while (ex.Running() < 2) std::this_thread::sleep_for(1ms);
        auto a = ex.Reserve();
        auto b = ex.Reserve();
        ASSERT_TRUE(a);
        ASSERT_TRUE(b);
        EXPECT_FALSE(ex.Reserve()) << "2 queued + 2 reserved fill the queue";
    }
    EXPECT_TRUE(ex.Reserve()) << "dropped tickets give their places back";
    release.set_value();
    while (ran < 4) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(most, 2);
    EXPECT_LE(ex.Workers(), 2u);

    ex.Close();
    auto closed = ex.Reserve();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), ErrorKind::Unavailable);
}

// Whatever a job throws is caught and handed to its failure callback; the
// executor goes on.
TEST(TaskExecutor, ThrowingJobsReachTheirFailureCallback) {
    TaskExecutor ex({.workers = 1, .queue = 8});
    std::promise<std::string> failed;
    ASSERT_TRUE(ex.TrySubmit({[] { throw std::runtime_error("disk exploded"); },
                              [&](std::string_view what) { failed.set_value(std::string(what)); }}));
    EXPECT_EQ(failed.get_future().get(), "disk exploded");
    std::promise<std::string> unknown;
    ASSERT_TRUE(ex.TrySubmit({[] { throw 42; }, [&](std::string_view what) { unknown.set_value(std::string(what)); }}));
    EXPECT_EQ(unknown.get_future().get(), "未知异常");
    std::promise<void> after;
    ASSERT_TRUE(ex.TrySubmit({[&] { after.set_value(); }, {}}));
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
}

// Jobs gated on a semaphore wait without a thread, run in arrival order as
// slots free, and one cancelled while waiting never runs.
TEST(TaskExecutor, GatedJobsWaitWithoutThreadsInArrivalOrder) {
    FifoSemaphore gate(1);
    TaskExecutor ex({.workers = 8, .queue = 1000});
    auto held = gate.Acquire();  // nothing may pass until released
    std::mutex m;
    std::vector<int> order;
    const size_t threadsBefore = processThreads();
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 200; ++i) {
        auto t = ex.Reserve();
        ASSERT_TRUE(t);
        tickets.push_back(ex.SubmitGated(std::move(*t), gate,
                                         [&, i](FifoSemaphore::Permit) {
                                             std::lock_guard lock(m);
                                             order.push_back(i);
                                         },
                                         {}));
    }
    EXPECT_EQ(gate.Waiting(), 200u);
    EXPECT_LE(processThreads(), threadsBefore + 1) << "waiting jobs hold no thread";
    EXPECT_TRUE(gate.Cancel(tickets[7]));
    EXPECT_FALSE(gate.Cancel(tickets[7]));
    EXPECT_EQ(ex.Pending(), 199u) << "a cancelled job gives its place back";
    held.Release();
    while (true) {
        {
            std::lock_guard lock(m);
            if (order.size() == 199) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<int> want;
    for (int i = 0; i < 200; ++i)
        if (i != 7) want.push_back(i);
    EXPECT_EQ(order, want);
    EXPECT_EQ(gate.Free(), 1u);
}

// A blocked thread and a queued callback share one queue in arrival order.
TEST(FifoSemaphore, ThreadsAndCallbacksShareTheOrder) {
    FifoSemaphore sem(1);
    auto first = sem.Acquire();
    std::vector<std::string> order;
    std::mutex m;
    std::optional<FifoSemaphore::Permit> cbPermit;
    sem.AcquireAsync([&](FifoSemaphore::Permit p) {
        std::lock_guard lock(m);
        order.push_back("callback");
        cbPermit.emplace(std::move(p));
    });
    std::thread blocked([&] {
        auto p = sem.Acquire();
        std::lock_guard lock(m);
        order.push_back("thread");
    });
    while (sem.Waiting() < 2) std::this_thread::sleep_for(1ms);
    first.Release();
    while (true) {
        std::lock_guard lock(m);
        if (!order.empty()) break;
    }
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order, std::vector<std::string>{"callback"});
    }
    cbPermit.reset();
    blocked.join();
    EXPECT_EQ(order, (std::vector<std::string>{"callback", "thread"}));
}

// A task whose body throws ends FAILED with the text, through the registry.
TEST(TaskExecutor, ThrowingTaskEndsFailed) {
    const disk::DiskTools disks;
    service::GeneralService general(disks, service::GeneralService::Options{.startCleanupLoop = false});
    model::TaskInfo record("t1", model::kTaskPending, general.Now());
    general.SaveTask("t1", record);
    ASSERT_TRUE(general.Executor().TrySubmit(
        {[] { throw std::runtime_error("boom"); }, general.FailOnThrow(record, "内部错误: ")}));
    for (int i = 0; i < 1000; ++i) {
        auto t = general.GetTaskStatus("t1");
        if (t && (*t)->Status == model::kTaskFailed) break;
        std::this_thread::sleep_for(5ms);
    }
    auto t = general.GetTaskStatus("t1");
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->Status, model::kTaskFailed);
    EXPECT_EQ((*t)->ErrorMsg, "内部错误: boom");
    EXPECT_TRUE((*t)->FinishedAt);
}

}  // namespace
}  // namespace vantrel
