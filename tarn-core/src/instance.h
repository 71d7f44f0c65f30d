// Only one copy of Tarn runs for a home; a copy whose window fails may hand over to a fresh copy.
//
// The first copy holds an flock'ed lock file under the runtime folder for as long as it runs; its
// single-instance window is a Unix-domain socket beside it, opened once the window shell is up. A later
// copy finds that socket and hands its start over through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"

namespace tarn_core::instance {

// The process id after the first "--after", when it is an unsigned 32-bit decimal number.
std::optional<uint32_t> after_pid(const std::vector<std::string>& args);
// Whether any argument is exactly "--relaunched".
bool is_relaunched(const std::vector<std::string>& args);

constexpr std::chrono::milliseconds kAfterWait{20000};
// Waits until `pid` ends, at most `limit`; returns at once when it cannot be watched (already gone).
void wait_for_exit(uint32_t pid, std::chrono::steady_clock::duration limit = kAfterWait);

enum class StartOnce { First, WindowFound, NoWindow };

constexpr std::string_view kNoWindowWarning =
    "Another Tarn is starting but its window never came; this start ends";

struct StartOnceTimings {
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
};

// The start-once check. First: this copy now holds the lock until it ends. WindowFound: another copy
// runs and its window is open. NoWindow: another copy holds the lock but opened no window in time.
StartOnce wait_for_first(const std::filesystem::path& runtime_dir, const std::string& identifier,
                         const StartOnceTimings& timings = {});

// What a later copy hands over: its arguments and its working folder.
using SecondInstance = std::function<void(std::vector<std::string> args, std::string cwd)>;

// The first copy's single-instance window: accepts hand-overs from later copies of the same user and
// calls `on_second` for each, on a thread of its own. Closed when destroyed.
class SingleInstance {
 public:
  // Only the copy that holds the lock (wait_for_first answered First) may open it.
  static Result<std::unique_ptr<SingleInstance>> open(const std::filesystem::path& runtime_dir,
                                                     const std::string& identifier, SecondInstance on_second);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A later copy hands its start to the first copy's window.
Result<void> hand_over(const std::filesystem::path& runtime_dir, const std::string& identifier,
                       const std::vector<std::string>& args, const std::string& cwd);

// Starts a fresh copy of this executable with "--after <own pid> --relaunched", detached in a session
// of its own, outside the job, with its standard streams on /dev/null (its input only, with
// `keep_output`: a copy that prints its address must reach the same terminal); does not wait for it.
Result<void> relaunch(bool keep_output = false);

// The text on the standard error stream and in the log (the window shell may add a dialog).
void fatal_message(const std::string& caption, const std::string& text);

}  // namespace tarn_core::instance
