// The GPU claim on its own (also under ThreadSanitizer): arrival order, the hand-over hook, the probe
// that never waits, and a claim cancelled while it waits.
#include "tarn_core/runtime/manager_gpu_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/test_support.h"

namespace tarn_core::runtime {
namespace {

using tarn_test::count;
using tarn_test::eventually;

// The first claim takes the free card and one hook call. Three threads then queue one at a time,
// and each release hands the card to the next in arrival order. The hook runs once per granted
// claim, four times in all, and each time free_now() is false because the card is already held.
TEST(GpuClaim, ClaimsAreServedInArrivalOrderWithTheHookOncePerClaim) {
  GpuClaim claim;
  std::mutex seen_m;
  std::vector<bool> free_during_hook;
  claim.set_yield([&] {
    std::lock_guard lk(seen_m);
    free_during_hook.push_back(claim.free_now());
  });
  EXPECT_TRUE(claim.free_now());
  auto first = claim.claim(rt::CancellationToken::none());
  ASSERT_TRUE(first);
  std::vector<int> order;
  std::vector<std::thread> claimers;
  for (int i = 0; i < 3; ++i) {
    claimers.emplace_back([&, i] {
      auto guard = claim.claim(rt::CancellationToken::none());
      std::lock_guard lk(seen_m);
      order.push_back(guard ? i : -1);
    });
    // Waiting for the queue to reach i + 1 before starting the next thread fixes the arrival
    // order.
    ASSERT_TRUE(eventually([&] { return claim.waiting() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_FALSE(claim.free_now()) << "queued claims keep the probe failing";
  // Thread 0 gets the card first; each guard is dropped when its thread's lambda ends, which
  // passes the card on.
  first->release();
  for (auto& t : claimers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(free_during_hook, std::vector<bool>(4, false)) << "once per claim, with the card held";
  EXPECT_TRUE(claim.free_now());
}

// A cancelled waiter gets no guard, leaves the queue and causes no hook call; once the holder lets
// go, the card is free for the next claim.
TEST(GpuClaim, CancelledWaiterLeavesTheQueue) {
  GpuClaim claim;
  std::atomic<int> hooks{0};
  claim.set_yield([&] { ++hooks; });
  auto held = claim.claim(rt::CancellationToken::none());
  ASSERT_TRUE(held);
  rt::CancellationToken token;
  std::optional<GpuGuard> waiter;
  std::thread t([&] { waiter = claim.claim(token); });
  ASSERT_TRUE(eventually([&] { return claim.waiting() == 1; }));
  token.cancel();
  t.join();
  EXPECT_FALSE(waiter.has_value());
  EXPECT_EQ(claim.waiting(), 0u);
  EXPECT_EQ(hooks, 1) << "no hook for the cancelled claim";
  held.reset();
  EXPECT_TRUE(claim.free_now());
  auto next = claim.claim(rt::CancellationToken::none());
  EXPECT_TRUE(next.has_value());
  EXPECT_EQ(hooks, 2);
}

// Whatever the hook does, the claim still gets its guard, and the card is free again once that
// guard goes. Only the two throws are logged, one warning each.
TEST(GpuClaim, HookOutcomesNeverCostTheClaimItsGuard) {
  tarn_test::LogCapture log;
  GpuClaim claim;
  rt::CancellationToken token;
  struct Case {
    const char* name;
    GpuYield hook;
  } cases[] = {
      {"the token fires during the hook", [&] { token.cancel(); }},
      {"the hook throws", [] { throw std::runtime_error("the engine would not stop"); }},
      {"the hook throws something else", [] { throw 7; }},
      {"the hook replaces itself", [&claim] { claim.set_yield([] {}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    claim.set_yield(c.hook);
    auto guard = claim.claim(token);
    EXPECT_TRUE(guard.has_value());
    EXPECT_FALSE(claim.free_now());
    guard.reset();
    EXPECT_TRUE(claim.free_now());
  }
  EXPECT_EQ(count(log.text(), " WARN tarn_core::runtime::manager: Chat's engine did not leave the card"), 2u)
      << log.text();
}

// set_yield destroys the earlier hook, releasing what it captured, and only the latest hook runs.
TEST(GpuClaim, ReplacingTheHookReleasesTheEarlierOne) {
  GpuClaim claim;
  auto held_by_first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held_by_first;
  std::atomic<int> first{0}, second{0};
  claim.set_yield([&first, held = std::move(held_by_first)] { ++first; });
  claim.set_yield([&second] { ++second; });
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(claim.claim(rt::CancellationToken::none()).has_value());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace tarn_core::runtime
