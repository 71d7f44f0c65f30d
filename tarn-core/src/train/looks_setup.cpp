// The training setup as the trainer runs it: its start, stop and clear, the setup task and the
// progress it publishes.
#include <algorithm>

#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/train/trainer.h"

namespace tarn_core::train {

namespace {

constexpr std::string_view kLog = "tarn_core::train";
constexpr std::string_view kStoppedProgress = "The setup was stopped. Start it again to go on where it was.";
constexpr std::string_view kNoCuda =
    "PyTorch is in, but it cannot use the graphics card. Updating the NVIDIA driver may help.";

}  // namespace

Result<void> Trainer::install_video() {
  if (shutdown_.is_cancelled()) return Error("Tarn is closing.");
  // Checked before the progress is set: a progress with no task behind it would read as a setup
  // that runs forever.
  auto tasks = rt::current();
  if (!tasks) return Error("The setup needs the app's async runtime.");
  rt::CancellationToken token;
  {
    std::lock_guard lk(state_mutex_);
    // A setup that is running makes a second call do nothing; only one that ended with an error is
    // replaced.
    if (setup_ && !setup_->error) return ok();
    // A child of the shutdown token, so closing Tarn also stops the setup, and
    // install_video_cancel stops only this one.
    token = shutdown_.child();
    setup_ = setup::SetupProgress{std::string(setup::step_title(setup::SetupStep::Uv)), 0,
                                  options_.tools.total_bytes(), std::nullopt};
    setup_cancel_ = token;
  }
  emit_state();
  // The task holds a weak pointer, so it never keeps the Trainer alive; run_setup returns at once
  // if it is gone.
  tasks->spawn([weak = self_, token] { looks::run_setup(weak, token); });
  return ok();
}

void Trainer::install_video_cancel() {
  std::lock_guard lk(state_mutex_);
  if (setup_cancel_) setup_cancel_->cancel();
}

void Trainer::install_video_clear() {
  {
    std::lock_guard lk(state_mutex_);
    // Only a setup that ended with an error is cleared; a running one stays.
    if (!setup_ || !setup_->error) return;
    setup_.reset();
  }
  emit_state();
}

void Trainer::on_setup_progress(setup::SetupStep step, uint64_t done, uint64_t total, SetupPublish& published) {
  {
    std::lock_guard lk(state_mutex_);
    if (!setup_ || setup_->error) return;
    const uint64_t step_total = std::max<uint64_t>(total, 1);
    // The Check step reports the whole total. Other steps add their bounded progress to the step's
    // offset, so the bar only grows within a step.
    const uint64_t value = step == setup::SetupStep::Check
                               ? setup_->total
                               : options_.tools.step_offset(step) + std::min(done, step_total);
    const std::string_view title = setup::step_title(step);
    const bool changed = setup_->step != title;
    setup_->step = std::string(title);
    setup_->done = std::min(value, setup_->total);
    std::lock_guard pl(published.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Updates within the same step are published at most once per interval. A step change always
    // publishes, and a clock reading earlier than the last publish does too.
    if (!changed && published.last && now >= *published.last &&
        now - *published.last < options_.setup_publish_interval) {
      return;
    }
    published.last = now;
  }
  // Published after the lock is released.
  emit_state();
}

namespace looks {

void run_setup(std::weak_ptr<Trainer> weak, rt::CancellationToken token) {
  auto trainer = weak.lock();
  if (!trainer) return;
  const std::filesystem::path train = trainer->folder();
  auto published = std::make_shared<SetupPublish>();
  const setup::ProgressFn progress = [weak, published](setup::SetupStep step, uint64_t done, uint64_t total) {
    if (auto t = weak.lock()) t->on_setup_progress(step, done, total, *published);
  };
  const auto& options = trainer->options_;
  const auto client = options.download_client ? options.download_client : runtime::downloader::client();
  auto outcome =
      setup::install(train, progress, *client, options.sources, options.tools, options.growth_interval, token);
  {
    std::lock_guard lk(trainer->state_mutex_);
    trainer->setup_cancel_.reset();
    // Success with a working CUDA clears the progress entirely, which is how an installed setup
    // shows.
    if (outcome.ok() && outcome.value().cuda) {
      TARN_INFO(kLog, "Video training is set up: torch {}, musubi-tuner {}", outcome.value().torch,
                outcome.value().musubi);
      trainer->setup_.reset();
    } else if (outcome.ok()) {
      // Installed but without CUDA becomes a finished setup with an error, so the page shows it
      // and install_video may run it again.
      trainer->setup_ = setup::SetupProgress{"", 0, 0, std::string(kNoCuda)};
    } else {
      TARN_WARN(kLog, "The video training setup failed: {}", outcome.error().full());
      // A failure is recorded only on a progress still present; a stop shows the "go on where it
      // was" text instead of the raw error.
      if (trainer->setup_) {
        trainer->setup_->error =
            token.is_cancelled() ? std::string(kStoppedProgress) : outcome.error().full();
      }
    }
  }
  trainer->emit_state();
}

}  // namespace looks

}  // namespace tarn_core::train
