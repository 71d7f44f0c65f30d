#include "setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "log_capture.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"

namespace {

using namespace std::chrono_literals;
using tarn_lib::PageWatchdogActions;

// Only the exact label "main" with a Finished event sets the flag; the comparison is
// case-sensitive, so "Main" is ignored.
TEST(PageLoadHook, OnlyAFinishedLoadOfMainCounts) {
  struct Case {
    const char* label;
    tarn_shell::PageLoad event;
    bool loaded;
  } cases[] = {
      {"main", tarn_shell::PageLoad::Finished, true},
      {"main", tarn_shell::PageLoad::Started, false},
      {"other", tarn_shell::PageLoad::Finished, false},
      {"Main", tarn_shell::PageLoad::Finished, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.event == tarn_shell::PageLoad::Finished ? " finished" : " started"));
    std::atomic<bool> loaded{false};
    tarn_lib::on_page_load(c.label, c.event, loaded);
    EXPECT_EQ(loaded.load(), c.loaded);
  }
  // Never cleared by a later load that only started.
  std::atomic<bool> loaded{false};
  tarn_lib::on_page_load("main", tarn_shell::PageLoad::Finished, loaded);
  tarn_lib::on_page_load("main", tarn_shell::PageLoad::Started, loaded);
  EXPECT_TRUE(loaded.load());
}

// The counters are atomic because the watchdog runs on another thread or task while the test reads
// them.
struct Seen {
  std::atomic<int> exits{0};
  std::atomic<int> relaunches{0};
  std::atomic<int> boxes{0};
};

// The lambdas hold `seen` by reference, so it must outlive the watchdog run. A failing relaunch
// returns the error text "no such program", which reappears in the expected log line.
PageWatchdogActions actions(Seen& seen, bool relaunch_fails) {
  PageWatchdogActions a;
  a.exit = [&seen] { ++seen.exits; };
  a.relaunch = [&seen, relaunch_fails]() -> tarn_core::Result<void> {
    ++seen.relaunches;
    if (relaunch_fails) return tarn_core::Error("no such program");
    return tarn_core::ok();
  };
  a.failed_box = [&seen] { ++seen.boxes; };
  return a;
}

// `relaunched` tells the watchdog whether it is the fresh copy. A first copy whose page does not
// load relaunches once and exits, with an extra ERROR line if the relaunch fails. A relaunched
// copy never relaunches again: it shows the failure box and exits.
TEST(PageWatchdog, HandsOverOnceOrEndsWithTheMessage) {
  enum class Load { ByTheLimit, AfterTheLimit, Never };
  struct Case {
    const char* name;
    bool relaunched;
    bool relaunch_fails;
    Load load;
    int relaunches, boxes, exits;
    std::vector<std::string> lines;
  } cases[] = {
      {"loaded in time", false, false, Load::ByTheLimit, 0, 0, 0, {}},
      {"loaded in time, relaunched", true, false, Load::ByTheLimit, 0, 0, 0, {}},
      {"never loaded", false, false, Load::Never, 1, 0, 1,
       {"ERROR tarn_lib: The window did not load its page within 0.4s; a fresh Tarn takes over\n"}},
      {"loaded too late", false, false, Load::AfterTheLimit, 1, 0, 1,
       {"ERROR tarn_lib: The window did not load its page within 0.4s; a fresh Tarn takes over\n"}},
      {"the fresh copy does not start", false, true, Load::Never, 1, 0, 1,
       {"ERROR tarn_lib: The window did not load its page within 0.4s; a fresh Tarn takes over\n",
        "ERROR tarn_lib: Could not start a fresh Tarn: no such program\n"}},
      {"relaunched, never loaded", true, false, Load::Never, 0, 1, 1,
       {"ERROR tarn_lib: The window did not load its page again; Tarn ends\n"}},
  };
  // One runtime serves every case; each case spawns its own watchdog task on it.
  auto runtime = tarn_core::rt::Runtime::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    Seen seen;
    std::atomic<bool> loaded{false};
    std::vector<std::chrono::milliseconds> waited;
    PageWatchdogActions a = actions(seen, c.relaunch_fails);
    // The limit passes at once; a page that loads in time has loaded by then.
    a.wait = [&](std::chrono::milliseconds limit, const tarn_core::rt::CancellationToken&) {
      waited.push_back(limit);
      if (c.load == Load::ByTheLimit) loaded = true;
      return true;
    };
    // A load that comes after the limit arrives while the watchdog acts on it.
    auto relaunch = a.relaunch;
    a.relaunch = [&, relaunch] {
      if (c.load == Load::AfterTheLimit) loaded = true;
      return relaunch();
    };
    // `join` must report that the task ran to its end; every case expects exactly one wait of 400
    // ms.
    auto dog = runtime->spawn([&](const tarn_core::rt::CancellationToken& token) {
      tarn_lib::page_watchdog(c.relaunched, 400ms, a, token, loaded);
    });
    ASSERT_TRUE(dog.join());
    EXPECT_EQ(waited, std::vector<std::chrono::milliseconds>{400ms});
    EXPECT_EQ(seen.relaunches.load(), c.relaunches);
    EXPECT_EQ(seen.boxes.load(), c.boxes);
    EXPECT_EQ(seen.exits.load(), c.exits);
    const std::string text = log.text();
    // `at` moves forward after each match, so the expected lines must appear in this order.
    // Counting newlines afterwards rejects any extra line: "the fresh copy does not start" must
    // log exactly 2.
    size_t at = 0;
    for (const auto& line : c.lines) {
      at = text.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "in\n" << text;
    }
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, c.lines.size()) << text;
  }
}

// A quit that began before the limit: the watchdog ends quietly and starts no fresh copy.
TEST(PageWatchdog, AQuitInProgressEndsIt) {
  tarn_test::LogCapture log;
  Seen seen;
  std::atomic<bool> loaded{false};
  tarn_core::rt::CancellationToken quit;
  // The promise is fulfilled when the wait begins, so the cancel lands while the watchdog is
  // inside its wait rather than before it starts.
  std::promise<void> waiting;
  PageWatchdogActions a = actions(seen, false);
  // The real wait, told when it begins; only the quit can end an hour.
  a.wait = [&](std::chrono::milliseconds, const tarn_core::rt::CancellationToken& token) {
    waiting.set_value();
    // Only the token can end a one-hour wait, so the test hangs if page_watchdog does not pass the
    // quit token through to its wait.
    return tarn_lib::wait_limit(std::chrono::hours(1), token);
  };
  std::thread dog([&] { tarn_lib::page_watchdog(false, 2s, a, quit, loaded); });
  waiting.get_future().wait();
  quit.cancel();
  dog.join();
  // No exit, relaunch or box was counted, and nothing was logged.
  EXPECT_EQ(seen.relaunches.load() + seen.exits.load() + seen.boxes.load(), 0);
  EXPECT_EQ(log.text(), "");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A headless shell whose window "main" starts hidden, as the configuration makes it.
std::shared_ptr<tarn_shell::Shell> headless_shell(const std::filesystem::path& home) {
  // Port 0 lets the system choose a free port. The assets are the shell's fixture set rather than
  // the built page.
  auto ctx = tarn_lib::generate_context(home);
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(home / "runtime");
  auto shell = b.build(std::move(ctx));
  EXPECT_TRUE(shell) << shell.error().full();
  // On failure the EXPECT records the error and a null pointer comes back; callers stop with
  // ASSERT_TRUE.
  return shell ? *shell : nullptr;
}

// Only the command names are kept, in the order the shell recorded them, so a case can compare the
// whole sequence.
std::vector<std::string> window_calls(const tarn_shell::Shell& shell) {
  std::vector<std::string> calls;
  for (const auto& c : shell.recorded_calls()) calls.push_back(c.command);
  return calls;
}

// A page that shows the window in time leaves the watchdog silent; one that never does gets one
// WARN line, then the window is shown and focused.
TEST(WindowWatchdog, ActsOnlyOnAWindowThePageLeftHidden) {
  tarn_test::RuntimeGuard runtime;
  struct Case {
    const char* name;
    bool page_shows;
    std::vector<std::string> calls;
    std::string log;
  } cases[] = {
      {"shown by the page", true, {"plugin:window|show"}, ""},
      {"never shown", false, {"plugin:window|show", "plugin:window|set_focus"},
       " WARN tarn_lib: The UI did not show the window within 0.3s; showing it\n"},
  };
  for (const Case& c : cases) {
    tarn_test::TempDir temp;
    auto shell = headless_shell(temp.path() / "home");
    ASSERT_TRUE(shell);
    tarn_test::LogCapture log;
    // value_or(true) makes an unknown visibility fail the check, just as a visible window would.
    ASSERT_EQ(shell->window("main")->is_visible().value_or(true), false) << c.name;
    tarn_core::rt::CancellationToken token;
    // The limit passes at once; a page that shows the window has done so by then.
    std::vector<std::chrono::milliseconds> waited;
    // When the page shows the window, show() runs inside the wait. The window is therefore visible
    // by the time the watchdog looks, and the record starts with that show.
    const auto wait = [&](std::chrono::milliseconds limit, const tarn_core::rt::CancellationToken&) {
      waited.push_back(limit);
      if (c.page_shows) {
        EXPECT_TRUE(shell->window("main")->show()) << c.name;
      }
      return true;
    };
    // The call runs on this thread and returns once it has acted, so the checks below see its
    // final effect.
    tarn_lib::window_watchdog(shell, 300ms, token, wait);
    EXPECT_EQ(waited, std::vector<std::chrono::milliseconds>{300ms}) << c.name;
    // A page that shows the window leaves only its own show in the record. A window left hidden
    // gets a show and then set_focus from the watchdog.
    EXPECT_EQ(window_calls(*shell), c.calls) << c.name;
    EXPECT_EQ(shell->window("main")->is_visible().value_or(false), true) << c.name;
    const std::string text = log.text();
    if (c.log.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find(c.log), std::string::npos) << c.name << "\n" << text;
      // Exactly one line was logged: the WARN line and nothing else.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << "\n" << text;
    }
  }
}

}  // namespace
