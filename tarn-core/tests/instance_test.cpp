/*
 * Checks how copies of the app coordinate at start-up. It covers reading --after and --relaunched,
 * waiting for a predecessor to end, and wait_for_first deciding whether a start is First, finds an
 * open window (WindowFound) or gives up (NoWindow). It also covers handing arguments over to the
 * window owner. In-process tests call these functions directly. Cross-process tests launch
 * tarn-fake-app in start-once mode through start_copy and read the outcome and times each copy
 * prints, one per line, through Copy.
 */
#include "tarn_core/instance.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "process_support.h"
#include "support/test_support.h"
#include "tarn_core/process.h"

namespace tarn_core::instance {
namespace {

using namespace std::chrono_literals;
using tarn_test::fake;

TEST(Instance, AfterPidReadsOnlyAPlainUnsigned32BitNumberAfterTheFirstFlag) {
  struct Case {
    std::vector<std::string> args;
    std::optional<uint32_t> expected;
  };
  // The accepted form is an optional single '+' then decimal digits only, with leading zeros
  // allowed and a value of at most 4294967295. So '0004294967295' passes, while '4294967296' is
  // one past the limit and fails. Only the first --after counts, so a bad value there is not
  // rescued by a later valid one, and '--after=7' is not recognised.
  const Case cases[] = {
      {{"tarn", "--after", "123"}, 123},
      {{"tarn", "--after", "+123"}, 123},
      {{"tarn", "--after", "4294967295"}, 4294967295u},
      {{"tarn", "--relaunched", "--after", "0"}, 0},
      {{"tarn", "--after", ""}, std::nullopt},
      {{"tarn", "--after", "+"}, std::nullopt},
      {{"tarn", "--after", "-5"}, std::nullopt},
      {{"tarn", "--after", "12a"}, std::nullopt},
      {{"tarn", "--after", " 12"}, std::nullopt},
      {{"tarn", "--after", "12 "}, std::nullopt},
      {{"tarn", "--after", "++1"}, std::nullopt},
      {{"tarn", "--after", "+-1"}, std::nullopt},
      {{"tarn", "--after", "-0"}, std::nullopt},
      {{"tarn", "--after", "0004294967295"}, 4294967295u},
      {{"tarn", "--after", "4294967296"}, std::nullopt},
      {{"tarn", "--after", "99999999999999999999999"}, std::nullopt},
      {{"tarn", "--after"}, std::nullopt},
      {{"tarn", "--after", "x", "--after", "7"}, std::nullopt},
      {{"tarn", "--after=7"}, std::nullopt},
      {{"tarn"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets each argument so an empty one shows as [] in a failure message, e.g.
    // [tarn][--after][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(after_pid(c.args), c.expected) << shown;
  }
}

TEST(Instance, RelaunchedOnlyForTheExactArgument) {
  EXPECT_TRUE(is_relaunched({"tarn", "--after", "1", "--relaunched"}));
  EXPECT_TRUE(is_relaunched({"--relaunched", "tarn"}));
  EXPECT_FALSE(is_relaunched({"tarn", "--relaunched-now"}));
  EXPECT_FALSE(is_relaunched({"tarn", "-relaunched"}));
  EXPECT_FALSE(is_relaunched({"tarn"}));
}

TEST(Instance, WaitForExitReturnsWhenTheProcessEndsOrTheLimitPasses) {
  // Not there at all: no wait.
  auto t0 = std::chrono::steady_clock::now();
  wait_for_exit(4294967295u, 5s);
  wait_for_exit(0, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  process::Command quick("/bin/sleep");
  quick.arg("0.2");
  auto child = process::start(quick);
  ASSERT_TRUE(child);
  t0 = std::chrono::steady_clock::now();
  wait_for_exit(static_cast<uint32_t>(child->id()), 10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  // The 150 ms floor leaves 50 ms under the child's 200 ms sleep for timer slack; the 3 s ceiling
  // shows the wait ended with the child, not at the 10 s limit.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 3s);

  process::Command slow("/bin/sleep");
  slow.arg("30");
  auto running = process::start(slow);
  ASSERT_TRUE(running);
  t0 = std::chrono::steady_clock::now();
  // The child sleeps 30 s, so only the 200 ms limit can end this wait; it is killed afterwards so
  // it does not outlive the test.
  wait_for_exit(static_cast<uint32_t>(running->id()), 200ms);
  waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 2s);
  running->kill();
}

TEST(Instance, StartOnceInOneProcessFirstThenNoWindowThenWindowFoundAndHandOver) {
  tarn_test::TempDir home;
  const auto runtime = home / "runtime";
  const std::string id = "com.tarn.test";
  // This first call takes the start-once lock for this process and keeps it, so every later call
  // in this test contends with it.
  EXPECT_EQ(wait_for_first(runtime, id), StartOnce::First);

  // A later copy (a second lock on the same file) while no window is open.
  StartOnceTimings quick;
  quick.limit = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_first(runtime, id, quick), StartOnce::NoWindow);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  // The callback stores its results under the mutex and notifies, because the test below waits on
  // the condition variable for them.
  auto window = SingleInstance::open(runtime, id, [&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lk(m);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });
  ASSERT_TRUE(window) << window.error().full();

  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_first(runtime, id, quick), StartOnce::WindowFound);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "an open window is found without sleeping";

  // One argument holds a space and one is empty, showing the hand-over keeps argument boundaries
  // and empty strings intact.
  ASSERT_TRUE(hand_over(runtime, id, {"tarn", "a b", ""}, "/some/folder"));
  std::unique_lock lk(m);
  // Waits up to 5 s; the predicate also covers a notify that came before the wait began.
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return !got_args.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"tarn", "a b", ""}));
  EXPECT_EQ(got_cwd, "/some/folder");
}

TEST(Instance, OnlyTheLockHolderOpensTheWindow) {
  tarn_test::TempDir home;
  // Nothing has called wait_for_first on this runtime folder, so no lock is held: opening the
  // window fails and there is nobody to hand over to.
  auto r = SingleInstance::open(home / "runtime", "com.tarn.nobody", {});
  EXPECT_FALSE(r);
  EXPECT_FALSE(hand_over(home / "runtime", "com.tarn.nobody", {"tarn"}, "/"));
}

TEST(Instance, ARuntimeFolderThatCannotBeMadeCountsAsFirst) {
  tarn_test::TempDir home;
  tarn_test::write_file(home / "runtime", "a file where the folder must go");
  EXPECT_EQ(wait_for_first(home / "runtime", "com.tarn.test"), StartOnce::First);
}

// One copy of the fake app running the start-once check; its output read line by line.
struct Copy {
  process::Child child;
  // Bytes read past a newline stay here for the next line() call, so the buffer lives as long as
  // the copy.
  std::string buffer;
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    return tarn_test::read_line(child.stdout_fd(), buffer, limit);
  }
  // "<word> <ns>" → ns, when the next line begins with `word`.
  std::optional<long long> time_of(const std::string& word, std::chrono::milliseconds limit = 10s) {
    auto l = line(limit);
    // rfind at position 0 only tests for a prefix; e.g. for word "open", the line "open 1500000"
    // gives 1500000.
    if (!l || l->rfind(word + " ", 0) != 0) {
      ADD_FAILURE() << "expected " << word << ", got " << l.value_or("(nothing)");
      return std::nullopt;
    }
    return std::stoll(l->substr(word.size() + 1));
  }
};

Copy start_copy(const std::filesystem::path& runtime, const std::string& id, long long limit_ms, long long open_after_ms) {
  process::Command cmd(fake("tarn-fake-app"));
  // The fake app's arguments are the runtime folder, the id, the wait limit in ms and the delay in
  // ms before it opens its window. The tests pass -1 for a copy that never opens one.
  cmd.arg("start-once").arg(runtime.string()).arg(id).arg(std::to_string(limit_ms)).arg(std::to_string(open_after_ms));
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.kill_on_drop = true;
  auto child = process::start(cmd);
  EXPECT_TRUE(child) << child.error().full();
  return Copy{std::move(child.value()), {}};
}

TEST(Instance, TwoCopiesSecondFindsTheFirstsWindowWithinOnePoll) {
  tarn_test::TempDir home;
  const auto runtime = home / "runtime";
  auto first = start_copy(runtime, "com.tarn.two", 20000, 700);
  ASSERT_TRUE(first.time_of("First"));
  auto second = start_copy(runtime, "com.tarn.two", 20000, -1);
  auto opened = first.time_of("open");
  auto found = second.time_of("WindowFound");
  ASSERT_TRUE(opened && found);
  // Times are nanoseconds as printed by the copies, so the bound below, 250'000'000, is 250 ms.
  EXPECT_GE(*found, *opened);
  // The default look every 200 ms; a little room for the scheduler of a busy machine.
  EXPECT_LT(*found - *opened, 250'000'000LL) << "found " << (*found - *opened) / 1000000 << " ms after opening";
  EXPECT_EQ(second.line(), "handed-over");
  auto handed = first.line();
  ASSERT_TRUE(handed);
  // The first copy reports the hand-over as a line starting "second ", carrying the second copy's
  // arguments, which include start-once.
  EXPECT_EQ(handed->rfind("second ", 0), 0u) << *handed;
  EXPECT_NE(handed->find("start-once"), std::string::npos);
}

TEST(Instance, SecondCopyGivesUpWhenTheFirstNeverOpensItsWindow) {
  tarn_test::TempDir home;
  const auto runtime = home / "runtime";
  auto first = start_copy(runtime, "com.tarn.hang", 20000, -1);
  ASSERT_TRUE(first.time_of("First"));
  auto t0 = std::chrono::steady_clock::now();
  // Only 800 ms against the first copy's 20 s, so it gives up while the first still holds the lock
  // without a window.
  auto second = start_copy(runtime, "com.tarn.hang", 800, -1);
  ASSERT_TRUE(second.time_of("NoWindow"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
  EXPECT_EQ(second.line(), "Another Tarn is starting but its window never came; this start ends");
  EXPECT_TRUE(second.child.wait(rt::CancellationToken::none(), 5s)->success());
}

TEST(Instance, AfterTheFirstCopyIsKilledTheNextIsFirstAndReplacesTheStaleWindow) {
  tarn_test::TempDir home;
  const auto runtime = home / "runtime";
  // With an open delay of 0 the window opens at once, creating the id-sic.sock socket file checked
  // below.
  auto first = start_copy(runtime, "com.tarn.crash", 20000, 0);
  ASSERT_TRUE(first.time_of("First"));
  ASSERT_TRUE(first.time_of("open"));
  ASSERT_TRUE(std::filesystem::exists(runtime / "com.tarn.crash-sic.sock"));
  first.child.send_signal(SIGKILL);
  first.child.wait(rt::CancellationToken::none(), 5s);

  // The socket file is left behind; nothing listens on it.
  auto next = start_copy(runtime, "com.tarn.crash", 1000, 0);
  // The next copy must become First and open its window even though the dead copy's socket file is
  // still there. The later copy then finds and reaches this new window.
  ASSERT_TRUE(next.time_of("First", 5s));
  ASSERT_TRUE(next.time_of("open"));
  auto later = start_copy(runtime, "com.tarn.crash", 5000, -1);
  ASSERT_TRUE(later.time_of("WindowFound"));
  EXPECT_EQ(later.line(), "handed-over");
}

TEST(Instance, ASecondCopyBecomesFirstWhenTheStartingFirstDies) {
  tarn_test::TempDir home;
  const auto runtime = home / "runtime";
  auto first = start_copy(runtime, "com.tarn.gone", 20000, -1);
  ASSERT_TRUE(first.time_of("First"));
  auto second = start_copy(runtime, "com.tarn.gone", 20000, -1);
  std::this_thread::sleep_for(300ms);
  first.child.send_signal(SIGKILL);
  // Its 20 s limit is far off, so First within 5 s shows the lock passed to it when the holder
  // died.
  ASSERT_TRUE(second.time_of("First", 5s));
}

TEST(Instance, RelaunchStartsAFreshDetachedCopyWithOnlyTheAfterAndRelaunchedArguments) {
  tarn_test::TempDir dir;
  process::Command cmd(fake("tarn-fake-app"));
  cmd.arg("relaunch");
  cmd.cwd = dir.path();
  cmd.stdout_mode = process::Stdio::Pipe;
  auto old = process::start(cmd);
  ASSERT_TRUE(old);
  const pid_t old_pid = old->id();
  std::string buffer;
  EXPECT_EQ(tarn_test::read_line(old->stdout_fd(), buffer), "relaunched");
  EXPECT_TRUE(old->wait(rt::CancellationToken::none(), 5s)->success());

  const auto report = dir / "relaunched.txt";
  // The detached successor writes relaunched.txt into dir; nothing signals when it is done, so the
  // file is polled every 20 ms for up to 25 s.
  const auto deadline = std::chrono::steady_clock::now() + 25s;
  while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(report));
  std::string text = tarn_test::read_file(report);
  const std::string p = std::to_string(old_pid);
  // These lines must appear in this order: the successor waited for the old pid to end and
  // received exactly --after <old pid> --relaunched.
  EXPECT_NE(text.find("after " + p + "\npredecessor ended\narg --after\narg " + p + "\narg --relaunched\nsid "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("arg relaunch"), std::string::npos) << "this copy's own arguments are not passed on";
  // Its session id differs from the test's, its parent is not the old copy, and its standard
  // input, output and error all point at /dev/null.
  EXPECT_EQ(text.find("sid " + std::to_string(getsid(0)) + "\n"), std::string::npos) << "a session of its own";
  EXPECT_EQ(text.find("ppid " + p + "\n"), std::string::npos);
  EXPECT_NE(text.find("fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarn_core::instance
