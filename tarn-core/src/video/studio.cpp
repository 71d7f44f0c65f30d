/*
 * Runs video clips one at a time and keeps their state for the UI. submit checks the prompt and
 * model, starts the single worker on first use by moving the channel receiver into it, records the
 * clip and its cancellation token, publishes, and queues the id. run_queue marks each taken clip
 * Running, and run_clip renders a raw file into a temporary folder, reconstructs the output .avi
 * on the blocking pool, saves the clip and stores its final state with put_final. The worker and
 * the progress callbacks hold only weak references, so they stop quietly once the studio is gone.
 * create builds the studio with make_shared, which weak_from_this needs.
 */
#include "tarn_core/video/studio.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/text.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/video/reconstruct.h"

namespace tarn_core::video::studio {

namespace fs = std::filesystem;
using runtime::Stage;

namespace {

constexpr const char* kTarget = "tarn_core::video::studio";
// Prefix of the temporary folder made inside the videos folder for each render's raw output.
constexpr const char* kNativeFolderPrefix = ".tarn-native-";

}  // namespace

// Progress state shared by every copy of one clip's callback; m guards last_published so
// throttling holds across threads.
struct VideoStudio::Sink {
  std::string id;
  std::weak_ptr<VideoStudio> studio;
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> last_published;
};

// Clips already saved in the videos folder are loaded here, before any submit.
VideoStudio::VideoStudio(std::shared_ptr<runtime::VideoRuntime> runtime, fs::path videos, StudioOptions options)
    : runtime_(std::move(runtime)), videos_(std::move(videos)), options_(std::move(options)), receiver_(queue_) {
  clips_ = load_clips(videos_);
}

// If the path cannot be made absolute, the given path is kept unchanged.
std::shared_ptr<VideoStudio> VideoStudio::create(std::shared_ptr<runtime::VideoRuntime> runtime, fs::path videos,
                                                 StudioOptions options) {
  std::error_code ec;
  fs::path absolute = fs::absolute(videos, ec);
  return std::make_shared<VideoStudio>(std::move(runtime), ec ? std::move(videos) : std::move(absolute),
                                       std::move(options));
}

// An injected clock replaces the steady clock; wall_now does the same for timestamps.
std::chrono::steady_clock::time_point VideoStudio::monotonic_now() const {
  return options_.monotonic ? options_.monotonic() : std::chrono::steady_clock::now();
}

Timestamp VideoStudio::wall_now() const { return options_.wall ? options_.wall() : time_text::now(); }

Result<Clip> VideoStudio::submit(const std::string& prompt, const std::optional<std::string>& model_id,
                                 std::optional<Resolution> resolution) {
  // The trimmed prompt is what the clip stores; a prompt of only spaces fails with the blank kind.
  const std::string trimmed(text::trim(prompt));
  if (trimmed.empty()) return Error("Write what the video should show.").with_kind(std::string(kBlankKind));
  // Model problems are checked before closing, so a missing model is reported even during
  // shutdown.
  if (auto problem = runtime_->problem_for(model_id)) return Error(*problem);
  if (closing_.is_cancelled()) return Error("Tarn is closing.");
  {
    std::lock_guard lk(worker_mutex_);
    // The receiver can be moved out only once, so starting again after stop reset worker_ reports
    // the queue as closed.
    if (!worker_) {
      auto tasks = rt::current();
      if (!tasks) return Error("Clips need the app's async runtime.");
      std::optional<rt::Channel<std::string>> receiver;
      {
        std::lock_guard rlk(receiver_mutex_);
        receiver.swap(receiver_);
      }
      if (!receiver) return Error("The video queue is closed.");
      // The task gets a weak pointer and the receiver, and closing_ cancels it.
      worker_ = tasks->spawn(closing_, [weak = weak_from_this(), queue = *receiver](const rt::CancellationToken& token) {
        run_queue(weak, queue, token);
      });
    }
  }

  std::optional<std::string> model = model_id;
  // Look ids are kept as given; any other id, or none, becomes the id of the installed model
  // runtime_->model returns, if there is one.
  if (!(model_id && model_id->starts_with("look:"))) {
    if (auto installed = runtime_->model(model_id)) model = installed->id;
  }
  Clip clip;
  clip.id = make_clip_id(wall_now());
  clip.createdAt = wall_now();
  clip.prompt = trimmed;
  clip.modelId = std::move(model);
  clip.resolution = resolution;
  // Width and height are set only for an explicit resolution, so K4 gives 3840 by 2160.
  if (resolution) {
    clip.width = box_width(*resolution);
    clip.height = box_height(*resolution);
  }
  {
    // The token is registered before the id is queued, so the worker and cancel find it.
    std::lock_guard lk(tokens_mutex_);
    tokens_.insert_or_assign(clip.id, rt::CancellationToken());
  }
  {
    std::lock_guard lk(clips_mutex_);
    clips_.insert_or_assign(clip.id, clip);
  }
  publish();
  // If the worker has exited and closed the queue, the clip stays Queued and is still returned.
  if (!queue_.send(clip.id)) TARN_WARN(kTarget, "The video queue is closed; clip {} will not start", clip.id);
  return clip;
}

std::vector<Clip> VideoStudio::clips() const {
  std::vector<Clip> out;
  {
    std::lock_guard lk(clips_mutex_);
    out.reserve(clips_.size());
    for (const auto& [id, clip] : clips_) out.push_back(clip);
  }
  sort_newest_first(out);
  return out;
}

std::optional<Clip> VideoStudio::clip(const std::string& id) const {
  std::lock_guard lk(clips_mutex_);
  auto it = clips_.find(id);
  if (it == clips_.end()) return std::nullopt;
  return it->second;
}

void VideoStudio::publish() const { ui_events::publish("video", clips_payload(clips())); }

// Unknown or finished clips are ignored. The token is cancelled first to stop a running render; a
// still-Queued clip is marked Cancelled at once, and run_queue later skips it.
void VideoStudio::cancel(const std::string& id) {
  {
    std::lock_guard lk(clips_mutex_);
    auto it = clips_.find(id);
    if (it == clips_.end() || is_finished(it->second.status)) return;
  }
  // token_for inserts a new token if the id has none.
  token_for(id).cancel();
  bool changed = false;
  {
    std::lock_guard lk(clips_mutex_);
    auto it = clips_.find(id);
    // Rechecked under the lock, since the worker may have taken the clip since the first check;
    // then only the token stops it.
    if (it != clips_.end() && it->second.status == Status::Queued) {
      it->second.status = Status::Cancelled;
      it->second.stage.reset();
      it->second.done = 0;
      it->second.total = 0;
      changed = true;
    }
  }
  if (changed) publish();
}

// Only finished clips can be deleted: the record goes first, then the .avi and .json files, where
// a failed removal is only logged.
bool VideoStudio::delete_clip(const std::string& id) {
  {
    std::lock_guard lk(clips_mutex_);
    auto it = clips_.find(id);
    if (it == clips_.end() || !is_finished(it->second.status)) return false;
    clips_.erase(it);
  }
  for (const char* ext : {".avi", ".json"}) {
    std::error_code ec;
    // remove() reports no error for a file that is not there.
    fs::remove(videos_ / (id + ext), ec);
    if (ec) TARN_WARN(kTarget, "Could not delete clip {}: {}", id, Error::from_error_code(ec).full());
  }
  publish();
  return true;
}

// Cancels closing_ and every unfinished clip's token, waits up to stop_wait for the worker, and
// aborts it if it is still running.
void VideoStudio::stop() {
  closing_.cancel();
  {
    std::lock_guard clk(clips_mutex_);
    std::lock_guard tlk(tokens_mutex_);
    for (const auto& [id, clip] : clips_) {
      if (!is_finished(clip.status)) tokens_[id].cancel();
    }
  }
  std::optional<rt::JoinHandle<void>> worker;
  {
    std::lock_guard lk(worker_mutex_);
    worker.swap(worker_);
  }
  if (!worker) return;
  (void)worker->join_for(options_.stop_wait);
  // The worker holds only weak references: once aborted it finds the studio gone or its clip stopped.
  if (!worker->is_finished()) worker->abort();
}

// Any clip not yet finished, queued or running, makes the studio busy.
Result<std::optional<std::string>> VideoStudio::busy() {
  std::lock_guard lk(clips_mutex_);
  for (const auto& [id, clip] : clips_) {
    if (!is_finished(clip.status)) return std::optional<std::string>("a clip is rendering");
  }
  return std::optional<std::string>();
}

// operator[] inserts a new token for an id that has none.
rt::CancellationToken VideoStudio::token_for(const std::string& id) {
  std::lock_guard lk(tokens_mutex_);
  return tokens_[id];
}

// Moves a Queued clip to Running at the Loading stage and sets its start time; other statuses come
// back unchanged, and run_queue reads them as a skip.
std::optional<Clip> VideoStudio::take(const std::string& id) {
  std::lock_guard lk(clips_mutex_);
  auto it = clips_.find(id);
  if (it == clips_.end()) return std::nullopt;
  Clip& clip = it->second;
  if (clip.status == Status::Queued) {
    clip.status = Status::Running;
    clip.stage = Stage::Loading;
    clip.done = 0;
    clip.total = 0;
    clip.startedAt = wall_now();
  }
  return clip;
}

// Stores the final clip, then drops its token so the map holds tokens only for live clips.
void VideoStudio::put_final(Clip clip) {
  const std::string id = clip.id;
  {
    std::lock_guard lk(clips_mutex_);
    clips_.insert_or_assign(id, std::move(clip));
  }
  {
    std::lock_guard lk(tokens_mutex_);
    tokens_.erase(id);
  }
  publish();
}

// An update is ignored unless the clip is Running. It publishes on a stage change, when done
// equals total, on the first update, or once progress_every has passed; with 250 ms, updates at 0,
// 100, 200 and 300 ms publish at 0 and 300 only.
VideoStudio::ProgressSink VideoStudio::progress_sink(const std::string& id) {
  auto sink = std::make_shared<Sink>();
  sink->id = id;
  sink->studio = weak_from_this();
  return [sink](Stage stage, uint32_t done, uint32_t total) {
    auto self = sink->studio.lock();
    if (!self) return;
    std::optional<Stage> previous;
    {
      std::lock_guard lk(self->clips_mutex_);
      auto it = self->clips_.find(sink->id);
      if (it == self->clips_.end() || it->second.status != Status::Running) return;
      previous = it->second.stage;
      it->second.stage = stage;
      it->second.done = done;
      it->second.total = total;
    }
    bool due = false;
    {
      std::lock_guard lk(sink->m);
      const auto now = self->monotonic_now();
      // A clock that reads earlier than the last publication counts as no time passed.
      due = previous != stage || done == total || !sink->last_published ||
            (now >= *sink->last_published && now - *sink->last_published >= self->options_.progress_every);
      if (due) sink->last_published = now;
    }
    if (due) self->publish();
  };
}

// Copies the snapshot and clears its progress, size, timing, seed and file, so a failed or
// cancelled clip shows no partial output.
Clip VideoStudio::finish(const Clip& snapshot, Status status, std::optional<std::string> error) {
  Clip out = snapshot;
  out.status = status;
  out.stage.reset();
  out.done = out.total = out.width = out.height = out.frames = out.fps = 0;
  out.seed = out.elapsedMs = 0;
  out.file.reset();
  out.error = std::move(error);
  return out;
}

// A stopped error becomes Cancelled with no message; any other error is logged and becomes Failed
// with its full text.
Clip VideoStudio::ended(const Clip& snapshot, const Error& error) {
  if (runtime::is_stopped(error)) return finish(snapshot, Status::Cancelled, std::nullopt);
  TARN_WARN(kTarget, "Clip {} failed: {}", snapshot.id, error.full());
  return finish(snapshot, Status::Failed, error.full());
}

void VideoStudio::run_queue(std::weak_ptr<VideoStudio> weak, rt::Channel<std::string> queue,
                            rt::CancellationToken closing) {
  // Later submits learn that nobody takes their ids any more.
  struct CloseOnExit {
    rt::Channel<std::string>& queue;
    ~CloseOnExit() { queue.close(); }
  } close_on_exit{queue};
  // The loop ends on closing, on a closed queue, or once the studio is dropped.
  while (!closing.is_cancelled()) {
    auto id = queue.recv(closing);
    if (!id) return;
    std::optional<Clip> snapshot;
    {
      // The strong reference is held only for take, so the studio can be freed while a clip
      // renders.
      auto self = weak.lock();
      if (!self) return;
      snapshot = self->take(*id);
      // Clips cancelled while queued, or deleted, are skipped and their tokens dropped.
      if (!snapshot || snapshot->status != Status::Running) {
        std::lock_guard lk(self->tokens_mutex_);
        self->tokens_.erase(*id);
        continue;
      }
    }
    run_clip(weak, std::move(*snapshot));
  }
}

void VideoStudio::run_clip(std::weak_ptr<VideoStudio> weak, Clip snapshot) {
  std::shared_ptr<runtime::VideoRuntime> runtime;
  fs::path videos;
  rt::CancellationToken token;
  ProgressSink sink;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  {
    // Everything run_clip needs is copied out under this one lock, so the render holds no strong
    // reference.
    auto self = weak.lock();
    if (!self) return;
    // Publishes the Running state that take set.
    self->publish();
    token = self->token_for(snapshot.id);
    sink = self->progress_sink(snapshot.id);
    runtime = self->runtime_;
    videos = self->videos_;
    monotonic = [weak] {
      auto s = weak.lock();
      return s ? s->monotonic_now() : std::chrono::steady_clock::now();
    };
  }
  const fs::path output = videos / (snapshot.id + ".avi");
  bool studio_gone = false;

  // Any error in this lambda becomes a Cancelled or Failed clip below, except when studio_gone is
  // set and nothing is stored.
  auto outcome = [&]() -> Result<Clip> {
    std::error_code ec;
    fs::create_directories(videos, ec);
    if (ec) return Error::from_error_code(ec);
    // The folder is moved into the reconstruct job below along with the raw file inside it.
    auto folder = TARN_TRY(fsutil::TempFolder::create_in(videos, kNativeFolderPrefix));
    const fs::path native = folder.path() / "native.avi";

    // A render may still report after it has returned; those reports would move the stage back
    // while the reconstruction runs, so the gate shuts when the call returns.
    struct Gate {
      std::mutex m;
      bool open = true;
    };
    auto gate = std::make_shared<Gate>();
    runtime::VideoProgress from_render = [gate, sink](Stage stage, uint32_t done, uint32_t total) {
      // The render's Saving stage is not passed on, since reconstruction still follows.
      if (stage == Stage::Saving) return;
      std::lock_guard lk(gate->m);
      if (gate->open) sink(stage, done, total);
    };
    auto rendered = runtime->render(snapshot.modelId, snapshot.prompt, native, from_render, token);
    {
      std::lock_guard lk(gate->m);
      gate->open = false;
    }
    // If the studio went away during the render, the result is dropped and no files are removed or
    // stored.
    if (weak.expired()) {
      studio_gone = true;
      return Error("The video studio has gone.");
    }
    if (!rendered.ok()) return std::move(rendered).error();

    const auto started = monotonic();
    auto job = std::make_shared<reconstruct::ReconstructJob>(reconstruct::ReconstructJob{
        native, output, std::move(folder), sink, token, snapshot.resolution.value_or(Resolution::P720)});
    std::string failure;
    // An empty rebuilt means the pool task itself failed, with its reason in failure; a non-ok
    // value is the job's own error.
    auto rebuilt = rt::run_on_blocking_pool([job] { return reconstruct::reconstruct_job(std::move(*job)); }, &failure);
    if (!rebuilt) return Error(failure);
    if (!rebuilt->ok()) return std::move(*rebuilt).error();
    // A cancel during reconstruction still ends as stopped, and any written output is removed
    // below.
    if (token.is_cancelled()) return runtime::stopped();

    const auto& made = rebuilt->value();
    Clip done = snapshot;
    done.status = Status::Done;
    done.stage.reset();
    done.done = done.total = 0;
    done.reconstruction = reconstruct::kMethod;
    done.file = output;
    done.width = made.width;
    done.height = made.height;
    done.sourceWidth = made.source_width;
    done.sourceHeight = made.source_height;
    done.frames = made.frames;
    done.fps = made.fps;
    done.seed = rendered->request.seed;
    const auto now = monotonic();
    // A clock that reads earlier counts the rebuild as 0 ms; a 40000 ms render plus a 2500 ms
    // rebuild gives an elapsedMs of 42500.
    const uint64_t rebuild_ms =
        now >= started ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count())
                       : 0;
    done.elapsedMs = rendered->elapsed_ms + rebuild_ms;
    done.error.reset();
    // A failed save takes the failure path, which deletes both the video and its record.
    TARN_TRY(done.save(videos));
    return done;
  }();
  if (studio_gone) return;

  Clip final;
  if (outcome.ok()) {
    final = std::move(outcome).value();
  } else {
    // Removal errors are ignored here, whether or not the files were ever written.
    std::error_code ec;
    fs::remove(output, ec);
    fs::remove(videos / (snapshot.id + ".json"), ec);
    final = ended(snapshot, outcome.error());
  }
  // The studio may have gone during reconstruction; the final state is then dropped.
  auto self = weak.lock();
  if (!self) return;
  self->put_final(std::move(final));
}

}  // namespace tarn_core::video::studio
