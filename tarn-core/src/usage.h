// The usage service: counts how often three tools were used and failed, keeps the counts in
// usage.json, and sends them once a day while the person allows it.
//
// Locks: record_mutex_ (the record), active_mutex_ (the ids seen working), inventory_mutex_,
// tasks_mutex_. No two of them are held together, and none across a file write, a request or a wait.
// save_mutex_ orders whole saves and takes record_mutex_ inside it; record_mutex_ may be held while
// the settings store is read, never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/usage/report.h"
#include "tarn_core/usage/stored.h"

namespace tarn_core::settings {
class Settings;
}

namespace tarn_core::usage {

// The vendor's API endpoint: the build's setting TARN_USAGE_BASE (tarn-core/CMakeLists.txt).
std::string_view build_default_base();

struct UsageOptions {
  // Where TARN_RS_USAGE_URL is read; the process environment when empty.
  EnvLookup env;
  std::string default_base = std::string(build_default_base());
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
  // The report task's first check comes this long after start, then one after each pause.
  std::chrono::milliseconds first_wait = std::chrono::seconds(120);
  std::chrono::milliseconds every_wait = std::chrono::seconds(3600);
  // The current UTC time; the system clock when empty.
  std::function<Timestamp()> clock;
};

// The graphics devices as a snapshot of the GPU inventory lists them; it may wait for a reading.
using DeviceSource = std::function<std::vector<ReportDevice>(const rt::CancellationToken&)>;

class Usage : public std::enable_shared_from_this<Usage> {
 public:
  using Clock = std::function<Timestamp()>;
  using Options = UsageOptions;

  // Loads usage.json (anything unreadable gives a fresh record), cleans it and writes it back.
  // Never fails.
  static std::shared_ptr<Usage> create(const Paths& paths, std::shared_ptr<settings::Settings> settings) {
    return create(paths, std::move(settings), Options{});
  }
  static std::shared_ptr<Usage> create(const Paths& paths, std::shared_ptr<settings::Settings> settings,
                                       Options options);

  Usage(std::filesystem::path file, std::shared_ptr<settings::Settings> settings, Options options,
        std::optional<std::string> ping, Stored stored);
  ~Usage();
  Usage(const Usage&) = delete;
  Usage& operator=(const Usage&) = delete;

  // Stores the GPU inventory's device source (replacing an earlier one); the first call also spawns
  // the listener and, with a ping address, the report task. Needs the process's task runtime for those.
  void start(DeviceSource devices);
  // Aborts the listener and the report task.
  void stop();
  // The parent of the running listener's and report task's tokens; stop cancels it.
  rt::CancellationToken stop_token() const;

  // Adds to a tool's count while SHARE_USAGE is on, within the caps, and saves.
  void record(Tool tool, uint32_t uses, uint32_t failed);
  // Stores SHARE_USAGE; turning it off also drops the waiting counts and the ids seen working.
  Result<void> set_enabled(bool on);
  // A new install id, no counts, no report sent, no ids seen working; saved.
  void reset();
  // Writes the record whole; a failure is only logged.
  void save();

  // One message of the event bus: clip lists on "video", run messages on "train".
  void on_event(std::string_view topic, const nlohmann::ordered_json& payload);
  // Counts an item's first sight in a working status, and its failure after one.
  void track_status(const nlohmann::ordered_json& item, Tool tool);

  // Whether a report is due at `now`: none sent yet, the clock went back, or a day has passed.
  bool is_due(Timestamp now) const;
  // The report as it would go now; waits for the GPU snapshot when an inventory is set.
  UsageReport next_report(const rt::CancellationToken& token = rt::CancellationToken::none());
  UsageOverview overview(const rt::CancellationToken& token = rt::CancellationToken::none());
  // One attempt of the report task: sends when the address and both settings allow it, then takes
  // what the server took (or refused for good) off the counts.
  void attempt(const rt::CancellationToken& token);

  const std::optional<std::string>& ping() const { return ping_; }
  Stored stored() const;
  // Whether the clip or run `id` is held as seen working.
  bool tracking(const std::string& id) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  Timestamp now() const;
  void take_off(const UsageReport& sent);

  const std::filesystem::path file_;
  const std::shared_ptr<settings::Settings> settings_;
  const Options options_;
  const std::optional<std::string> ping_;
  const ReportClient client_;

  std::mutex save_mutex_;
  mutable std::mutex record_mutex_;
  Stored stored_;
  mutable std::mutex active_mutex_;
  std::set<std::string> active_;
  std::mutex inventory_mutex_;
  DeviceSource devices_;
  mutable std::mutex tasks_mutex_;
  std::vector<rt::JoinHandle<void>> tasks_;
  rt::CancellationToken stop_;  // a fresh one for each set of tasks
};

}  // namespace tarn_core::usage
