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

}  // namespace
}  // namespace vantrel
