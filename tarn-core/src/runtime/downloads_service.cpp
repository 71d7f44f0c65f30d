// The model library's download service.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "tarn_core/logging.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::downloads";
constexpr const char* kNoRuntime = "The download service needs the app's async runtime";
// The shortest gap between two publications caused by progress; every other change publishes at
// once and restarts the gap.
constexpr auto kPublishEvery = std::chrono::milliseconds(250);
// failure_text keeps at most this many code points of detail, the ellipsis included.
constexpr size_t kMostDetailScalars = 160;

// Adds only when absent, so each list holds an id at most once.
void add_name(std::vector<std::string>& list, const std::string& id) {
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

void remove_name(std::vector<std::string>& list, const std::string& id) { std::erase(list, id); }

// Only models whose registry is exactly "TARN" are installed and deleted by this service; an
// absent registry counts as another registry.
bool tarn_registry(const AvailableModel& m) { return m.modelRegistry && *m.modelRegistry == "TARN"; }

// The length of the UTF-8 sequence starting with `lead` (1 for a byte that starts none).
size_t sequence_length(unsigned char lead) {
  // The length comes from the lead byte alone, without looking at the bytes after it. Continuation
  // bytes 0x80 to 0xbf and the bytes 0xf8 to 0xff each count as a one-byte code point.
  if (lead >= 0xf0 && lead < 0xf8) return 4;
  if (lead >= 0xe0) return lead < 0xf0 ? 3 : 1;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Why a blocking job gave no result: what it threw, else that it was cancelled.
template <class T>
std::string blocking_reason(const rt::JoinHandle<T>& job) {
  // A stored exception is rethrown only to read its message; one not derived from std::exception
  // falls through to the generic text.
  if (auto panic = job.panic()) {
    try {
      std::rethrow_exception(panic);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
    return "the job failed";
  }
  return "the job was cancelled";
}

}  // namespace

std::string failure_text(std::string_view chain) {
  // A checksum failure anywhere in the chain gets a fixed sentence instead of the resume advice,
  // since nothing is left to resume.
  if (chain.find("Checksum mismatch") != std::string_view::npos) {
    return "The download came out damaged, so it was thrown away. Download it again.";
  }
  // Only the first line of the chain is shown, without a trailing carriage return, surrounding
  // space or any run of final dots, since the sentence adds its own.
  std::string_view line = chain.substr(0, chain.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = text::trim(line);
  while (line.ends_with('.')) line.remove_suffix(1);
  size_t scalars = 0;
  size_t cut = line.size();
  // Counts code points by their lead bytes and records where the 160th begins; a length running
  // past the end is clamped to the bytes left. With 200 code points, cut lands after 159 of them,
  // and the ellipsis makes 160; with exactly 160, the text is kept whole.
  for (size_t at = 0; at < line.size();) {
    if (scalars == kMostDetailScalars - 1) cut = at;
    ++scalars;
    at += std::min(sequence_length(static_cast<unsigned char>(line[at])), line.size() - at);
  }
  std::string detail(line);
  if (scalars > kMostDetailScalars) detail = std::string(line.substr(0, cut)) + "\u2026";
  return fmt::format("The download stopped: {}. Download it again to pick up where it left off.", detail);
}

ModelDownloadService::ModelDownloadService(std::shared_ptr<RuntimeManager> manager, Options options)
    : manager_(std::move(manager)), options_(std::move(options)) {}

std::shared_ptr<ModelDownloadService> ModelDownloadService::create(std::shared_ptr<RuntimeManager> manager,
                                                                   Options options) {
  // Without a scripted installer, the default one holds the manager weakly and returns an error
  // once the manager is gone.
  if (!options.installer) {
    options.installer = [weak = std::weak_ptr<RuntimeManager>(manager)](
                            const std::string& id, downloader::ProgressCallback progress,
                            const rt::CancellationToken& token) -> Result<bool> {
      auto m = weak.lock();
      if (!m) return Error("The runtime is shutting down");
      return m->install_model(id, std::move(progress), token);
    };
  }
  auto service = std::make_shared<ModelDownloadService>(manager, std::move(options));
  // The launcher lives in the manager, which the service holds strongly, so it keeps only a weak
  // reference to avoid a cycle. It returns false when the service is gone or the id is not in the
  // catalogue.
  manager->set_download_launcher([weak = std::weak_ptr<ModelDownloadService>(service)](const std::string& id) {
    auto self = weak.lock();
    if (!self) return false;
    const CatalogModel* model = self->manager_->parts().catalog->find(id);
    if (!model) return false;
    return self->launch_download(available_model(*model));
  });
  return service;
}

std::chrono::steady_clock::time_point ModelDownloadService::now() const {
  // Tests can supply their own clock; only the publication gate reads this time.
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

void ModelDownloadService::publish_locked() {
  // Every publication restarts the progress gate, so a progress update right after any other
  // change waits the full gap.
  last_publish_ = now();
  publish_library_state(state_);
}

LibraryState ModelDownloadService::state() {
  std::lock_guard lk(m_);
  return state_;
}

Result<std::optional<std::string>> ModelDownloadService::busy() {
  std::lock_guard lk(m_);
  // Only the downloading list counts: paused and stopping models do not make the service busy.
  if (state_.downloadingModels.empty()) return std::optional<std::string>();
  return std::optional<std::string>("a model is downloading");
}

bool ModelDownloadService::launch_download(const AvailableModel& model) {
  // A service not owned by a shared_ptr cannot hand itself to a task, so the launch is refused.
  auto self = weak_from_this().lock();
  if (!self) return false;
  auto handle = std::make_shared<DownloadHandle>();
  auto runtime = rt::current();
  std::lock_guard lk(m_);
  // While a stop still deletes, a new download's files could go with it.
  if (handles_.contains(model.model) || stopping_.contains(model.model)) return false;
  if (!runtime) {
    TARN_WARN(kTarget, "{}", kNoRuntime);
    return false;
  }
  handles_[model.model] = handle;
  // Spawned under the lock so that the task handle is in `tasks` before the task can look at it;
  // spawning never waits for the task.
  tasks_[model.model] = runtime->spawn([self, model, handle] { self->download_task(model, handle); });
  return true;
}

void ModelDownloadService::download_task(AvailableModel model, std::shared_ptr<DownloadHandle> handle) {
  const std::string id = model.model;
  const bool tarn = tarn_registry(model);

  // Ends the task's books: lists, counter, its own entries; then publishes. Under the lock.
  auto finish_locked = [&](bool stop, bool paused, bool counted) {
    // The count is dropped only by tasks that raised it, and never below zero.
    if (counted && state_.textDownloadingCount > 0) --state_.textDownloadingCount;
    // On a stop, stop_download has already cleared the lists and the progress, so they are left
    // alone. A pause keeps the progress figure for the paused row; any other ending drops it.
    if (!stop) {
      remove_name(state_.downloadingModels, id);
      if (paused) {
        add_name(state_.pausedModels, id);
      } else {
        state_.downloadingProgress.erase(id);
      }
    }
    tasks_.erase(id);
    // Entries are removed only while they still belong to this task's handle, so a later launch of
    // the same id keeps its own.
    if (auto it = handles_.find(id); it != handles_.end() && it->second == handle) handles_.erase(it);
    publish_locked();
  };
  // Takes the handle lock inside the service lock, the order the class requires; callers must hold
  // m_.
  auto flags_locked = [&] {
    std::lock_guard hl(handle->m);
    return std::pair<bool, bool>{stopping_.contains(id), handle->paused};
  };

  {
    std::lock_guard lk(m_);
    // A pause or stop that came before the task ran keeps the lists it made.
    if (auto [stop, paused] = flags_locked(); stop || paused) {
      tasks_.erase(id);
      if (auto it = handles_.find(id); it != handles_.end() && it->second == handle) handles_.erase(it);
      return;
    }
    // From here on the model is listed as downloading, and any earlier failure text is cleared.
    add_name(state_.downloadingModels, id);
    remove_name(state_.pausedModels, id);
    state_.failed.erase(id);
    publish_locked();
  }

  // A model from another registry is not installed: it is only taken off the lists again, without
  // touching the counter.
  if (!tarn) {
    TARN_WARN(kTarget, "Unsupported registry: {}", model.modelRegistry.value_or("null"));
    std::lock_guard lk(m_);
    auto [stop, paused] = flags_locked();
    finish_locked(stop, paused, false);
  } else {
    {
      std::lock_guard lk(m_);
      ++state_.textDownloadingCount;
      publish_locked();
    }
    // Each pass is one install attempt with its own token. The loop runs again only after a pause
    // that was resumed before this task noticed it.
    for (;;) {
      rt::CancellationToken token;
      {
        std::lock_guard lk(m_);
        bool stop = stopping_.contains(id);
        bool paused;
        {
          std::lock_guard hl(handle->m);
          paused = handle->paused;
          if (!stop && !paused) {
            // Only a token that a pause already used is replaced: a fresh one still counts.
            if (handle->token.is_cancelled()) handle->token = rt::CancellationToken();
            token = handle->token;
          }
        }
        if (stop || paused) {
          finish_locked(stop, paused, true);
          break;
        }
      }
      // Holds the service weakly and skips updates with an unknown total; the fraction is capped
      // at 1 in case more bytes arrive than announced.
      downloader::ProgressCallback progress = [weak = weak_from_this(), id](uint64_t done, uint64_t total) {
        if (total == 0) return;
        auto self = weak.lock();
        if (!self) return;
        self->set_progress(id, std::min(1.0, static_cast<double>(done) / static_cast<double>(total)));
      };
      Result<bool> outcome = Error("the install ended without a result");
      // An installer that throws a std::exception is treated like one that returns that error, so
      // the task's books are still closed below.
      try {
        outcome = options_.installer(id, std::move(progress), token);
      } catch (const std::exception& e) {
        outcome = Error(e.what());
      }
      // The failure text is recorded even when the error came from the pause or stop that
      // cancelled the token.
      if (!outcome.ok()) {
        const std::string chain = outcome.error().full();
        TARN_ERROR(kTarget, "Error downloading model {}: {}", id, chain);
        std::lock_guard lk(m_);
        // A missing engine is no interrupted download: its sentence says what to do.
        state_.failed[id] = outcome.error().is(kEngineMissingKind) ? outcome.error().message() : failure_text(chain);
        publish_locked();
      }
      std::lock_guard lk(m_);
      auto [stop, paused] = flags_locked();
      // Paused and resumed before this task ended: go on with a fresh attempt.
      if (token.is_cancelled() && !stop && !paused) continue;
      finish_locked(stop, paused, true);
      break;
    }
  }
  // Every ending task re-reads the lists, so a finished model can move to the installed list.
  run_refresh();
}

void ModelDownloadService::pause_download(const std::string& id) {
  std::shared_ptr<DownloadHandle> handle;
  {
    std::lock_guard lk(m_);
    // The handle is looked up under the service lock but flagged under its own lock alone, which
    // keeps the lock order.
    if (auto it = handles_.find(id); it != handles_.end()) handle = it->second;
  }
  if (handle) {
    std::lock_guard hl(handle->m);
    handle->paused = true;
    handle->token.cancel();
  }
  // The lists change even when no download is running, so pausing an id that has no task only
  // marks it paused.
  std::lock_guard lk(m_);
  add_name(state_.pausedModels, id);
  remove_name(state_.downloadingModels, id);
  publish_locked();
}

void ModelDownloadService::resume_download(const AvailableModel& model) {
  {
    std::lock_guard lk(m_);
    if (auto it = handles_.find(model.model); it != handles_.end()) {
      std::lock_guard hl(it->second->m);
      if (it->second->paused) {
        // The paused task has not ended: it sees its cancelled token and tries again by itself.
        it->second->paused = false;
        remove_name(state_.pausedModels, model.model);
        add_name(state_.downloadingModels, model.model);
        publish_locked();
        return;
      }
    }
    // No paused task to wake: the id leaves the paused list and a new download is launched, which
    // is refused while a running task still holds a handle.
    remove_name(state_.pausedModels, model.model);
    publish_locked();
  }
  (void)launch_download(model);
}

void ModelDownloadService::stop_download(const AvailableModel& model) {
  const std::string& id = model.model;
  std::optional<rt::JoinHandle<void>> task;
  {
    std::lock_guard lk(m_);
    if (auto it = handles_.find(id); it != handles_.end()) {
      std::lock_guard hl(it->second->m);
      // Clearing paused makes the task's final check see only the stop; cancelling the token ends
      // a running install attempt.
      it->second->paused = false;
      it->second->token.cancel();
    }
    // From now on launch_download refuses this id and the task's checks see the stop, until
    // stop_task has finished deleting.
    stopping_.insert(id);
    // The join handle is moved out so that stop_task can wait for the task before deleting its
    // files.
    if (auto it = tasks_.find(id); it != tasks_.end()) {
      task = std::move(it->second);
      tasks_.erase(it);
    }
  }
  {
    // A second critical section updates the visible lists; the task's finish_locked leaves them
    // alone because it sees the stop.
    std::lock_guard lk(m_);
    add_name(state_.stoppingModels, id);
    remove_name(state_.pausedModels, id);
    remove_name(state_.downloadingModels, id);
    state_.downloadingProgress.erase(id);
    publish_locked();
  }
  spawn_detached([id, tarn = tarn_registry(model), task = std::move(task)](ModelDownloadService& self) mutable {
    self.stop_task(id, tarn, std::move(task));
  });
}

void ModelDownloadService::stop_task(std::string id, bool tarn, std::optional<rt::JoinHandle<void>> task) {
  // Joining first means the files are deleted only after the install attempt has ended; the join's
  // result is ignored.
  if (task) (void)task->join();
  // Files are deleted only for the service's own registry; any other model only leaves the
  // stopping list.
  if (tarn) {
    std::vector<std::string> downloading;
    {
      std::lock_guard lk(m_);
      downloading = state_.downloadingModels;
    }
    // A file that a model downloading now also needs must stay.
    for (const auto& [other, progress] : manager_->downloads()) add_name(downloading, other);
    auto registry = manager_->parts().registry;
    std::optional<Result<bool>> deleted;
    std::string reason;
    if (auto runtime = rt::current()) {
      // Deletion runs on the blocking pool when a runtime exists. An empty join result means the
      // job threw or was cancelled, and blocking_reason tells which.
      auto job = runtime->blocking([registry, id, downloading] { return registry->delete_model(id, downloading); });
      deleted = job.join();
      if (!deleted) reason = blocking_reason(job);
    } else {
      deleted = registry->delete_model(id, downloading);
    }
    if (!deleted) {
      TARN_ERROR(kTarget, "Error deleting model {}: {}", id, reason);
    } else if (!deleted->ok()) {
      TARN_ERROR(kTarget, "Error deleting model {}: {}", id, deleted->error().full());
    }
  }
  {
    std::lock_guard lk(m_);
    // Once deletion has ended, new downloads of this id are accepted again.
    stopping_.erase(id);
  }
  {
    std::lock_guard lk(m_);
    remove_name(state_.stoppingModels, id);
    publish_locked();
  }
  run_refresh();
}

void ModelDownloadService::run_refresh() {
  {
    std::lock_guard lk(m_);
    // isLoading is published as true before the read and as false after it, even when the read
    // fails.
    state_.isLoading = true;
    publish_locked();
  }
  using Lists = std::pair<std::vector<AvailableModel>, std::vector<LibraryModel>>;
  // The lambda copies the manager's shared_ptr, so the blocking job keeps the manager alive for
  // its whole run.
  auto read = [manager = manager_]() -> Lists {
    const auto& parts = manager->parts();
    return {available_models(*parts.catalog, *parts.registry), installed_models(*parts.registry)};
  };
  std::optional<Lists> lists;
  std::string reason;
  if (auto runtime = rt::current()) {
    auto job = runtime->blocking(read);
    lists = job.join();
    if (!lists) reason = blocking_reason(job);
  } else {
    try {
      lists = read();
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  std::lock_guard lk(m_);
  // On success the new lists are published, then published again with isLoading cleared.
  if (lists) {
    state_.apply_refresh(std::move(lists->first), std::move(lists->second));
    publish_locked();
  } else {
    TARN_ERROR(kTarget, "Failed to refresh model catalog and installed models: {}", reason);
  }
  state_.isLoading = false;
  publish_locked();
}

void ModelDownloadService::spawn_detached(std::function<void(ModelDownloadService&)> body) {
  // The spawned task holds the service strongly, so the service lives until the body returns; the
  // join handle is dropped.
  auto self = weak_from_this().lock();
  if (!self) return;
  auto runtime = rt::current();
  if (!runtime) {
    TARN_WARN(kTarget, "{}", kNoRuntime);
    return;
  }
  (void)runtime->spawn([self, body = std::move(body)] { body(*self); });
}

void ModelDownloadService::refresh() {
  spawn_detached([](ModelDownloadService& self) { self.run_refresh(); });
}

// Runs on the calling thread and, when a runtime exists, blocks on the refresh's job.
void ModelDownloadService::refresh_sync() { run_refresh(); }

void ModelDownloadService::set_progress(const std::string& id, double fraction) {
  std::lock_guard lk(m_);
  // The fraction is stored on every call, so the next publication of any kind carries the latest
  // value.
  state_.downloadingProgress[id] = fraction;
  const auto t = now();
  // Publishes only once 250 ms have passed since the last publication. With the last at 1000 ms,
  // an update at 1100 ms is held back and one at 1250 ms goes out; a clock reading earlier than
  // the last is held back too.
  if (last_publish_ && (t < *last_publish_ || t - *last_publish_ < kPublishEvery)) return;
  last_publish_ = t;
  publish_library_state(state_);
}

}  // namespace tarn_core::runtime
