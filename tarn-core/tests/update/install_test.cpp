// The installer's launch: the Windows script as text, the Linux script run for real by /bin/sh on
// hostile paths, its wait for Tarn to end, and the two start attempts.
#include "tarn_core/update/install.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "update/feed_support.h"

namespace {

namespace fs = std::filesystem;
namespace install = tarn_core::update::install;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script polls the task list for PID 4242, at most 30 times with a ping pause between checks,
// then runs the installer silently. Every % in the path is doubled, because batch reads a single %
// as a variable reference.
TEST(UpdateScript, WindowsScriptText) {
  const fs::path installer = "C:\\Users\\Ann 50%\\AppData\\Local\\Tarn-rs\\tmp\\update\\tarn-setup-0.6.0.exe";
  const std::string head =
      "@echo off\r\n"
      "rem Tarn updating itself (tarn_core::update::install): wait for the app to exit,\r\n"
      "rem install silently, start the new build.\r\n"
      "set /a tries=0\r\n"
      ":wait\r\n"
      "tasklist /FI \"PID eq 4242\" /NH 2>nul | find \" 4242 \" >nul || goto install\r\n"
      "set /a tries+=1\r\n"
      "if %tries% geq 30 goto install\r\n"
      "ping -n 3 127.0.0.1 >nul\r\n"
      "goto wait\r\n"
      ":install\r\n"
      "\"C:\\Users\\Ann 50%%\\AppData\\Local\\Tarn-rs\\tmp\\update\\tarn-setup-0.6.0.exe\" /S /UPDATE\r\n";
  const std::string tail =
      "del \"C:\\Users\\Ann 50%%\\AppData\\Local\\Tarn-rs\\tmp\\update\\tarn-setup-0.6.0.exe\" >nul 2>&1\r\n";
  // With no installed build the script ends by deleting the installer. With one, a pause and a
  // start of that build come between the install and the delete.
  EXPECT_EQ(install::script(installer, std::nullopt, 4242), head + tail);
  EXPECT_EQ(install::script(installer, fs::path("C:\\Program Files\\Tarn\\Tarn.exe"), 4242),
            head +
                "ping -n 3 127.0.0.1 >nul\r\n"
                "start \"\" \"C:\\Program Files\\Tarn\\Tarn.exe\"\r\n" +
                tail);
}

// An installed copy means an existing file named Tarn.exe, in any letter case, beside a regular
// file named uninstall.exe. A folder of that name or a missing executable does not count.
TEST(UpdateScript, InstalledCopies) {
  tarn_test::TempDir t;
  auto make = [&](const std::string& dir, const std::vector<std::string>& files) {
    for (const auto& f : files) tarn_test::write_file(t / dir / f, "x");
    return t / dir;
  };
  struct Case {
    const char* name;
    fs::path exe;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"Tarn.exe beside uninstall.exe", make("a", {"Tarn.exe", "uninstall.exe"}) / "Tarn.exe", true},
      {"the name in capitals", make("b", {"TARN.EXE", "uninstall.exe"}) / "TARN.EXE", true},
      {"no uninstaller", make("c", {"Tarn.exe"}) / "Tarn.exe", false},
      {"the build named tarn", make("d", {"tarn", "uninstall.exe"}) / "tarn", false},
      {"an uninstaller that is a folder", make("e", {"Tarn.exe", "uninstall.exe/x"}) / "Tarn.exe", false},
      {"a missing executable", make("f", {"uninstall.exe"}) / "Tarn.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install::installed_exe_at(c.exe).has_value(), c.installed);
  }
}

// launch writes tarn-update.sh beside the installer and starts /bin/sh on it. It tries a second
// flag value when the first start fails, and after two failures its error quotes the second
// attempt.
TEST(UpdateScript, StartAttempts) {
  struct Case {
    const char* name;
    int failures;  // how many attempts fail, in order
    std::vector<uint32_t> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the first start", 0, {0x09000200}, ""},
      {"inside a job that forbids breakaway", 1, {0x09000200, 0x08000200}, ""},
      {"neither start", 2, {0x09000200, 0x08000200}, "could not start the update script: start 2 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir t;
    tarn_test::write_file(t / "tarn-setup.exe", "x");
    std::vector<uint32_t> flags;
    std::vector<std::string> commands;
    install::LaunchOptions options;
    options.installed_exe = [] { return std::nullopt; };
    options.pid = 77;
    // Records each attempt's flags and its program with the first argument, and fails attempt n
    // while n is at most the case's failures.
    options.starter = [&](const tarn_core::process::DetachedCommand& cmd, uint32_t f) -> tarn_core::Result<void> {
      flags.push_back(f);
      commands.push_back(cmd.program.string() + " " + cmd.args.at(0));
      if (static_cast<int>(flags.size()) <= c.failures) return tarn_core::Error("start " + std::to_string(flags.size()) + " refused");
      return tarn_core::ok();
    };
    auto r = install::launch(t / "tarn-setup.exe", options);
    EXPECT_EQ(r.ok() ? "" : r.error().full(), c.error);
    EXPECT_EQ(flags, c.flags);
    for (const auto& cmd : commands) EXPECT_EQ(cmd, "/bin/sh " + (t / "tarn-update.sh").string());
    // The written script must equal posix_script with the values launch uses when none are set: 30
    // checks 2000 ms apart, for PID 77 and no installed build. It must match in every case,
    // including the failing ones.
    EXPECT_EQ(tarn_test::read_file(t / "tarn-update.sh"),
              install::posix_script(t / "tarn-setup.exe", std::nullopt, 77, 30, 2000ms));
    // Masked to the permission bits, the installer is left with owner read, write and execute, and
    // nothing for group or others.
    EXPECT_EQ(fs::status(t / "tarn-setup.exe").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A bare file name has no parent folder to hold the script, so launch refuses it, here with
  // default options.
  auto r = install::launch("tarn-setup.exe", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "the installer has no folder");
}

pid_t spawn_sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Kills and reaps the child, so the PID no longer names a running process when the script checks
// it.
void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Polls f every 20 ms until the limit passes, then tries once more, so a condition met right at
// the deadline is still seen.
template <class F>
bool eventually(F f, Clock::duration limit = 20s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The launch for real: /bin/sh runs the script from a folder whose name holds every character the
// quoting must survive, waits for "Tarn" (a process of the case's), runs the stand-in installer,
// starts the installed copy again when there is one, and deletes the installer.
TEST(UpdateScript, TheShellRunsTheScript) {
  // Gone is ended before launch, EndsLater is killed while the script waits, and NeverEnds
  // outlives all the checks. 400 checks 50 ms apart wait up to about 20 s for EndsLater. 3 checks
  // make NeverEnds's installer run after about 150 ms while the sleeper still lives.
  enum class Tarn { Gone, EndsLater, NeverEnds };
  struct Case {
    const char* name;
    Tarn tarn;
    bool installed;
    int checks;
  };
  const std::vector<Case> cases = {
      {"Tarn gone, not installed", Tarn::Gone, false, 30},
      {"Tarn gone, an installed copy", Tarn::Gone, true, 30},
      {"the installer waits until Tarn ends", Tarn::EndsLater, false, 400},
      {"Tarn never ends: installed after the last check", Tarn::NeverEnds, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir t;
    const fs::path folder = t / "it's a $HOME `x` 50% folder";
    const fs::path installer = folder / "tarn setup 'new'.exe";
    fs::create_directories(folder);
    fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes/installer.py", installer);
    const fs::path exe = folder / "Programs $x" / "Tarn.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes/recorder.py", exe);
    fs::permissions(exe, fs::perms::owner_all);

    pid_t tarn = -1;
    if (c.tarn == Tarn::Gone) {
      tarn = spawn_sleeper();
      end(tarn);
    } else {
      tarn = spawn_sleeper();
    }
    install::LaunchOptions options;
    options.installed_exe = [&]() -> std::optional<fs::path> {
      if (c.installed) return exe;
      return std::nullopt;
    };
    options.pid = static_cast<uint32_t>(tarn);
    options.wait_checks = c.checks;
    options.check_pause = 50ms;
    // The stand-ins learn where to write through the script's environment.
    options.starter = [&](const tarn_core::process::DetachedCommand& cmd, uint32_t) {
      tarn_core::process::DetachedCommand with_env = cmd;
      // Runs the command through /usr/bin/env, which sets both log variables and then runs the
      // script's own program with its original arguments appended.
      with_env.program = "/usr/bin/env";
      with_env.args = {"TARN_FAKE_INSTALLER_LOG=" + (t / "installer.log").string(),
                       "TARN_FAKE_RECORDER_LOG=" + (t / "recorder.log").string(), cmd.program.string()};
      with_env.args.insert(with_env.args.end(), cmd.args.begin(), cmd.args.end());
      return tarn_core::process::start_detached(with_env);
    };
    ASSERT_TRUE(install::launch(installer, options).ok());

    std::chrono::system_clock::time_point ended{};
    if (c.tarn == Tarn::EndsLater) {
      // Half a second after launch the script must still be waiting, so no installer log may exist
      // yet.
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(fs::exists(t / "installer.log")) << "the installer ran while Tarn still ran";
      end(tarn);
      ended = std::chrono::system_clock::now();
    }
    EXPECT_TRUE(eventually([&] { return !fs::exists(installer); })) << "the script deletes the installer";
    if (c.installed) {
      EXPECT_TRUE(eventually([&] { return fs::exists(t / "recorder.log"); }));
    }
    const auto runs = tarn_test::json_lines(t / "installer.log");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], nlohmann::ordered_json::array({"/S", "/UPDATE"}));
    if (c.tarn == Tarn::EndsLater) {
      // The installer's logged time must not precede the moment Tarn was ended, with 1 ms allowed
      // for rounding between the two clocks.
      EXPECT_GE(runs[0]["time"].get<double>(),
                std::chrono::duration<double>(ended.time_since_epoch()).count() - 0.001);
    }
    if (c.installed) {
      const auto starts = tarn_test::json_lines(t / "recorder.log");
      ASSERT_EQ(starts.size(), 1u);
      // The installed build is started exactly once and with no arguments.
      EXPECT_EQ(starts[0]["args"], nlohmann::ordered_json::array());
    } else {
      EXPECT_FALSE(fs::exists(t / "recorder.log"));
    }
    // The NeverEnds sleeper is still alive after the install, so it is ended and reaped here.
    if (c.tarn == Tarn::NeverEnds) end(tarn);
  }
}

}  // namespace
