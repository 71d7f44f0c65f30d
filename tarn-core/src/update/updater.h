// The self-update service: the one build on offer, the check schedule, the status the page sees,
// the busy checks, the channel, and the installer download with its launch.
//
// Locks, never two at once and none across a wait, a network call, a busy check or a publish:
// state_mutex_, slot_mutex_, runtime_mutex_, and the read-write locks of the launcher and the quit
// hook.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/update.h"
#include "tarn_core/update/source.h"

namespace tarn_core::update::updater {

// Everything the page shows about updates, published whole on "update" after every change.
struct UpdateStatus {
  bool enabled = false;
  std::string current_version;
  std::string build_label;
  std::string channel;
  bool is_update_available = false;
  std::optional<source::Release> latest_version_info;
  bool checking = false;
  bool is_downloading = false;
  float download_progress = 0;
  std::optional<std::string> update_error;
  std::optional<std::string> last_check_error;
  std::optional<std::string> waiting_note;
  bool snoozed = false;
};
void to_json(nlohmann::ordered_json& out, const UpdateStatus& status);

// Starts the downloaded installer (by default install::launch).
using Launcher = std::function<Result<void>(const std::filesystem::path& installer)>;

struct UpdaterOptions {
  // The application's busy checks; null gives the updater an empty registry of its own.
  std::shared_ptr<BusyRegistry> busy;
  std::chrono::milliseconds first_check{90000};
  std::chrono::milliseconds check_every{60000};
  // The stable channel on the vendor's feed is checked at most this often.
  int64_t check_due_after_ms = 900000;
  ClientTimeouts client{std::chrono::seconds(15), std::chrono::seconds(60)};
  // Milliseconds since the Unix epoch; the system clock by default.
  std::function<int64_t()> now_ms;
  // The schedule's waits; false when the token fired first. rt::sleep_for by default.
  std::function<bool(std::chrono::milliseconds, const rt::CancellationToken&)> sleep;
  // Each download's token is a child of this one, so the application's shutdown stops it.
  rt::CancellationToken shutdown = rt::CancellationToken::none();
  // Where checks and downloads are spawned when the caller runs on no runtime; by default the
  // runtime the updater is built on, if any, until spawn_schedule stores its own.
  std::shared_ptr<rt::Runtime> runtime;
  // Checks the downloaded file; source::verify_download by default.
  std::function<Result<void>(const std::filesystem::path&, const source::Release&)> verify;
  // Without a quit hook, a started installer ends the process this long after, with no shutdown.
  std::chrono::milliseconds exit_delay{1000};
  std::function<void(int code)> exit_process;
};

enum class Downloaded { Complete, Stopped };

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(std::shared_ptr<source::UpdateSource> source,
                                         std::filesystem::path staging, UpdaterOptions options = {});

  // Appends a busy check at the end of the registry.
  void register_check(std::string name, std::shared_ptr<BusyCheck> check);
  // The application's quit callback, called once an installer runs; replaces an earlier one.
  void set_quit(std::function<void()> quit);
  void set_launcher(Launcher launcher);

  // Starts the schedule on the current runtime and gives its handle; none without a runtime.
  std::optional<rt::JoinHandle<void>> spawn_schedule();
  // The schedule's body: wait, check when due, wait again, until the token fires.
  void run_schedule(const rt::CancellationToken& token);
  bool is_check_due() const;

  // One check in the background, when the source has a feed.
  void check_now();
  // One check, to its end.
  void check(const rt::CancellationToken& token = rt::CancellationToken::none());

  // Begins the download of the offer; the handle of the install task when one was started.
  std::optional<rt::JoinHandle<void>> start(bool dev_take);
  void cancel();
  void snooze();
  Result<void> set_channel(std::string_view text);

  UpdateStatus status() const;
  void publish() const;

  std::vector<std::string> busy_reasons() const { return busy_->busy_reasons(); }
  std::optional<std::string> first_busy_reason() const { return busy_->first_busy_reason(); }

  // For the install task: the dev channel's waiting note, or a failure, each published.
  void set_waiting(std::string note);
  void fail(const Error& error);

  // The install task of one start.
  void install(uint64_t generation, source::Release release, bool dev_take, rt::CancellationToken token);
  void run_installer(const std::filesystem::path& installer);

  const std::filesystem::path& staging() const { return staging_; }
  const source::UpdateSource& source() const { return *source_; }
  int64_t last_check_ms() const { return last_check_ms_.load(); }

  Updater(std::shared_ptr<source::UpdateSource> source, std::filesystem::path staging, UpdaterOptions options);

 private:
  friend Result<Downloaded> download_file(Updater& updater, std::string_view url,
                                          const std::filesystem::path& dest, const rt::CancellationToken& token,
                                          uint64_t generation, float& last_published, uint64_t size_limit);

  struct State {
    std::optional<source::Release> offer;
    std::optional<std::string> update_error;
    std::optional<std::string> last_check_error;
    std::optional<std::string> waiting_note;
    float download_progress = 0;
    bool update_available = false;
    bool downloading = false;
    bool snoozed = false;
  };
  struct Slot {
    rt::CancellationToken token;
    uint64_t generation = 0;
  };

  std::shared_ptr<rt::Runtime> runtime_for_spawn() const;
  bool is_current(uint64_t generation) const;
  void report_progress(uint64_t generation, uint64_t done, uint64_t total, float& last_published);
  // The cancelled or stopped end of a current task: no file, not downloading, progress 0.
  void end_stopped(const std::filesystem::path& dest);

  std::shared_ptr<source::UpdateSource> source_;
  std::filesystem::path staging_;
  UpdaterOptions options_;
  HttpClient client_;
  std::shared_ptr<BusyRegistry> busy_;

  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<int64_t> last_check_ms_{0};
  std::atomic<unsigned> checking_{0};

  mutable std::mutex slot_mutex_;
  std::optional<Slot> slot_;
  std::atomic<uint64_t> generation_{0};

  mutable std::shared_mutex launcher_mutex_;
  std::shared_ptr<const Launcher> launcher_;
  mutable std::shared_mutex quit_mutex_;
  std::shared_ptr<const std::function<void()>> quit_;
  mutable std::mutex runtime_mutex_;
  std::shared_ptr<rt::Runtime> runtime_;
};

// The installer's file name: the last component of `file` ("/" and "\" both separate);
// "tarn-update.exe" when that names no file.
std::string installer_name(std::string_view file);

// Fetches `url` (http, https or file) into `dest`, reporting progress while the task is current.
// More than `size_limit` bytes fail with the size text, so a server that lies cannot fill the disk.
Result<Downloaded> download_file(Updater& updater, std::string_view url, const std::filesystem::path& dest,
                                 const rt::CancellationToken& token, uint64_t generation, float& last_published,
                                 uint64_t size_limit);

}  // namespace tarn_core::update::updater
