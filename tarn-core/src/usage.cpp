/*
 * Counts how many video clips and training runs are started and how many fail, keeps those counts
 * with an install id in usage.json, and sends them as a report once a day has passed since the
 * last accepted one. start spawns a listener that turns "video" and "train" events into record
 * calls and, when a ping URL exists, a loop that calls attempt whenever is_due says so. record,
 * take_off, set_enabled and reset change stored_ under record_mutex_, and save then writes the
 * whole record. active_ keeps the job ids already counted, so each job counts once. A sent report
 * is subtracted rather than cleared, so uses recorded during the exchange survive.
 */
#include "tarn_core/usage.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_core/build_info.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/settings.h"
#include "tarn_core/text.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::usage {

namespace fs = std::filesystem;
using settings::Setting;

namespace {

constexpr const char* kTarget = "tarn_core::usage";
// Bound on remembered active ids; reaching it empties the set (see track_status).
constexpr size_t kMaxActiveIds = 512;
constexpr auto kReportEvery = std::chrono::hours(24);

// Statuses in which a job counts as started; compared after upper-casing, so "running" matches.
constexpr std::string_view kActiveStatuses[] = {"QUEUED",   "RUNNING",  "WAITING",  "LOADING",
                                                "FETCHING", "TRAINING", "EXPORTING"};

// Saturating add: 4294967290 + 10 gives the uint32 maximum instead of wrapping to 4.
uint32_t add_held(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(sum);
}

// Saturating subtract: 3 - 5 gives 0.
uint32_t sub_held(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Loading's rules: a broken file is a fresh record; an id that is no UUID is made anew.
struct Loaded {
  Stored stored;
  // The file already holds the record as a save would write it.
  bool written = false;
};

// A failed read or parse leaves a default Stored. written compares the file's bytes with what a
// save would produce, so a file changed by cleaning or by a new id counts as unwritten.
Loaded load(const fs::path& file) {
  Loaded out;
  auto bytes = fsutil::read_file(file);
  if (bytes.ok()) {
    if (auto parsed = parse_stored(*bytes)) out.stored = std::move(*parsed);
  }
  if (!is_uuid_text(out.stored.install)) out.stored.install = new_install_id();
  clean_counts(out.stored.counts);
  out.written = bytes.ok() && *bytes == stored_text(out.stored);
  return out;
}

// The pointer stays valid only as long as item does; it is null for a missing or non-string
// member.
const std::string* text_member(const nlohmann::ordered_json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Only a weak pointer is kept between events and it is locked once per message, so a destroyed
// Usage ends the loop on its next event. Lagged and Empty receives are skipped; Closed or
// Cancelled end the task.
void listen(const std::weak_ptr<Usage>& weak, const rt::CancellationToken& token) {
  // Subscribing here, not at start: what was published before the task first ran is not seen.
  auto rx = ui_events::subscribe();
  for (;;) {
    auto got = rx.recv(token);
    switch (got.kind) {
      case ui_events::Received::Kind::Message: {
        auto self = weak.lock();
        if (!self) return;
        self->on_event(got.event.name, *got.event.payload);
        break;
      }
      case ui_events::Received::Kind::Lagged:
      case ui_events::Received::Kind::Empty:
        break;
      case ui_events::Received::Kind::Closed:
      case ui_events::Received::Kind::Cancelled:
        return;
    }
  }
}

void report_loop(const std::weak_ptr<Usage>& weak, std::chrono::milliseconds first_wait,
                 std::chrono::milliseconds every_wait, const Usage::Clock& clock, const rt::CancellationToken& token) {
  if (!rt::sleep_for(first_wait, token)) return;
  for (;;) {
    {
      // The strong reference lasts only for is_due and attempt and is released before the pause.
      auto self = weak.lock();
      if (!self) return;
      if (self->is_due(clock())) self->attempt(token);
    }
    // The pause starts when the attempt has ended, so checks drift by the attempts' durations.
    if (!rt::sleep_for(every_wait, token)) return;
  }
}

}  // namespace

std::string_view build_default_base() { return TARN_USAGE_BASE; }

// The environment override counts only when it is valid UTF-8. When ping_url gives no URL, start
// runs no report loop.
std::shared_ptr<Usage> Usage::create(const Paths& paths, std::shared_ptr<settings::Settings> settings,
                                     Options options) {
  const EnvLookup env = options.env ? options.env : process_env();
  std::optional<std::string> raw = env("TARN_RS_USAGE_URL");
  // A value that is not valid text counts as unset.
  if (raw && lossy_utf8(*raw) != *raw) raw.reset();
  auto ping = ping_url(options.default_base, raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  if (!options.clock) {
    options.clock = [] { return time_text::now(); };
  }
  fs::path file = paths.data_dir() / "usage.json";
  Loaded loaded = load(file);
  auto usage = std::make_shared<Usage>(std::move(file), std::move(settings), std::move(options), std::move(ping),
                                       std::move(loaded.stored));
  // usage.json holds the cleaned record and the install id from the first start on. A file that
  // already holds it is left alone: rewriting it would flush it to disk again at every start.
  if (!loaded.written) usage->save();
  return usage;
}

Usage::Usage(fs::path file, std::shared_ptr<settings::Settings> settings, Options options,
             std::optional<std::string> ping, Stored stored)
    : file_(std::move(file)),
      settings_(std::move(settings)),
      options_(std::move(options)),
      ping_(std::move(ping)),
      client_(options_.connect_timeout, options_.request_timeout, "Tarn/" + build_info::BuildInfo::current().version),
      stored_(std::move(stored)) {}

Usage::~Usage() { stop(); }

Timestamp Usage::now() const { return options_.clock(); }

// The device source is replaced on every call, but the tasks start only once, so a second start
// only updates the devices. A fresh stop_ is made for each start, so a start after stop does not
// begin already cancelled.
void Usage::start(DeviceSource devices) {
  {
    std::lock_guard lk(inventory_mutex_);
    devices_ = std::move(devices);
  }
  std::lock_guard lk(tasks_mutex_);
  if (!tasks_.empty()) return;
  auto runtime = rt::current();
  if (!runtime) {
    TARN_WARN(kTarget, "Usage started outside the async runtime; clips and runs are not counted and no report goes");
    return;
  }
  std::weak_ptr<Usage> weak = weak_from_this();
  stop_ = rt::CancellationToken();
  tasks_.push_back(runtime->spawn(stop_, [weak](const rt::CancellationToken& token) { listen(weak, token); }));
  if (ping_) {
    tasks_.push_back(runtime->spawn(stop_, [weak, first = options_.first_wait, every = options_.every_wait,
                                     clock = options_.clock](const rt::CancellationToken& token) {
      report_loop(weak, first, every, clock, token);
    }));
  }
}

// Tasks are swapped out under the lock, then cancelled and aborted outside it; a second stop finds
// no tasks.
void Usage::stop() {
  std::vector<rt::JoinHandle<void>> tasks;
  rt::CancellationToken stop;
  {
    std::lock_guard lk(tasks_mutex_);
    tasks.swap(tasks_);
    stop = stop_;
  }
  stop.cancel();
  for (auto& t : tasks) t.abort();
}

rt::CancellationToken Usage::stop_token() const {
  std::lock_guard lk(tasks_mutex_);
  return stop_;
}

// Nothing is counted while sharing is off. uses saturates and is then capped at kMaxUses, and
// failed never exceeds uses. Each call saves the whole file.
void Usage::record(Tool tool, uint32_t uses, uint32_t failed) {
  if (!settings_->flag(Setting::ShareUsage)) return;
  {
    std::lock_guard lk(record_mutex_);
    Count& c = stored_.counts[std::string(tool_name(tool))];
    c.uses = std::min(add_held(c.uses, uses), kMaxUses);
    c.failed = std::min(add_held(c.failed, failed), c.uses);
  }
  save();
}

// Turning sharing on only stores the setting; turning it off also drops the counts and the tracked
// ids, while the install id and last_sent stay.
Result<void> Usage::set_enabled(bool on) {
  TARN_TRY(settings_->set(settings::key(Setting::ShareUsage), on ? "true" : "false"));
  if (on) return ok();
  {
    std::lock_guard lk(record_mutex_);
    stored_.counts.clear();
  }
  {
    std::lock_guard lk(active_mutex_);
    active_.clear();
  }
  save();
  return ok();
}

// The whole record, the install id included, is replaced by Stored::fresh and the tracked ids are
// forgotten; a report already in flight is matched by install id in take_off.
void Usage::reset() {
  Stored fresh = Stored::fresh();
  {
    std::lock_guard lk(record_mutex_);
    stored_ = std::move(fresh);
  }
  {
    std::lock_guard lk(active_mutex_);
    active_.clear();
  }
  save();
}

void Usage::save() {
  // Whole saves take turns, so an older text never lands after a newer one.
  std::lock_guard order(save_mutex_);
  std::string text;
  {
    std::lock_guard lk(record_mutex_);
    // The text is built under record_mutex_ but written outside it, so changes to stored_ do not
    // wait for the disk.
    text = stored_text(stored_);
  }
  // A missing or broken record is replaced by a fresh one at the next start, so the first write
  // has nothing to keep.
  auto written = fsutil::write_atomic(file_, text, fsutil::kSharedFileMode, fsutil::Flush::WhenReplacing);
  if (!written.ok()) TARN_WARN(kTarget, "Could not write the usage counts: {}", written.error().full());
}

// A "video" payload is an array of items, while a "train" payload carries one item under "run";
// other topics are ignored.
void Usage::on_event(std::string_view topic, const nlohmann::ordered_json& payload) {
  if (topic == "video") {
    if (!payload.is_array()) return;
    for (const auto& item : payload) track_status(item, Tool::VideoClip);
  } else if (topic == "train") {
    if (!payload.is_object()) return;
    auto run = payload.find("run");
    if (run != payload.end()) track_status(*run, Tool::TrainRun);
  }
}

// A job counts as a use the first time its id appears in an active status, and later active
// updates for it are ignored. When a tracked id turns inactive it is forgotten, and it counts as
// failed only for FAILED. An id never seen active counts nothing, so a job first seen already
// failed is not recorded.
void Usage::track_status(const nlohmann::ordered_json& item, Tool tool) {
  if (!item.is_object()) return;
  const std::string* id = text_member(item, "id");
  const std::string* status_text = text_member(item, "status");
  if (!id || !status_text) return;
  const std::string status = text::ascii_upper(*status_text);
  const bool active = std::find(std::begin(kActiveStatuses), std::end(kActiveStatuses), status) !=
                      std::end(kActiveStatuses);
  if (active) {
    {
      std::lock_guard lk(active_mutex_);
      if (active_.contains(*id)) return;
      // At kMaxActiveIds the set is emptied before the new id goes in.
      if (active_.size() >= kMaxActiveIds) active_.clear();
      active_.insert(*id);
    }
    record(tool, 1, 0);
    return;
  }
  {
    std::lock_guard lk(active_mutex_);
    if (active_.erase(*id) == 0) return;
  }
  if (status == "FAILED") record(tool, 0, 1);
}

// Due when nothing has been sent yet, when last_sent lies in the future, or when at least 24 hours
// have passed: 23 hours after a send it is not due, and at 24 it is.
bool Usage::is_due(Timestamp now) const {
  std::lock_guard lk(record_mutex_);
  if (!stored_.last_sent) return true;
  // The clock went back.
  if (*stored_.last_sent > now) return true;
  return now - *stored_.last_sent >= kReportEvery;
}

// The device snapshot, which may wait, runs before record_mutex_ is taken. The channel is "dev"
// only for a setting of exactly "dev".
UsageReport Usage::next_report(const rt::CancellationToken& token) {
  DeviceSource devices;
  {
    std::lock_guard lk(inventory_mutex_);
    devices = devices_;
  }
  UsageReport report;
  // The snapshot may wait for a fresh reading: no lock is held here.
  if (devices) report.gpu = report_gpu(devices(token));
  report.version = build_info::BuildInfo::current().version;
  std::lock_guard lk(record_mutex_);
  const auto channel = settings_->get(Setting::UpdateChannel);
  report.channel = channel && *channel == "dev" ? "dev" : "stable";
  report.install = stored_.install;
  report.tools = stored_.counts;
  return report;
}

// next is the report as it would be sent now; sends tells whether a ping URL exists at all.
UsageOverview Usage::overview(const rt::CancellationToken& token) {
  UsageOverview out;
  {
    std::lock_guard lk(record_mutex_);
    out.last_sent = stored_.last_sent;
  }
  out.enabled = settings_->flag(Setting::ShareUsage);
  out.sends = ping_.has_value();
  out.next = next_report(token);
  return out;
}

// Sends only with a ping URL, sharing on, and the notice shown. A 2xx answer takes the report off
// the counts; a 4xx other than 429 takes it off too, dropping what was refused. Any other status
// keeps the counts and last_sent, so is_due stays true and the next loop tick tries again.
void Usage::attempt(const rt::CancellationToken& token) {
  if (!ping_ || !settings_->flag(Setting::ShareUsage) || !settings_->flag(Setting::UsageNoticeShown)) return;
  const UsageReport report = next_report(token);
  // A cancel during the device snapshot sends nothing.
  if (token.is_cancelled()) return;
  auto answer = client_.post(*ping_, report_body(report), token);
  if (!answer.ok()) {
    // An attempt stopped halfway changes nothing and says nothing.
    if (answer.error().is("cancelled")) return;
    TARN_INFO(kTarget, "{}", Error(answer.error()).context("The usage report did not reach the server").full());
    return;
  }
  const long status = answer->status;
  if (status >= 200 && status <= 299) {
    take_off(report);
    TARN_INFO(kTarget, "Usage report sent");
  } else if (status >= 400 && status <= 499 && status != 429) {
    TARN_WARN(kTarget, "The server refused the usage report (HTTP {}: {}); it is dropped", status_text(status),
              lossy_utf8(answer->body));
    take_off(report);
  } else {
    TARN_INFO(kTarget, "The server did not take the usage report (HTTP {})", status_text(status));
  }
}

void Usage::take_off(const UsageReport& sent) {
  {
    std::lock_guard lk(record_mutex_);
    // An erase during the exchange gave the record a new id: leave the fresh record alone.
    if (stored_.install == sent.install) {
      // Example: 5 uses reported and 7 stored now leaves 2. When the reported uses reach the count
      // stored before the subtraction, the tool's entry is removed.
      for (const auto& [tool, reported] : sent.tools) {
        auto it = stored_.counts.find(tool);
        if (it == stored_.counts.end()) continue;
        Count& c = it->second;
        const uint32_t before = c.uses;
        c.uses = sub_held(c.uses, reported.uses);
        c.failed = std::min(sub_held(c.failed, reported.failed), c.uses);
        if (reported.uses >= before) stored_.counts.erase(it);
      }
      stored_.last_sent = now();
    }
  }
  save();
}

Stored Usage::stored() const {
  std::lock_guard lk(record_mutex_);
  return stored_;
}

bool Usage::tracking(const std::string& id) const {
  std::lock_guard lk(active_mutex_);
  return active_.contains(id);
}

}  // namespace tarn_core::usage
