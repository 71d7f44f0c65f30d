// Model installs, the manager's own download queue and the start-up resume of interrupted downloads.
#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::manager";
constexpr auto kPublishEvery = std::chrono::milliseconds(250);
constexpr auto kProgressEventEvery = std::chrono::seconds(2);

// The family check comes first, so a "zell" model maps to Component::Zell even when its task is
// video or image. Any other task, chat included, falls to Llama.
Component component_for(const CatalogModel& m) {
  if (m.family == "zell") return Component::Zell;
  if (m.task == "video" || m.task == "image") return Component::Sd;
  return Component::Llama;
}

// What the model's page says when the computer lacks the program the model runs with.
std::string_view missing_engine_text(const CatalogModel& m) {
  // The order of checks matches component_for, so the text fits the component whose program was
  // found missing.
  if (m.family == "zell") return kZellWindowsOnly;
  if (m.task == "video") return kVideoEngineMissing;
  if (m.task == "image") return kPictureEngineMissing;
  return kChatEngineMissing;
}

// The fraction a download has reached; sizes on disk may pass the catalogue's, so it stops at 1.
double fraction_of(uint64_t done, uint64_t total) {
  // A total of zero gives 0 instead of a division by zero. For example, 3 GiB done of a 2 GiB
  // total gives 1.0.
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace

// ---- Installs

Result<bool> RuntimeManager::install_model(const std::string& id, ModelProgress progress,
                                           const rt::CancellationToken& token) {
  // An unknown id is an error. A cancelled wait for the install lock, or a false engine install,
  // returns false. Otherwise the registry's install result is passed through.
  const CatalogModel* model = parts_.catalog->find(id);
  if (!model) return Error(fmt::format("Unknown catalog model {}", id));

  // There is one FairMutex per model id, made on first use and kept in install_locks_. Two
  // installs of the same model therefore run one after the other, while different models go on
  // side by side. The map's mutex is held only to find or create the slot.
  std::shared_ptr<rt::FairMutex> install_lock;
  {
    std::lock_guard lk(install_locks_mutex_);
    auto& slot = install_locks_[id];
    if (!slot) slot = std::make_shared<rt::FairMutex>();
    install_lock = slot;
  }
  // If the token fires before the lock is held, false reports the install as cancelled rather than
  // failed.
  auto held = rt::lock(*install_lock, token);
  if (!held) return false;

  const Component component = component_for(*model);
  const Backend b = model->task == "chat" ? llama_backend(token) : backend(token);

  // The computer's own engine is looked for first: no model byte comes down for an engine that is not there.
  if (parts_.engines->lacks_program(component, b)) return program_missing_error(missing_engine_text(*model));

  uint64_t model_bytes = 0;
  for (const auto& a : model->artifacts) model_bytes += a.bytes;
  const uint64_t engine_bytes = TARN_TRY(download_bytes(*parts_.engines, component, b));
  // Progress runs over one combined total, with the engine first and the model files after it. For
  // example, a 300 MB engine and 4000 MB of artifacts give a total of 4300 MB: engine progress
  // covers 0 to 300 and file progress covers 300 to 4300.
  const uint64_t total = model_bytes + engine_bytes;

  if (engine_bytes > 0) {
    record_event("engine_installing", id, std::string(key(component)));
    InstallProgress engine_progress;
    if (progress) {
      // The engine's own total is ignored, and done is capped at engine_bytes so engine progress
      // never spills into the files' share.
      engine_progress = [&progress, engine_bytes, total](std::string_view, uint64_t done, uint64_t) {
        progress(std::min(done, engine_bytes), total);
      };
    }
    const bool installed = TARN_TRY(parts_.engines->install(component, b, engine_progress, token));
    // A false from the engine install stops here, before any model file is fetched.
    if (!installed) return false;
    record_event("engine_installed", std::nullopt,
                 fmt::format("{} {}", key(component), parts_.engines->manifest_version(component)));
  }

  downloader::ProgressCallback files_progress;
  if (progress) {
    // The files' done is shifted by engine_bytes. When no engine was needed, engine_bytes is 0 and
    // the files fill the whole bar.
    files_progress = [&progress, engine_bytes, total](uint64_t x, uint64_t) { progress(x + engine_bytes, total); };
  }
  return parts_.registry->install(id, files_progress, token);
}

// The event is recorded at once, and the fetch runs as a spawned task so the render that asked
// does not wait for it. The task captures the registry pointer and the id, not this.
void RuntimeManager::mark_add_on_fetching(const std::string& id) {
  record_event("add_on_fetching", id, std::string());
  auto task = [registry = parts_.registry, id] { fetch_add_on(registry, id); };
  if (auto runtime = rt::current()) {
    (void)runtime->spawn(std::move(task));
    return;
  }
  // Without a current runtime nothing is fetched; only this warning is logged.
  TARN_WARN(kTarget, "Could not fetch the add-on of {}: the app's async runtime is not running", id);
}

void RuntimeManager::fetch_add_on(const std::shared_ptr<ModelRegistry>& registry, const std::string& id) {
  auto fetched = registry->fetch_optional(id);
  // A failure is only logged; nothing is returned to the caller.
  if (!fetched.ok()) TARN_WARN(kTarget, "Could not fetch the add-on of {}: {}", id, fetched.error().full());
}

// ---- The manager's own queue

// What install_model reports to while one download task runs.
class RuntimeManager::DownloadReporter {
 public:
  DownloadReporter(std::string id, std::weak_ptr<RuntimeManager> manager)
      : id_(std::move(id)), manager_(std::move(manager)) {}

  void operator()(uint64_t done, uint64_t total) {
    // Once the manager has been destroyed, reports are dropped.
    if (auto self = manager_.lock()) self->download_progress(*this, done, total);
  }

 private:
  friend class RuntimeManager;
  const std::string id_;
  const std::weak_ptr<RuntimeManager> manager_;
  // m_ guards last_event_ alone, apart from downloads_mutex_. last_event_ is empty until the first
  // logged event, so the first report is always logged.
  std::mutex m_;
  std::optional<std::chrono::steady_clock::time_point> last_event_;
};

ModelProgress RuntimeManager::progress_reporter(const std::string& id) {
  // Each call makes a fresh reporter, so each download has its own event timer. The reporter lives
  // as long as any copy of the returned callback.
  auto reporter = std::make_shared<DownloadReporter>(id, weak_from_this());
  return [reporter](uint64_t done, uint64_t total) { (*reporter)(done, total); };
}

std::chrono::steady_clock::time_point RuntimeManager::monotonic_now() const {
  // A clock supplied in options_ replaces steady_clock for both throttles.
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

Result<bool> RuntimeManager::start_download(const std::string& id) {
  if (!parts_.catalog->find(id)) return Error(fmt::format("Unknown catalog model {}", id));
  // The lock fails when no shared_ptr owns the manager. The spawned task keeps self, so the
  // manager outlives the download.
  auto self = weak_from_this().lock();
  if (!self) return Error("The runtime is shutting down");
  {
    std::lock_guard lk(downloads_mutex_);
    // A model already in active_downloads_, whether queued or running, is not started twice, and
    // false says nothing new began. The 0.0 entry is placed before the spawn, so a second call
    // sees it.
    if (active_downloads_.contains(id)) return false;
    active_downloads_[id] = 0.0;
  }
  // The publish is forced so the page shows the new entry at 0% at once, despite the throttle.
  publish_downloads(true);
  auto runtime = rt::current();
  if (!runtime) {
    {
      std::lock_guard lk(downloads_mutex_);
      active_downloads_.erase(id);
    }
    // Published again so that the page does not keep the entry it was just shown.
    publish_downloads(true);
    return Error("Downloads need the app's async runtime");
  }
  (void)runtime->spawn([self, id, token = shutdown_token_.child(), permits = download_permits_]() mutable {
    download_task(std::move(self), std::move(id), std::move(token), std::move(permits));
  });
  return true;
}

void RuntimeManager::download_task(std::shared_ptr<RuntimeManager> self, std::string id, rt::CancellationToken token,
                                   std::shared_ptr<rt::Semaphore> permits) {
  // The wait for a permit does not watch the token: a cancelled install ends at its first check.
  permits->acquire(rt::CancellationToken::none());
  // This holds an error until install_model returns. A std::exception it throws becomes the error,
  // so in both cases the entry is removed and the permit released.
  Result<bool> outcome = Error("the install ended without a result");
  try {
    outcome = self->install_model(id, self->progress_reporter(id), token);
  } catch (const std::exception& e) {
    outcome = Error(e.what());
  }
  // There are three outcomes: an error records download_failed, true records model_downloaded, and
  // false records download_cancelled.
  if (!outcome.ok()) {
    self->record_event("download_failed", id, outcome.error().full());
  } else if (outcome.value()) {
    self->record_event("model_downloaded", id, std::nullopt);
  } else {
    self->record_event("download_cancelled", id, std::nullopt);
  }
  {
    // Cleanup runs for every result so the entry never stays behind, and the permit is released
    // last.
    std::lock_guard lk(self->downloads_mutex_);
    self->active_downloads_.erase(id);
  }
  self->publish_downloads(true);
  permits->release();
}

// The map is updated on every report; for example, 1.5 GiB of 3 GiB stores 0.5. Publishing is
// throttled to 250 ms, and the logged event to once every 2 s per reporter.
void RuntimeManager::download_progress(DownloadReporter& reporter, uint64_t done, uint64_t total) {
  const double fraction = fraction_of(done, total);
  {
    std::lock_guard lk(downloads_mutex_);
    active_downloads_[reporter.id_] = fraction;
  }
  publish_downloads(false);
  bool due;
  {
    std::lock_guard lk(reporter.m_);
    const auto now = monotonic_now();
    due = !reporter.last_event_ || now - *reporter.last_event_ > kProgressEventEvery;
    if (due) reporter.last_event_ = now;
  }
  if (due) {
    // Sizes are shown in whole MiB by shifting right 20 bits. For example, done 1610612736 and
    // total 3221225472 give "50.0% (1536/3072 MB)".
    record_event("download_progress", reporter.id_,
                 fmt::format("{:.1f}% ({}/{} MB)", fraction * 100.0, done >> 20, total >> 20));
  }
}

void RuntimeManager::publish_downloads(bool force) {
  {
    // last_publish_ is updated before the map is read. Among unforced calls within 250 ms only the
    // first publishes, while a forced call always publishes and restarts the window.
    std::lock_guard lk(publish_mutex_);
    const auto now = monotonic_now();
    if (!force && last_publish_ && now - *last_publish_ < kPublishEvery) return;
    last_publish_ = now;
  }
  const auto map = downloads();
  ordered_json entries = ordered_json::object();
  for (const auto& [id, progress] : map) entries[id] = progress;
  ordered_json payload = ordered_json::object();
  payload["source"] = "runtime";
  payload["downloads"] = std::move(entries);
  // The payload is {"source":"runtime","downloads":{id: fraction}}; an empty map is sent as an
  // empty object.
  ui_events::publish("downloads", std::move(payload));
}

void RuntimeManager::set_download_launcher(DownloadLauncher launcher) {
  // The shared_ptr to const lets resume_downloads copy the launcher under the mutex and call it
  // after letting go.
  auto fresh = std::make_shared<const DownloadLauncher>(std::move(launcher));
  {
    std::lock_guard lk(launcher_mutex_);
    launcher_.swap(fresh);
  }
  // The earlier launcher is released here, outside the slot's mutex.
}

void RuntimeManager::resume_downloads() {
  std::shared_ptr<const DownloadLauncher> launcher;
  {
    std::lock_guard lk(launcher_mutex_);
    // The launcher is copied once, so one replaced during the scan does not change this pass.
    launcher = launcher_;
  }
  for (const auto& model : parts_.catalog->models) {
    if (parts_.registry->get(model.id)) continue;
    {
      std::lock_guard lk(downloads_mutex_);
      if (active_downloads_.contains(model.id)) continue;
    }
    const auto paths = artifact_paths(model);
    // A model with no artifact paths has nothing to resume.
    if (paths.empty()) continue;
    // Only a download that got somewhere is picked up: its first file or a started ".part" of it.
    if (!fsutil::is_plain_file(paths.front()) && downloader::file_len(downloader::with_suffix(paths.front(), ".part")) == 0) {
      continue;
    }
    // A download counts as interrupted when any artifact is not yet a plain file or still has a
    // ".part" beside it. Complete files with no ".part" left mean nothing to resume.
    const bool interrupted = std::any_of(paths.begin(), paths.end(), [](const fs::path& p) {
      return !fsutil::is_plain_file(p) || fsutil::exists_or_link(downloader::with_suffix(p, ".part"));
    });
    if (!interrupted) continue;
    bool started = false;
    // A set launcher takes over and its bool says whether it started. An empty std::function falls
    // back to start_download.
    if (launcher && *launcher) {
      started = (*launcher)(model.id);
    } else {
      auto r = start_download(model.id);
      // An error for one model is logged, and the scan moves on to the next.
      if (!r.ok()) {
        TARN_WARN(kTarget, "Could not resume downloads: {}", r.error().full());
        continue;
      }
      // False means the model was already active, so no resumed event is recorded.
      started = r.value();
    }
    if (started) record_event("download_resumed", model.id, "picking up an interrupted download");
  }
}

}  // namespace tarn_core::runtime
