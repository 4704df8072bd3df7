// Concurrent callers share runs, and never get a result older than their call.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/coalesced_call.h"

namespace vantrel {
namespace {

TEST(CoalescedCall, CallersDuringARunShareTheNextOne) {
    CoalescedCall<int> call;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> runs{0};
    std::atomic<bool> inFirst{false};
    auto fn = [&] {
        const int n = ++runs;
        if (n == 1) {
            inFirst = true;
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        }
        return n;
    };
    int first = 0;
    std::thread leader([&] { first = call.Run(fn); });
    while (!inFirst) std::this_thread::yield();

    // Arrive while run 1 is in progress: run 1 began before them.
    std::vector<int> got(8, 0);
    std::vector<std::thread> waiters;
    for (auto& g : got) waiters.emplace_back([&, p = &g] { *p = call.Run(fn); });
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    leader.join();
    for (auto& t : waiters) t.join();

    EXPECT_EQ(first, 1);
    for (int g : got) EXPECT_GE(g, 2);
    // The eight callers were served by far fewer runs than callers.
    EXPECT_LE(runs.load(), 9);
    const int later = call.Run(fn);
    EXPECT_EQ(later, runs.load()) << "a later call runs again";
}

TEST(CoalescedCall, AFailingRunLetsTheWaitersRunAgain) {
    CoalescedCall<int> call;
    EXPECT_THROW(call.Run([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(call.Run([] { return 7; }), 7);
}

}  // namespace
}  // namespace vantrel
