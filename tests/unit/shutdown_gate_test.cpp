// The shutdown gate: closing waits for the passes out and refuses new ones.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/shutdown_gate.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(ShutdownGate, CloseWaitsForThePassesOutAndRefusesNewOnes) {
    ShutdownGate gate;
    auto a = gate.Enter();
    auto b = gate.Enter();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(gate.Active(), 2u);

    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = gate.Close(std::chrono::hours(1)); });
    // Once Close has begun, no pass is handed out.
    while (gate.Enter()) std::this_thread::yield();
    a.reset();
    EXPECT_FALSE(closed);
    b.reset();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(gate.Active(), 0u);
}

TEST(ShutdownGate, CloseGivesUpAfterItsLimit) {
    ShutdownGate gate;
    auto held = gate.Enter();
    ASSERT_TRUE(held);
    EXPECT_FALSE(gate.Close(0ms));
    EXPECT_FALSE(gate.Enter());
    std::optional<ShutdownGate::Pass> moved = std::move(held);
    held.reset();
    EXPECT_EQ(gate.Active(), 1u) << "a moved-from pass gives nothing back";
    moved.reset();
    EXPECT_EQ(gate.Active(), 0u);
    EXPECT_TRUE(gate.Close(0ms));
}

// A hold is the gate to oneself: it waits for the passes out, passes asked
// for meanwhile wait for it, and Close refuses them and waits for the hold.
TEST(ShutdownGate, AHoldExcludesPassesAndCloseWaitsForIt) {
    ShutdownGate gate;
    auto pass = gate.Enter();
    ASSERT_TRUE(pass);
    EXPECT_FALSE(gate.HoldAlone(0ms)) << "a pass is out";
    // (A hold cannot be assigned, only made in place.)
    std::optional<std::optional<ShutdownGate::Hold>> hold;
    std::thread holder([&] { hold.emplace(gate.HoldAlone(std::chrono::hours(1))); });
    pass.reset();
    holder.join();
    ASSERT_TRUE(hold && *hold);
    EXPECT_FALSE(gate.HoldAlone(0ms)) << "one hold at a time";

    std::atomic<bool> entered{false};
    std::thread enterer([&] {
        auto p = gate.Enter();
        entered = p.has_value();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(entered) << "a pass was handed out during the hold";
    hold.reset();
    enterer.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(gate.Active(), 0u);

    hold.emplace(gate.HoldAlone(0ms));
    ASSERT_TRUE(*hold);
    std::atomic<int> waiting{-1};
    std::thread waiter([&] { waiting = gate.Enter().has_value() ? 1 : 0; });
    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = gate.Close(std::chrono::hours(1)); });
    waiter.join();
    EXPECT_EQ(waiting, 0) << "a pass waiting on the hold must be refused once Close began";
    EXPECT_FALSE(closed);
    hold.reset();
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(gate.HoldAlone(0ms)) << "no hold once closed";
}

}  // namespace
}  // namespace vantrel
