/*
 * Exercises the task runtime: spawning closures with or without a CancellationToken, joining with
 * and without a time limit, aborting, parent-token cancellation and thrown exceptions. It also
 * covers pool growth, the bounded blocking pool, and the current runtime that
 * run_on_blocking_pool, spawn_or_thread and BlockingJob look up. Tests that call set_current
 * either hold a tarn_test::RuntimeGuard or put back the runtime they saved from current() at the
 * start.
 */
#include "tarn_core/rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/watch.h"

namespace tarn_core::rt {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, SpawnJoinsWithValueAndToken) {
  auto rt = Runtime::create();
  // spawn returns a JoinHandle whose join yields an optional: the value on success, empty
  // otherwise.
  auto h = rt->spawn([] { return 41 + 1; });
  auto v = h.join();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42);

  // A closure that takes a CancellationToken is given the task's token, which has not fired for a
  // task nobody aborted.
  auto with_token = rt->spawn([](const CancellationToken& t) { return t.is_cancelled(); });
  EXPECT_EQ(with_token.join(), std::optional<bool>(false));

  // A void task joins to a non-empty optional, so a finished task can be told apart from a failed
  // one.
  auto unit = rt->spawn([] {});
  EXPECT_TRUE(unit.join().has_value());
}

TEST(Runtime, JoinForTimesOutAndTaskGoesOn) {
  auto rt = Runtime::create();
  Semaphore release(0);
  std::atomic<bool> finished{false};
  auto h = rt->spawn([&] {
    // The task stays blocked until this thread releases the semaphore, so the first join_for must
    // time out.
    release.acquire(CancellationToken());
    finished = true;
    return 5;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(h.join_for(50ms).has_value());
  // join_for waits out the full limit rather than returning early.
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(h.is_finished());
  release.release();
  // A timed-out join leaves the handle usable: a second join_for still gets the value.
  EXPECT_EQ(h.join_for(5s), std::optional<int>(5));
  EXPECT_TRUE(finished);
}

TEST(Runtime, AbortCancelsAndStopsWaiting) {
  auto rt = Runtime::create();
  std::atomic<bool> saw_cancel{false};
  // The loop only ends when the task's own token fires, which here only abort() can cause.
  auto h = rt->spawn([&](const CancellationToken& t) {
    while (!t.is_cancelled()) std::this_thread::sleep_for(1ms);
    saw_cancel = true;
    return 1;
  });
  std::thread aborter([&] {
    std::this_thread::sleep_for(30ms);
    h.abort();
  });
  EXPECT_FALSE(h.join().has_value());  // an abort wakes a waiter without a value
  aborter.join();
  // abort wakes join before the task notices the cancel, so the flag is polled for up to about
  // half a second.
  for (int i = 0; i < 500 && !saw_cancel; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(saw_cancel);
}

TEST(Runtime, SpawnWithParentTokenIsCancelledWithIt) {
  auto rt = Runtime::create();
  CancellationToken service;
  // The task's token follows service, so cancelling service ends the 30s sleep early, and
  // sleep_for returns false when cut short.
  auto h = rt->spawn(service, [](const CancellationToken& t) {
    return sleep_for(30s, t);
  });
  service.cancel();
  EXPECT_EQ(h.join_for(5s), std::optional<bool>(false));
}

TEST(Runtime, ThrowingTaskJoinsEmpty) {
  auto rt = Runtime::create();
  // The exception does not escape the task: it counts as finished but joins empty.
  auto h = rt->spawn([]() -> int { throw std::runtime_error("x"); });
  EXPECT_FALSE(h.join().has_value());
  EXPECT_TRUE(h.is_finished());
}

TEST(Runtime, TaskPoolGrowsSoWaitingTasksNeverStarve) {
  auto rt = Runtime::create();
  constexpr int kTasks = 40;
  Semaphore gate(0);
  std::atomic<int> waiting{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < kTasks; ++i) {
    // Every task blocks until this thread opens gate, so waiting only reaches 40 if 40 tasks run
    // side by side.
    hs.push_back(rt->spawn([&] {
      ++waiting;
      gate.acquire(CancellationToken());
    }));
  }
  // Every task must be running at once: none waits for a free thread.
  for (int i = 0; i < 2000 && waiting < kTasks; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), kTasks);
  gate.release(kTasks);
  for (auto& h : hs) EXPECT_TRUE(h.join_for(5s).has_value());
}

TEST(Runtime, BlockingPoolIsBounded) {
  // Caps the blocking pool at three threads.
  auto rt = Runtime::create(Runtime::Options{.blocking_threads = 3});
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 12; ++i) {
    hs.push_back(rt->blocking([&] {
      int now = ++running;
      int p = peak.load();
      // A lock-free maximum: compare_exchange_weak reloads p on failure, so it retries only while
      // now is still higher than the recorded peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(10ms);
      --running;
    }));
  }
  for (auto& h : hs) EXPECT_TRUE(h.join_for(10s).has_value());
  EXPECT_LE(peak.load(), 3);
  // Twelve 10ms jobs on three threads should overlap at least pairwise; a peak of 1 would mean
  // they ran one by one.
  EXPECT_GE(peak.load(), 2);
}

TEST(Runtime, WorkersKnowTheyAreRuntimeThreads) {
  auto rt = Runtime::create();
  EXPECT_FALSE(on_runtime_thread());
  EXPECT_EQ(rt->spawn([] { return on_runtime_thread(); }).join(), std::optional<bool>(true));
  EXPECT_EQ(rt->blocking([] { return on_runtime_thread(); }).join(), std::optional<bool>(true));
}

// What a caller of the blocking pool is told when its job gives no value.
TEST(Runtime, BlockingPoolJobThatThrowsIsDescribed) {
  // run_on_blocking_pool uses the current runtime, so one is installed for the whole test.
  tarn_test::RuntimeGuard current_runtime(Runtime::create());
  struct Case {
    const char* name;
    std::function<int()> job;
    std::optional<int> value;
    std::string failure_after_id;  // the text after "task <n>"
  } cases[] = {
      {"a value", [] { return 7; }, 7, ""},
      {"a standard exception", []() -> int { throw std::runtime_error("boom"); }, std::nullopt,
       " panicked with message \"boom\""},
      {"anything else thrown", []() -> int { throw 3; }, std::nullopt, " panicked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure;
    // run_on_blocking_pool returns the job's value, or empty with the reason written into failure.
    EXPECT_EQ(run_on_blocking_pool(c.job, &failure), c.value);
    if (c.value) {
      EXPECT_EQ(failure, "");
      continue;
    }
    // rfind from position 0 only matches at the start, so failure must begin with "task ".
    ASSERT_EQ(failure.rfind("task ", 0), 0u) << failure;
    // Skips the id digits: for "task 12 panicked", digits is 7 and the remaining text must equal
    // the case's tail.
    const size_t digits = failure.find_first_not_of("0123456789", 5);
    // At least one digit must follow "task ".
    EXPECT_GT(digits, 5u) << failure;
    EXPECT_EQ(failure.substr(digits), c.failure_after_id);
  }
  // A null second argument is described as a cancelled task.
  EXPECT_EQ(failure_text(12, nullptr), "task 12 was cancelled");
}

// Where spawn_or_thread runs a job: a runtime worker, or a thread of its own whose token never fires.
TEST(Runtime, SpawnOrThreadFallsBackToAThreadOfItsOwn) {
  tarn_test::RuntimeGuard found;
  auto rt = Runtime::create();
  struct Case {
    const char* name;
    bool installed;
    RuntimeCallers callers;
    bool from_worker;
    bool on_runtime;
  } cases[] = {
      {"no runtime", false, RuntimeCallers::All, false, false},
      {"a runtime, any caller", true, RuntimeCallers::All, false, true},
      {"workers only, called from elsewhere", true, RuntimeCallers::Workers, false, false},
      {"workers only, called from a worker", true, RuntimeCallers::Workers, true, true},
      {"workers only, no runtime", false, RuntimeCallers::Workers, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs or clears the current runtime that spawn_or_thread consults.
    set_current(c.installed ? rt : nullptr);
    Watch<int> ran(0);  // 1 on a thread of its own, 2 on a worker; -1 when the token fired
    // ran is captured by value yet read through the test's own ran afterwards, so the test relies
    // on Watch copies sharing one value.
    auto start = [ran, callers = c.callers] {
      spawn_or_thread(
          [ran](const CancellationToken& token) mutable {
            ran.set(token.is_cancelled() ? -1 : on_runtime_thread() ? 2 : 1);
          },
          callers);
    };
    if (c.from_worker) {
      // Calling start inside a runtime task makes a worker the caller, as the Workers cases need.
      ASSERT_TRUE(rt->spawn(start).join_for(10s));
    } else {
      start();
    }
    // Waits up to 10s for the job to report; a fired token would give -1 and fail the check below.
    const auto got = ran.wait_for([](int v) { return v != 0; }, CancellationToken::none(), 10s);
    EXPECT_EQ(got, std::optional<int>(c.on_runtime ? 2 : 1));
  }
}

// Where a BlockingJob runs (the blocking pool, or a thread of its own), and that join waits for it.
TEST(Runtime, BlockingJobJoinsOnThePoolOrItsOwnThread) {
  // Saves the current runtime to put it back at the end.
  auto before = current();
  auto rt = Runtime::create();
  for (const bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "a runtime" : "no runtime");
    set_current(installed ? rt : nullptr);
    std::atomic<int> ran{0};  // 1 on a thread of its own, 2 on a worker
    BlockingJob job([&ran] {
      std::this_thread::sleep_for(20ms);
      ran = on_runtime_thread() ? 2 : 1;
    });
    // join must wait for the 20ms job; otherwise ran would still read 0 below.
    EXPECT_TRUE(job.join());
    EXPECT_EQ(ran.load(), installed ? 2 : 1);
    EXPECT_TRUE(job.join());  // nothing left to wait for
  }
  // A job that ended without finishing (it threw on the pool) joins false.
  set_current(rt);
  EXPECT_FALSE(BlockingJob([] { throw std::runtime_error("lost"); }).join());
  // A default-built BlockingJob has no work and joins true.
  EXPECT_TRUE(BlockingJob().join());
  set_current(before);
}

TEST(Runtime, ProcessHandleMayBeAbsent) {
  tarn_test::RuntimeGuard found;
  set_current(nullptr);
  EXPECT_EQ(current(), nullptr);
  auto rt = Runtime::create();
  set_current(rt);
  EXPECT_EQ(current(), rt);
}

}  // namespace
}  // namespace tarn_core::rt
