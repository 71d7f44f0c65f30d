// The video studio: the clips asked for, their queue and its one worker, which has each clip rendered
// by the runtime, rebuilt at its output size and kept with its record.
//
// Locks: clips_mutex_, tokens_mutex_, receiver_mutex_, worker_mutex_ and each sink's own. Only stop
// holds two at once, clips then tokens; "video" is published with none held.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/channel.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/video_runtime.h"
#include "tarn_core/video/clip.h"

namespace tarn_core::video::studio {

// The refusal of a prompt that is blank after trimming; the studio words it.
inline constexpr std::string_view kBlankKind = "blank";
inline bool is_blank(const Error& e) { return e.is(kBlankKind); }

struct StudioOptions {
  // How long stop waits for the worker before it aborts it.
  std::chrono::steady_clock::duration stop_wait = std::chrono::seconds(15);
  // The least time between two progress publications of one clip.
  std::chrono::steady_clock::duration progress_every = std::chrono::milliseconds(250);
  // The monotonic clock of the progress rule and the reconstruction's time; null: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // The wall clock of clip ids and times; null: the system clock.
  std::function<Timestamp()> wall;
};

class VideoStudio : public BusyCheck, public std::enable_shared_from_this<VideoStudio> {
 public:
  using ProgressSink = runtime::VideoProgress;

  // Reads the records of `videos` back; never fails.
  static std::shared_ptr<VideoStudio> create(std::shared_ptr<runtime::VideoRuntime> runtime,
                                             std::filesystem::path videos, StudioOptions options = {});

  // Queues a clip and gives it as queued; refusals leave everything as it was.
  Result<Clip> submit(const std::string& prompt, const std::optional<std::string>& model_id,
                      std::optional<Resolution> resolution);
  // Every clip, newest first.
  std::vector<Clip> clips() const;
  std::optional<Clip> clip(const std::string& id) const;
  // A queued clip ends at once; a running one is stopped by its worker; others are left alone.
  void cancel(const std::string& id);
  // Removes a finished clip with its files; false for an unknown or unfinished one. Blocking.
  bool delete_clip(const std::string& id);
  // At shutdown: every unfinished clip's token cancelled, the worker waited for, then aborted.
  void stop();
  // Cancelled first thing by stop.
  const rt::CancellationToken& shutdown_token() const { return closing_; }

  Result<std::optional<std::string>> busy() override;

  const std::filesystem::path& videos() const { return videos_; }

  // The callable a running clip's reports go to; it publishes by the progress rule.
  ProgressSink progress_sink(const std::string& id);

  VideoStudio(std::shared_ptr<runtime::VideoRuntime> runtime, std::filesystem::path videos, StudioOptions options);

 private:
  struct Sink;

  static void run_queue(std::weak_ptr<VideoStudio> weak, rt::Channel<std::string> queue, rt::CancellationToken closing);
  static void run_clip(std::weak_ptr<VideoStudio> weak, Clip snapshot);
  // What a clip is once it has stopped with `error` (CANCELLED or FAILED).
  static Clip ended(const Clip& snapshot, const Error& error);
  static Clip finish(const Clip& snapshot, Status status, std::optional<std::string> error);

  // Moves a queued clip to RUNNING; the clip as it now is, or none.
  std::optional<Clip> take(const std::string& id);
  rt::CancellationToken token_for(const std::string& id);
  void put_final(Clip clip);
  void publish() const;
  std::chrono::steady_clock::time_point monotonic_now() const;
  Timestamp wall_now() const;

  const std::shared_ptr<runtime::VideoRuntime> runtime_;
  const std::filesystem::path videos_;
  const StudioOptions options_;

  mutable std::mutex clips_mutex_;
  std::map<std::string, Clip> clips_;
  std::mutex tokens_mutex_;
  std::map<std::string, rt::CancellationToken> tokens_;
  rt::Channel<std::string> queue_;
  std::mutex receiver_mutex_;
  std::optional<rt::Channel<std::string>> receiver_;
  std::mutex worker_mutex_;
  std::optional<rt::JoinHandle<void>> worker_;
  rt::CancellationToken closing_;
};

}  // namespace tarn_core::video::studio
