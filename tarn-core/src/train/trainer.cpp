// The trainer's runs, folder, state and shutdown. Lock order: `folder_mutex_`, then `state_mutex_`
// (and the settings' own locks under `folder_mutex_`); see trainer.h.
#include "tarn_core/train/trainer.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/settings.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"
#include "tarn_core/train/free_bytes.h"
#include "tarn_core/train/log_tail.h"
#include "tarn_core/train/record_json.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::train {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
using json = nlohmann::ordered_json;

namespace {

// Category name passed to TARN_INFO and TARN_WARN for this trainer's log lines.
constexpr std::string_view kLog = "tarn_core::train";
constexpr std::string_view kTopic = "train";
// Bytes per GiB (2^30), so a card reporting 12884901888 bytes shows as 12.0 in gpu_gb.
constexpr double kGiB = 1073741824.0;

// An absent text becomes JSON null rather than an empty string, so the page can tell "none" from
// "".
json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The later device wins a tie, so the comparison keeps going on equal sizes.
template <class Keep>
const gpu::GpuDevice* largest(const std::vector<gpu::GpuDevice>& devices, Keep keep) {
  // Starts empty so the first kept device is taken whatever its size, even 0 bytes; with no kept
  // device the result stays null.
  const gpu::GpuDevice* best = nullptr;
  for (const auto& d : devices) {
    if (keep(d) && (!best || d.total_bytes >= best->total_bytes)) best = &d;
  }
  return best;
}

fs::path without_trailing_separator(const fs::path& p) {
  // "C:/train/" has an empty filename but a relative path, so its parent "C:/train" is returned; a
  // bare root such as "/" has no relative path and is kept as it is.
  if (!p.has_filename() && p.has_relative_path()) return p.parent_path();
  return p;
}

}  // namespace

// Key names are the page's camelCase; `run` is null for a look that no run made.
json to_json(const looks::Look& l) {
  return json{{"slug", l.slug},         {"name", l.name}, {"base", l.base},
              {"strength", l.strength}, {"run", optional_text(l.run)}, {"createdAt", l.created_at}};
}

// `installing` is null when no setup is recorded, and `fits` is null when the card's memory is
// unknown.
json to_json(const LooksState& s) {
  json looks = json::array();
  for (const auto& l : s.looks) looks.push_back(to_json(l));
  return json{{"installed", s.installed},
              {"installing", s.installing ? setup::to_json(*s.installing) : json(nullptr)},
              {"setupBytes", s.setup_bytes},
              {"baseId", s.base_id},
              {"baseName", s.base_name},
              {"baseInstalled", s.base_installed},
              {"baseBytes", s.base_bytes},
              {"minVramGb", s.min_vram_gb},
              {"fits", s.fits ? json(*s.fits) : json(nullptr)},
              {"needsBytes", s.needs_bytes},
              {"stepSeconds", s.step_seconds},
              {"looks", std::move(looks)},
              {"looksFolder", s.looks_folder}};
}

json to_json(const TrainState& s) {
  return json{{"unsupported", optional_text(s.unsupported)},
              {"folder", s.folder},
              {"freeBytes", s.free_bytes ? json(*s.free_bytes) : json(nullptr)},
              {"gpuName", optional_text(s.gpu_name)},
              {"gpuGb", s.gpu_gb ? json(*s.gpu_gb) : json(nullptr)},
              {"working", optional_text(s.working)},
              {"looks", to_json(s.looks)}};
}

// Integrated NVIDIA devices count too; only the vendor text decides, compared ignoring ASCII case.
const gpu::GpuDevice* nvidia_gpu(const std::vector<gpu::GpuDevice>& devices) {
  return largest(devices, [](const gpu::GpuDevice& d) { return text::equal_ignoring_ascii_case(d.vendor, "nvidia"); });
}

CardChoice choose_card(const std::vector<gpu::GpuDevice>& devices) {
  CardChoice out;
  // Only discrete devices can be the fallback. It names the card in the refusal and fills gpu_name
  // when no NVIDIA device exists.
  const gpu::GpuDevice* fallback = largest(devices, [](const gpu::GpuDevice& d) { return !d.integrated; });
  const gpu::GpuDevice* nvidia = nvidia_gpu(devices);
  // `unsupported` is set only when no NVIDIA device is listed; an NVIDIA card of any size leaves
  // it empty.
  if (!nvidia) {
    out.unsupported = fallback ? "Training needs an NVIDIA graphics card; this computer has " + fallback->name + "."
                               : std::string("Training needs an NVIDIA graphics card, and none was found.");
  }
  // With no NVIDIA device the fallback is still reported, so the page can show what card the
  // computer has.
  const gpu::GpuDevice* chosen = nvidia ? nvidia : fallback;
  if (chosen) {
    out.gpu_name = chosen->name;
    // A device that reports 0 bytes leaves gpu_gb empty, so looks_state leaves `fits` null instead
    // of judging a 0 GB card.
    if (chosen->total_bytes != 0) out.gpu_gb = static_cast<double>(chosen->total_bytes) / kGiB;
  }
  return out;
}

// Since '.', '/' and '\\' are refused, ids like "..", "a/b" or "a.b" fail, and an accepted id is
// one plain component under runs.
bool well_formed_run_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// "C:x" (drive-relative) and "\x" (rooted, but with no drive) are both false; only the two shapes
// below count.
bool is_absolute_windows(std::string_view p) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // "C:\x": a drive with its root.
  if (p.size() >= 3 && letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
  // "\\server\share", "\\?\...", "\\.\...": UNC, verbatim and device prefixes.
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return without_trailing_separator(a) == without_trailing_separator(b);
}

fs::path run_json_path(const fs::path& d) { return d / "run.json"; }
fs::path run_inputs_path(const fs::path& d) { return d / "inputs.txt"; }
fs::path run_events_path(const fs::path& d) { return d / "events.jsonl"; }
fs::path run_log_path(const fs::path& d) { return d / "train.log"; }
fs::path run_dataset_path(const fs::path& d) { return d / "dataset.toml"; }
fs::path run_data_dir(const fs::path& d) { return d / "data"; }
fs::path run_cache_dir(const fs::path& d) { return d / "cache"; }
fs::path run_output_dir(const fs::path& d) { return d / "output"; }

// The only way to fill self_. A Trainer built directly has an empty self_, so its spawned run
// tasks find nothing to lock and never run.
std::shared_ptr<Trainer> Trainer::create(Paths home, std::shared_ptr<runtime::RuntimeManager> runtime,
                                         std::shared_ptr<settings::Settings> settings, TrainerOptions options) {
  auto trainer = std::make_shared<Trainer>(std::move(home), std::move(runtime), std::move(settings), std::move(options));
  trainer->self_ = trainer;
  return trainer;
}

Trainer::Trainer(Paths home, std::shared_ptr<runtime::RuntimeManager> runtime, std::shared_ptr<settings::Settings> settings,
                 TrainerOptions options)
    : home_(std::move(home)), runtime_(std::move(runtime)), settings_(std::move(settings)), options_(std::move(options)) {}

// An options hook replaces the clock when set; otherwise the current time is formatted as RFC
// 3339.
std::string Trainer::now_text() const {
  if (options_.now_text) return options_.now_text();
  return time_text::format_rfc3339(time_text::now());
}

// A setting that is empty or only whitespace falls back to <home>/train. It is read on every call,
// so a set_folder is seen at once.
fs::path Trainer::folder() const {
  if (auto stored = settings_->get("train.folder")) {
    const std::string_view trimmed = text::trim(*stored);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  return home_.root() / "train";
}

// The id is not checked here; delete_run and run_log check well_formed_run_id before calling it.
fs::path Trainer::run_dir(std::string_view id) const { return folder() / "runs" / std::string(id); }

// Returns a copy, so the caller keeps it after the lock is released.
std::optional<Run> Trainer::find_run(std::string_view id) const {
  std::lock_guard lk(state_mutex_);
  for (const auto& r : runs_) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

std::vector<Run> Trainer::runs() const {
  std::lock_guard lk(state_mutex_);
  return runs_;
}

// The folder is read before the lock; a reload happens only when it differs from the last loaded
// one, judged by same_folder.
void Trainer::load_runs() {
  const fs::path train = folder();
  {
    std::lock_guard lk(state_mutex_);
    if (loaded_folder_ && same_folder(*loaded_folder_, train)) return;
  }
  const fs::path runs_folder = train / "runs";
  std::vector<Run> list;
  std::error_code ec;
  // A missing or unreadable runs folder leaves `ec` set, the loop body never runs, and an empty
  // list replaces the old one.
  fs::directory_iterator it(runs_folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Run folders without a readable, parseable run.json are skipped without a message.
    auto text = fsutil::read_file(run_json_path(it->path()));
    if (!text) continue;
    if (auto run = parse_run(*text)) list.push_back(std::move(*run));
  }
  // A record still marked working here was left by a process that ended mid-run; it is marked
  // Stopped with the closing message and rewritten.
  for (auto& run : list) {
    if (!is_working(run.status)) continue;
    run.status = RunStatus::Stopped;
    run.error = std::string(kClosedWhileTraining);
    run.seconds_left.reset();
    save_run(runs_folder / run.id, run);
  }
  // Newest first by created_at compared with `>`; stable, so ties keep the directory's order.
  std::stable_sort(list.begin(), list.end(), [](const Run& a, const Run& b) { return a.created_at > b.created_at; });
  std::lock_guard lk(state_mutex_);
  runs_ = std::move(list);
  // Recording the folder makes the next call with the same folder return early.
  loaded_folder_ = train;
}

Result<void> Trainer::set_folder(const fs::path& dir) {
  {
    // Held to the setting's write: a start that read the old folder holds the slot by then and
    // is seen as busy, and one that comes later reads the new folder.
    std::lock_guard folder_lk(folder_mutex_);
    if (busy_reason()) return Error("Wait for the training or the setup to finish first.");
    // A relative path is refused before any directory is made.
    if (!dir.is_absolute()) return Error("Choose a whole folder path.");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errors::could_not_create(ec, dir);
    // TARN_TRY returns the setting's error; the directory already made stays.
    TARN_TRY(settings_->set("train.folder", display_path(dir)));
  }
  // Published after folder_mutex_ is released. "runs" asks the page to re-list, and load_runs
  // reloads because the folder now differs.
  emit_state();
  ui_events::publish(kTopic, json{{"kind", "runs"}});
  return ok();
}

Result<void> Trainer::delete_run(std::string_view id) {
  {
    std::lock_guard lk(state_mutex_);
    // Only the working run is refused; a finished run with the same id goes on to be deleted.
    if (working_ && working_->first == id) return Error("Stop the training first.");
  }
  // Checked before any disk work: the id becomes a folder name.
  if (!well_formed_run_id(id)) return Error("No such run.");
  const fs::path dir = run_dir(id);
  std::error_code ec;
  // symlink_status, so a link whose target is missing still counts as present; remove_all then
  // removes the link, not what it points to.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return errors::could_not_delete(ec, dir);
  }
  // The look's preview video is removed as well; its error is ignored, since `ec` is not checked
  // afterwards.
  fs::remove(home_.videos_dir() / "looks" / (std::string(id) + ".avi"), ec);
  {
    std::lock_guard lk(state_mutex_);
    // The run leaves the list even when it had no folder on disk.
    std::erase_if(runs_, [&](const Run& r) { return r.id == id; });
  }
  ui_events::publish(kTopic, json{{"removed", std::string(id)}});
  return ok();
}

std::string Trainer::run_log(std::string_view id) const {
  // A malformed id gets an empty log rather than a path built from it.
  if (!well_formed_run_id(id)) return {};
  return log_tail(run_log_path(run_dir(id)));
}

void Trainer::stop_run(std::string_view id) {
  std::lock_guard lk(state_mutex_);
  // Only cancels; run_task records the outcome once the body returns. Any other id is ignored.
  if (working_ && working_->first == id) working_->second.cancel();
}

std::optional<std::string> Trainer::busy_reason() const {
  std::lock_guard lk(state_mutex_);
  // A start holding the slot counts as its run already: the folder must not move under its file
  // work, nor Tarn close or update in the middle of it.
  if (working_ || starting_) return "a look is training";
  // A setup that ended with an error no longer counts as busy.
  if (setup_ && !setup_->error) return "the training tools are being set up";
  return std::nullopt;
}

std::optional<std::string> Trainer::working_id() const {
  std::lock_guard lk(state_mutex_);
  if (!working_) return std::nullopt;
  return working_->first;
}

TrainState Trainer::state(const rt::CancellationToken& token) {
  const auto snapshot = runtime_->gpus()->snapshot(token);
  const CardChoice card = choose_card(snapshot.devices);
  const fs::path train = folder();
  TrainState out;
  out.unsupported = card.unsupported;
  out.gpu_name = card.gpu_name;
  out.gpu_gb = card.gpu_gb;
  out.folder = display_path(train);
  // Measured on the blocking pool; free_bytes stays empty when this yields no value.
  if (auto measured = rt::run_on_blocking_pool([this, train] { return free_bytes_of(train); })) {
    out.free_bytes = *measured;
  }
  out.looks = looks_state(train, card.gpu_gb);
  out.working = working_id();
  return out;
}

LooksState Trainer::looks_state(const fs::path& train, std::optional<double> gpu_gb) {
  const auto& catalog = runtime_->parts().catalog;
  const runtime::CatalogModel* model = catalog ? catalog->find(kBaseModel) : nullptr;
  // Checked before state_mutex_ is taken, because it looks at files.
  const bool installed = setup::installed(train, options_.tools).has_value();
  LooksState out;
  // Held to the end, including the registry lookup and the looks folder listing below.
  std::lock_guard lk(state_mutex_);
  out.installed = installed;
  out.installing = setup_;
  out.setup_bytes = options_.tools.total_bytes();
  out.base_id = std::string(kBaseModel);
  out.base_name = model ? model->displayName : std::string(kBaseModel);
  if (model) {
    // The base model's size is the sum of all its artifacts; it stays 0 when the catalog lacks the
    // model.
    for (const auto& a : model->artifacts) out.base_bytes += a.bytes;
  }
  auto entry = runtime_->parts().registry->get(kBaseModel);
  // A registry entry counts as installed only when its task is "video".
  out.base_installed = entry && entry->task == "video";
  const fs::path looks_folder = runtime_->looks_folder();
  out.looks = runtime::add_on::sorted_entries(looks_folder);
  out.looks_folder = display_path(looks_folder);
  // 8.0 matches the default min_vram_gb; `fits` is left null without a known card size.
  if (gpu_gb) out.fits = runtime::fits_card(*gpu_gb, 8.0);
  return out;
}

std::optional<uint64_t> Trainer::free_bytes_of(const fs::path& path) const {
  return options_.free_bytes ? options_.free_bytes(path) : free_bytes(path);
}

// Refused with the holder's name. A working run missing from the list yields an empty name.
std::optional<std::string> Trainer::reserve_start(const std::string& name) {
  std::lock_guard lk(state_mutex_);
  if (working_) {
    const std::string& id = working_->first;
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.id == id; });
    return it != runs_.end() ? it->name : std::string();
  }
  if (starting_) return *starting_;
  // Claims the slot. The caller must later hand it to spawn(run, true) or give it back with
  // release_start.
  starting_ = name;
  return std::nullopt;
}

void Trainer::release_start() {
  std::lock_guard lk(state_mutex_);
  starting_.reset();
}

// Not reserved, so any start that holds the slot keeps it.
Result<Run> Trainer::spawn_run(Run run) { return spawn(std::move(run), false); }

Result<Run> Trainer::spawn(Run run, bool reserved) {
  // Checked first: a run listed as working with no task to end it would keep the trainer busy
  // until the next start.
  auto tasks = rt::current();
  if (!tasks) return Error("Training needs the app's async runtime.");
  // A child of the shutdown token, so stop() cancels this run along with every other.
  rt::CancellationToken token = shutdown_.child();
  {
    std::lock_guard lk(state_mutex_);
    // Inserting at the front keeps the list newest first without re-sorting.
    runs_.insert(runs_.begin(), run);
    working_.emplace(run.id, token);
    // Cleared under the same lock that sets working_, so busy_reason and reserve_start never see a
    // moment with neither.
    if (reserved) starting_.reset();
  }
  ui_events::publish(kTopic, json{{"run", to_json(run)}});
  emit_state();
  // The task holds only a weak pointer; if the trainer is gone by then, the task does nothing.
  tasks->spawn([weak = self_, id = run.id, token] {
    auto self = weak.lock();
    if (self) self->run_task(id, token);
  });
  return run;
}

void Trainer::run_task(const std::string& id, const rt::CancellationToken& token) {
  // Without a run_body every run ends Failed with this message.
  Result<void> outcome = options_.run_body ? options_.run_body(self_.lock(), id, token)
                                           : Result<void>(Error("This build cannot train looks."));
  {
    std::lock_guard lk(state_mutex_);
    // Freed before the record is updated, so a new start may begin while the final run.json is
    // still being written.
    working_.reset();
  }
  const std::string finished = now_text();
  if (outcome.ok()) {
    update_run(id, [&](Run& r) {
      r.status = RunStatus::Ready;
      r.seconds_left.reset();
      r.finished_at = finished;
    });
  } else if (token.is_cancelled()) {
    TARN_INFO(kLog, "Training run {} stopped: {}", id, outcome.error().full());
    const bool closing = shutdown_.is_cancelled();
    update_run(id, [&](Run& r) {
      r.status = RunStatus::Stopped;
      r.seconds_left.reset();
      // The closing message is kept only when the shutdown caused the stop; a stop_run leaves the
      // error empty.
      r.error = closing ? std::optional<std::string>(std::string(kClosedWhileTraining)) : std::nullopt;
      r.finished_at = finished;
    });
  } else {
    TARN_WARN(kLog, "Training run {} failed: {}", id, outcome.error().full());
    update_run(id, [&](Run& r) {
      r.status = RunStatus::Failed;
      r.seconds_left.reset();
      r.error = outcome.error().full();
      r.finished_at = finished;
    });
  }
  emit_state();
}

// `change` runs under state_mutex_, so it must not take that lock or publish.
void Trainer::update_run(std::string_view id, const std::function<void(Run&)>& change) {
  Run copy;
  RunStatus before{};
  {
    std::lock_guard lk(state_mutex_);
    auto it = std::find_if(runs_.begin(), runs_.end(), [&](const Run& r) { return r.id == id; });
    // An unknown id changes nothing and publishes nothing.
    if (it == runs_.end()) return;
    before = it->status;
    change(*it);
    copy = *it;
  }
  const fs::path dir = run_dir(id);
  bool save = true;
  // A status change always saves. The same status saves only when run.json is at least
  // save_interval old: with 2 s, a record written 0.5 s ago is skipped and one written 3 s ago is
  // saved. An unreadable time or one in the future also saves.
  if (copy.status == before) {
    std::error_code ec;
    const auto written = fs::last_write_time(run_json_path(dir), ec);
    const auto now = fs::file_time_type::clock::now();
    if (!ec && written <= now && now - written < options_.save_interval) save = false;
  }
  if (save) save_run(dir, copy);
  // Published on every call, saved or not, so the page sees progress faster than the disk record
  // changes.
  ui_events::publish(kTopic, json{{"run", to_json(copy)}});
}

void Trainer::set_stage(std::string_view id, looks::LookStage stage, RunStatus status, uint64_t fetch_total) {
  update_run(id, [&](Run& r) {
    r.status = status;
    // Each new stage restarts the fetch count from 0 toward fetch_total.
    r.fetch_done = 0;
    r.fetch_total = fetch_total;
    if (r.look) r.look->stage = stage;
  });
}

// Failures are only logged: the in-memory run stays as it is and callers get no error.
void Trainer::save_run(const fs::path& dir, const Run& run) const {
  std::error_code ec;
  fs::create_directories(dir, ec);
  Result<void> saved = ec ? Result<void>(errors::could_not_create(ec, dir))
                          : fsutil::write_atomic(run_json_path(dir), to_record_text(run));
  if (!saved.ok()) TARN_WARN(kLog, "Could not keep training run {}: {}", run.id, saved.error().full());
}

// Carries no state itself; the page asks for the state again.
void Trainer::emit_state() const { ui_events::publish(kTopic, json{{"kind", "state"}}); }

std::optional<setup::SetupProgress> Trainer::setup_progress() const {
  std::lock_guard lk(state_mutex_);
  return setup_;
}

void Trainer::set_setup_progress(std::optional<setup::SetupProgress> progress) {
  std::lock_guard lk(state_mutex_);
  setup_ = std::move(progress);
}

void Trainer::stop() {
  // Cancels the shutdown token, which every run's token is a child of.
  shutdown_.cancel();
  // Waits at most stop_polls × stop_poll (50 × 100 ms = 5 s by default), then returns whether or
  // not the slot cleared.
  for (int i = 0; i < options_.stop_polls; ++i) {
    {
      // A start that holds the slot still does file work and may hand over a run.
      std::lock_guard lk(state_mutex_);
      if (!working_ && !starting_) return;
    }
    if (options_.sleep) {
      options_.sleep(options_.stop_poll);
    } else {
      std::this_thread::sleep_for(options_.stop_poll);
    }
  }
}

}  // namespace tarn_core::train
