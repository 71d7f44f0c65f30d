// What runs once the window loop is ready: the setup hook, the page-load hook, the hand-over from a
// later copy, and the two watchdogs that make sure the user ends up with a window or a clear message.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::app {
class App;
}

namespace tarn_lib {

inline constexpr std::chrono::milliseconds kWindowShowLimit{8000};
inline constexpr std::chrono::milliseconds kPageLoadLimit{30000};

struct WatchdogTimings {
  std::chrono::milliseconds window_show = kWindowShowLimit;
  std::chrono::milliseconds page_load = kPageLoadLimit;
};

inline constexpr const char* kWindowFailedCaption = "Tarn";
// The text names the system the build runs on.
#ifdef _WIN32
inline constexpr const char* kWindowFailedText =
    "Tarn could not open its window. Restart Windows, then open Tarn again.";
#else
inline constexpr const char* kWindowFailedText =
    "Tarn could not open its window. Restart the computer, then open Tarn again.";
#endif

// Set by the first finished load of the window "main"; never cleared.
extern std::atomic<bool> UI_PAGE_LOADED;

// The setup hook: runs once on the loop thread after the window "main" exists; never fails.
tarn_core::Result<void> setup(tarn_shell::Shell& shell, const std::shared_ptr<tarn_core::app::App>& app,
                              bool relaunched, const WatchdogTimings& timings = {});

// Every page-load event of every web view, named by its label; only a finished load of "main" counts.
void on_page_load(const std::string& label, tarn_shell::PageLoad event, std::atomic<bool>& loaded = UI_PAGE_LOADED);

// Another copy handed its start over: bring the window forward. Its arguments are not used.
void on_second_instance(tarn_shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Waits out a watchdog's limit; false when the token fired first.
using WatchdogWait = std::function<bool(std::chrono::milliseconds limit, const tarn_core::rt::CancellationToken& token)>;
bool wait_limit(std::chrono::milliseconds limit, const tarn_core::rt::CancellationToken& token);

// Shows and focuses the window when the page has not shown it within `limit`.
void window_watchdog(const std::weak_ptr<tarn_shell::Shell>& shell, std::chrono::milliseconds limit,
                     const tarn_core::rt::CancellationToken& token, const WatchdogWait& wait = wait_limit);

// The failure box: its text on standard error and in the log, and in window mode in the window's
// message box; returns when the user dismissed it.
void window_failed_box(tarn_shell::Shell* shell = nullptr);

// What the page-load watchdog acts with.
struct PageWatchdogActions {
  // Asks the window shell to exit with code 0.
  std::function<void()> exit;
  std::function<tarn_core::Result<void>()> relaunch;
  // Blocking; run on the blocking pool.
  std::function<void()> failed_box = [] { window_failed_box(); };
  WatchdogWait wait = wait_limit;
};

// When the page has not finished loading within `limit`: a first copy hands over to a fresh copy
// and exits; a relaunched copy shows the failure box and exits. Ends quietly when `token` fires.
void page_watchdog(bool relaunched, std::chrono::milliseconds limit, const PageWatchdogActions& actions,
                   const tarn_core::rt::CancellationToken& token,
                   const std::atomic<bool>& loaded = UI_PAGE_LOADED);

}  // namespace tarn_lib
