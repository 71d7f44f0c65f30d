/*
 * Makes one picture per request and lets it be stopped by id or by shutdown. make checks the id
 * and prompt, records a child of the closing_ token in jobs_ under the id, renders into
 * pictures_dir/<id>.png, then removes the entry. cancel and busy read that same map under
 * jobs_mutex_. ManagerRender passes each render call straight to the runtime manager.
 */
#include "tarn_core/pictures.h"

#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/video_engine_stage.h"
#include "tarn_core/text.h"

namespace tarn_core::pictures {

namespace fs = std::filesystem;

namespace {

class ManagerRender : public PictureRender {
 public:
  explicit ManagerRender(std::shared_ptr<runtime::RuntimeManager> runtime) : runtime_(std::move(runtime)) {}
  Result<runtime::RenderedPicture> render_picture(const std::string& prompt, const fs::path& output,
                                                  const rt::CancellationToken& cancel) override {
    return runtime_->render_picture(prompt, output, cancel);
  }

 private:
  std::shared_ptr<runtime::RuntimeManager> runtime_;
};

}  // namespace

std::shared_ptr<PictureRender> render_through(std::shared_ptr<runtime::RuntimeManager> runtime) {
  return std::make_shared<ManagerRender>(std::move(runtime));
}

Result<runtime::Picture> Pictures::make(const std::string& id, const std::string& prompt) {
  // Before anything else: the id becomes a file name.
  if (!text::is_file_id(id)) return Error("Not a picture id: " + id);
  const std::string trimmed(text::trim(prompt));
  if (trimmed.empty()) return Error("Write what the picture should show.");
  // The child token lets both shutdown (through closing_) and cancel (through jobs_) stop this one
  // render.
  const rt::CancellationToken token = closing_.child();
  {
    std::lock_guard lk(jobs_mutex_);
    // Refused, not replaced: a replaced entry leaves the first make running beyond the reach of
    // picture_cancel and of the quit check, both rendering over the same PNG.
    if (!jobs_.emplace(id, token).second) return Error("That picture is already being made.");
  }
  const fs::path output = paths_.pictures_dir() / (id + ".png");
  // The render runs outside the lock, so cancel and busy can still be called while it runs.
  auto rendered = render_->render_picture(trimmed, output, token);
  {
    // The entry is erased on every outcome, success, failure or stop, before the result is
    // examined, so the same id can be made again.
    std::lock_guard lk(jobs_mutex_);
    jobs_.erase(id);
  }
  if (!rendered.ok()) {
    // A cancelled render, whether stopped by id or by shutdown, is reported as "Stopped." rather
    // than as the renderer's own error.
    if (runtime::is_stopped(rendered.error())) return Error("Stopped.");
    return std::move(rendered).error();
  }
  return runtime::Picture{id, trimmed, rendered->path, rendered->width, rendered->height, rendered->elapsed_ms};
}

void Pictures::cancel(const std::string& id) {
  std::lock_guard lk(jobs_mutex_);
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.cancel();
}

void Pictures::shutdown() { closing_.cancel(); }

Result<std::optional<std::string>> Pictures::busy() {
  std::lock_guard lk(jobs_mutex_);
  if (jobs_.empty()) return std::optional<std::string>();
  return std::optional<std::string>("a picture is being made");
}

}  // namespace tarn_core::pictures
