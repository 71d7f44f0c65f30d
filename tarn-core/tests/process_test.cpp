/*
 * Tests the process layer on real programs from /bin and the tarn-fake-* helpers. They cover how a
 * Command reaches the child (pipes, environment, working folder, arguments), start errors and
 * descriptor inheritance, and the child's own process group. They also cover wait with a limit or
 * a token, and killing after reaping. Then come engine_command and kill_on_drop, and tree kills in
 * deepest-first order. Last are the job guard that ends every child when the parent dies, and
 * signal reset in a forked child.
 */
#include "tarn_core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <thread>

#include "process_support.h"
#include "support/test_support.h"
#include "tarn_core/process/job.h"

namespace tarn_core::process {
namespace {

using namespace std::chrono_literals;
using tarn_test::alive_after;
using tarn_test::fake;
using tarn_test::tree_pids;

// Blocks until the writer closes its end or the read fails, so callers must make sure the child's
// output ends.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// A timeout fails the expectation but returns a default ExitStatus, so the test goes on instead of
// aborting.
ExitStatus wait_done(Child& child) {
  auto st = child.wait(rt::CancellationToken::none(), 10s);
  EXPECT_TRUE(st.has_value());
  return st.value_or(ExitStatus{});
}

TEST(Process, PipesCarryTheStreamsBothWays) {
  Command cmd("/bin/cat");
  cmd.stdin_mode = Stdio::Pipe;
  cmd.stdout_mode = Stdio::Pipe;
  auto child = start(cmd);
  ASSERT_TRUE(child) << child.error().full();
  // take_stdin hands over the write end. Closing it gives cat end of input, without which read_all
  // would never return.
  int in = child->take_stdin();
  ASSERT_EQ(::write(in, "hello\n", 6), 6);
  ::close(in);
  EXPECT_EQ(read_all(child->stdout_fd()), "hello\n");
  EXPECT_TRUE(wait_done(*child).success());
  // Stderr was not asked for as a pipe, so there is no descriptor for it.
  EXPECT_EQ(child->stderr_fd(), -1);
}

TEST(Process, ArgumentsEnvironmentAndFolderReachTheChild) {
  tarn_test::TempDir dir;
  struct Case {
    const char* name;
    Command cmd;
    std::string expected;
  };
  Command env_cmd("/usr/bin/env");
  env_cmd.env_clear = true;
  env_cmd.env_set = {{"B", "2"}, {"A", "1"}};
  Command removed("/bin/sh");
  removed.arg("-c").arg("echo \"${TARN_PROCESS_TEST-unset}\"");
  removed.env_remove = {"TARN_PROCESS_TEST"};
  Command pwd("/bin/pwd");
  pwd.cwd = dir.path();
  // The expected "A=1\nB=2\n" lists A before B although B was set first. Clearing first leaves no
  // other variable in the child.
  Command by_name("echo");  // found on PATH, as a name alone
  by_name.arg("a b").arg("$HOME").arg("*");
  Case cases[] = {
      {"env cleared then set", env_cmd, "A=1\nB=2\n"},
      {"variable removed", removed, "unset\n"},
      {"working folder", pwd, std::filesystem::canonical(dir.path()).string() + "\n"},
      {"arguments unexpanded", by_name, "a b $HOME *\n"},
  };
  ::setenv("TARN_PROCESS_TEST", "set", 1);
  // TARN_PROCESS_TEST is set in this process right before the loop. The "unset" row can therefore
  // only pass if env_remove took it out of what the child inherits.
  for (auto& c : cases) {
    c.cmd.stdout_mode = Stdio::Pipe;
    auto child = start(c.cmd);
    ASSERT_TRUE(child) << c.name << ": " << child.error().full();
    EXPECT_EQ(read_all(child->stdout_fd()), c.expected) << c.name;
    wait_done(*child);
  }
  ::unsetenv("TARN_PROCESS_TEST");
}

// spawn and start both return the bare system text. This covers a missing program and a missing
// working folder (both "No such file or directory") and a file without execute permission
// ("Permission denied").
TEST(Process, StartFailuresReturnTheSystemError) {
  tarn_test::TempDir dir;
  Command missing(dir / "no-such-engine");
  auto r = spawn(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "No such file or directory");
  Command bad_cwd("/bin/true");
  bad_cwd.cwd = dir / "missing";
  auto r2 = start(bad_cwd);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().full(), "No such file or directory");
  tarn_test::write_file(dir / "not-executable", "data");
  auto r3 = start(Command(dir / "not-executable"));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().full(), "Permission denied");
}

TEST(Process, NoDescriptorOfOursLeaksIntoTheChild) {
  tarn_test::TempDir dir;
  // Opened without close-on-exec, as a careless library might.
  int leaky = ::open((dir / "leak").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(leaky, 3);
  Command cmd("/usr/bin/test");
  cmd.arg("-e").arg("/proc/self/fd/" + std::to_string(leaky));
  auto child = start(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_done(*child).code, 1);
  ::close(leaky);
}

// A child's group id equal to its own pid means it leads a group of its own.
TEST(Process, ChildLeadsItsOwnGroup) {
  Command cmd("/bin/sleep");
  cmd.arg("5");
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->id()), child->id());
  child->kill();
  EXPECT_EQ(wait_done(*child).signal, SIGKILL);
}

// A 100 ms limit returns empty after at least that long. A token cancelled after 50 ms ends the
// wait, also empty, and leaves the child running and unreaped. After reaping, send_signal refuses
// to signal, kill does nothing, and try_wait still returns the recorded SIGKILL status.
TEST(Process, WaitHonoursLimitAndTokenAndKillIsANoOpOnceReaped) {
  Command cmd("/bin/sleep");
  cmd.arg("30");
  auto child = start(cmd);
  ASSERT_TRUE(child);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(child->wait(rt::CancellationToken::none(), 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  rt::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  EXPECT_FALSE(child->wait(token));
  canceller.join();
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->reaped());
  child->kill();
  auto st = wait_done(*child);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_FALSE(st.success());
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(child->send_signal(SIGKILL));  // its pid may already be someone else's
  child->kill();
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
}

TEST(Process, ExitCodeIsReported) {
  Command cmd("/bin/sh");
  cmd.arg("-c").arg("exit 7");
  auto child = start(cmd);
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_done(*child).code, 7);
}

// engine_command sets stdin to Null, turns on kill_on_drop and adds no arguments.
TEST(Process, EngineCommandHasNoInputAndIsKilledOnDrop) {
  auto cmd = engine_command("/bin/cat");
  EXPECT_EQ(cmd.stdin_mode, Stdio::Null);
  EXPECT_TRUE(cmd.kill_on_drop);
  EXPECT_TRUE(cmd.args.empty());
  // cat on /dev/null ends at once: no input means no input.
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  EXPECT_TRUE(wait_done(*child).success());
}

// tarn-fake-tree writes one "role pid" line per process into the pid file, nine in all. Leaving
// the block drops the Child, and with kill_on_drop all nine must be gone within a second.
TEST(Process, DroppedKillOnDropChildLeavesNoProcess) {
  tarn_test::TempDir dir;
  auto cmd = engine_command(fake("tarn-fake-tree"));
  cmd.arg("--pids").arg((dir / "pids").string()).arg("--escape").arg("--ignore-term");
  std::vector<pid_t> pids;
  {
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error().full();
    pids = tree_pids(dir / "pids", 9);
    ASSERT_EQ(pids.size(), 9u);
  }
  EXPECT_EQ(alive_after(pids, 1000ms), std::vector<pid_t>{});
}

// Without kill_on_drop, the dropped sleep still runs 100 ms later. Its /proc entry then
// disappears, so it was waited for rather than left as a zombie.
TEST(Process, DroppedChildWithoutKillOnDropRunsOnAndIsStillCollected) {
  pid_t pid;
  {
    Command cmd("/bin/sleep");
    cmd.arg("0.3");
    auto child = start(cmd);
    ASSERT_TRUE(child);
    pid = child->id();
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(tarn_test::process_gone(pid));
  // Collected by us, so it is gone entirely, not a zombie.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::filesystem::exists("/proc/" + std::to_string(pid)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

TEST(Process, TreeKillEndsEveryDescendantDeepestFirstThenTheChild) {
  tarn_test::TempDir dir;
  Command cmd(fake("tarn-fake-tree"));
  cmd.arg("--pids").arg((dir / "pids").string()).arg("--escape").arg("--ignore-term");
  auto child = spawn(cmd);
  ASSERT_TRUE(child);
  auto pids = tree_pids(dir / "pids", 9);
  ASSERT_EQ(pids.size(), 9u);

  // descendants() lists eight pids. The loop reads each pid's parent and checks that no earlier
  // entry is that parent, so children come before parents.
  auto below = descendants(child->id());
  EXPECT_EQ(below.size(), 8u);  // the escaped daemons were re-parented into the child's tree
  for (size_t i = 0; i < below.size(); ++i) {
    pid_t parent = 0;
    std::ifstream in("/proc/" + std::to_string(below[i]) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Skips ") S " after the last parenthesis to reach the parent pid. For example, in "12 (sh) S
    // 34 ..." the position of ")" plus 4 lands on "34".
    parent = std::stoi(text.substr(text.rfind(')') + 4));
    for (size_t j = 0; j < i; ++j) EXPECT_NE(below[j], parent) << "a parent came before its child";
  }

  // kill_tree signals every descendant and then the child itself, which ends by SIGKILL. All nine
  // recorded pids must then disappear.
  kill_tree(*child);
  EXPECT_EQ(wait_done(*child).signal, SIGKILL);
  EXPECT_EQ(alive_after(pids, 1000ms), std::vector<pid_t>{});
  kill_tree(*child);  // reaped: nothing to do, nothing signalled
}

TEST(ProcessJob, JobIsCreatedOnceAndTracksEveryChild) {
  Command cmd("/bin/true");
  auto a = spawn(cmd);
  auto b = spawn(cmd);
  ASSERT_TRUE(a && b);
  // The job is built on first use and kept, so two spawns leave one job: the second get() returns
  // the same object.
  const auto& job = job::JOB.get();
  ASSERT_TRUE(job.has_value());
  EXPECT_TRUE(job->kills_on_close);
  EXPECT_EQ(&job::JOB.get(), &job);
  EXPECT_FALSE(tarn_test::process_gone(job->guard));
  // The guard keeps nothing of ours open but its end of the channel and /dev/null.
  std::error_code ec;
  size_t open_fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(job->guard) + "/fd", ec)) {
    (void)e;
    ++open_fds;
  }
  // Exactly four entries in the guard's descriptor folder, so any extra descriptor it inherited
  // fails the test.
  EXPECT_EQ(open_fds, 4u);
  wait_done(*a);
  wait_done(*b);
}

// tarn-fake-app starts the tree and prints a "spawned " line. It is then killed with SIGKILL, so
// it runs no cleanup, and the job guard alone must end all nine processes.
TEST(ProcessJob, KillingTarnWithSigkillEndsEveryChildAndGrandchild) {
  tarn_test::TempDir dir;
  Command app(fake("tarn-fake-app"));
  app.arg("spawn-tree").arg(fake("tarn-fake-tree").string());
  app.arg("--pids").arg((dir / "pids").string()).arg("--escape").arg("--ignore-term");
  app.stdout_mode = Stdio::Pipe;
  auto tarn = start(app);
  ASSERT_TRUE(tarn) << tarn.error().full();
  std::string buffer;
  auto line = tarn_test::read_line(tarn->stdout_fd(), buffer);
  ASSERT_TRUE(line && line->rfind("spawned ", 0) == 0) << line.value_or("(nothing)");
  auto pids = tree_pids(dir / "pids", 9);
  ASSERT_EQ(pids.size(), 9u);

  ASSERT_TRUE(tarn->send_signal(SIGKILL));
  EXPECT_EQ(wait_done(*tarn).signal, SIGKILL);
  EXPECT_EQ(alive_after(pids, 1000ms), std::vector<pid_t>{});
}

// In guard-lost mode the app still starts its child, which prints "started", and exits
// successfully. The lost guard shows up only as a DEBUG line in the log named here.
TEST(ProcessJob, ALostGuardOnlyCostsADebugLineAndTheChildStillStarts) {
  tarn_test::TempDir dir;
  Command app(fake("tarn-fake-app"));
  app.arg("guard-lost").arg((dir / "tarn.log").string());
  app.stdout_mode = Stdio::Pipe;
  auto child = start(app);
  ASSERT_TRUE(child);
  EXPECT_EQ(read_all(child->stdout_fd()), "started\n");
  EXPECT_TRUE(wait_done(*child).success());
  const std::string log = tarn_test::read_file(dir / "tarn.log");
  // The system's text depends on whether the guard left unread messages behind.
  const std::string line = "DEBUG tarn_core::process::job: could not assign a child to the job object: ";
  auto at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  // Takes the text from the end of the fixed prefix up to that line's newline.
  auto text = log.substr(at + line.size(), log.find('\n', at) - at - line.size());
  EXPECT_TRUE(text == "Broken pipe" || text == "Connection reset by peer") << text;
}

// A handler that does nothing, so the parent's disposition is a real handler, distinct from both
// SIG_DFL and SIG_IGN.
void count_signal(int) {}

// What a forked child finds after the reset: each row a signal, its handler and whether it is blocked.
TEST(Process, ResetSignalsInChildLeavesDefaultsIgnoredOnesAndNoMask) {
  struct Case {
    int sig;
    void (*parent)(int);
    bool ignored_in_child;
  };
  const Case cases[] = {
      {SIGUSR1, count_signal, false},
      {SIGUSR2, SIG_IGN, false},
      {SIGHUP, count_signal, true},
      {SIGTERM, SIG_DFL, true},
  };
  // The parent's dispositions are saved so they can be restored after the fork.
  struct sigaction saved[std::size(cases)];
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  for (size_t i = 0; i < std::size(cases); ++i) {
    struct sigaction sa {};
    sa.sa_handler = cases[i].parent;
    ASSERT_EQ(sigaction(cases[i].sig, &sa, &saved[i]), 0);
    sigaddset(&blocked, cases[i].sig);
  }
  // All four signals are blocked before fork so the child inherits a non-empty mask that the reset
  // must clear.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    reset_signals_in_child({SIGHUP, SIGTERM});
    // The exit code has one bit per row that came out wrong, and bit 7 for a mask left over.
    int wrong = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      struct sigaction now {};
      sigaction(cases[i].sig, nullptr, &now);
      // Sets bit i when row i's disposition differs from what the row expects.
      if (now.sa_handler != (cases[i].ignored_in_child ? SIG_IGN : SIG_DFL)) wrong |= 1 << i;
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&mask, sig) == 1) wrong |= 1 << 7;
    // _exit keeps the child from running the parent's atexit handlers and test teardown. The bits
    // used, 0 to 3 and 7, fit in the 8-bit exit status.
    _exit(wrong);
  }
  // Mask and handlers are restored before any assertion, so a failing ASSERT cannot leave them
  // changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) sigaction(cases[i].sig, &saved[i], nullptr);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const int wrong = WEXITSTATUS(status);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(strsignal(cases[i].sig));
    EXPECT_EQ(wrong & (1 << i), 0);
  }
  EXPECT_EQ(wrong & (1 << 7), 0) << "a signal stayed blocked";
}

}  // namespace
}  // namespace tarn_core::process
