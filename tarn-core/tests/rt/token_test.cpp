/*
 * Checks CancellationToken: a child follows its parent's cancel but not the reverse, callbacks run
 * once and not after their registration is dropped, and sleep_for ends early on cancel.
 */
#include "tarn_core/rt/token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tarn_core::rt {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, ChildFollowsParentNotTheOtherWay) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  // Cancelling the middle token reaches its descendants only.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  CancellationToken other = parent.child();
  parent.cancel();
  EXPECT_TRUE(other.is_cancelled());
  // A child made after the parent was cancelled starts cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndUnregister) {
  CancellationToken t;
  std::atomic<int> calls{0};
  // on_cancel returns a registration; keeping it alive keeps the callback.
  auto kept = t.on_cancel([&] { ++calls; });
  {
    // Dropped at the end of the block, so this callback never runs.
    auto dropped = t.on_cancel([&] { calls += 100; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(calls.load(), 1);
  // Registering on a cancelled token runs the callback at once.
  auto late = t.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(CancellationToken, ManyShortLivedChildrenLeaveParentUsable) {
  CancellationToken parent;
  // Ten thousand children are made and dropped at once; the parent's own callback must still run
  // exactly once.
  for (int i = 0; i < 10000; ++i) (void)parent.child();
  std::atomic<int> calls{0};
  auto r = parent.on_cancel([&] { ++calls; });
  parent.cancel();
  EXPECT_EQ(calls.load(), 1);
}

TEST(Sleep, ReturnsEarlyOnCancel) {
  CancellationToken t;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    t.cancel();
  });
  const auto start = Clock::now();
  // Returns false when cut short, well before the 10s are up.
  EXPECT_FALSE(sleep_for(10s, t));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_TRUE(sleep_for(1ms, CancellationToken()));
  EXPECT_FALSE(sleep_for(1h, t));  // already cancelled: no wait at all
}

}  // namespace
}  // namespace tarn_core::rt
