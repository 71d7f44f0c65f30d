// Pictures: one picture made on request under the page's id, cancellable by that id, counted as busy
// work while it is made, and stopped as a whole at shutdown.
//
// `jobs_mutex_` covers one insert, removal or lookup and is never held across the render.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/image_engine.h"

namespace tarn_core::runtime {
class RuntimeManager;
}

namespace tarn_core::pictures {

// The one operation Pictures needs of the runtime manager.
class PictureRender {
 public:
  virtual ~PictureRender() = default;
  // Makes the PNG at `output` from a trimmed, non-empty prompt, watching `cancel`.
  virtual Result<runtime::RenderedPicture> render_picture(const std::string& prompt, const std::filesystem::path& output,
                                                          const rt::CancellationToken& cancel) = 0;
};

// The runtime manager as a PictureRender.
std::shared_ptr<PictureRender> render_through(std::shared_ptr<runtime::RuntimeManager> runtime);

class Pictures : public BusyCheck {
 public:
  Pictures(Paths paths, std::shared_ptr<PictureRender> render) : paths_(std::move(paths)), render_(std::move(render)) {}

  // Blocks the caller's task until the picture is made, refused, failed or stopped ("Stopped.").
  Result<runtime::Picture> make(const std::string& id, const std::string& prompt);
  // Stops the picture being made under `id`, if any; never fails.
  void cancel(const std::string& id);
  // Stops every picture, now and later; does not wait.
  void shutdown();
  // Cancelled by the shutdown; every picture's token is a child of it.
  const rt::CancellationToken& shutdown_token() const { return closing_; }
  // "a picture is being made" while a make runs past its checks.
  Result<std::optional<std::string>> busy() override;

 private:
  Paths paths_;
  std::shared_ptr<PictureRender> render_;
  rt::CancellationToken closing_;
  std::mutex jobs_mutex_;
  std::unordered_map<std::string, rt::CancellationToken> jobs_;
};

}  // namespace tarn_core::pictures
