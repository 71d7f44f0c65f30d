// What the video studio needs of the runtime to have clips rendered; the runtime manager is it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/runtime/video_engine.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::runtime {

class VideoRuntime {
 public:
  virtual ~VideoRuntime() = default;

  // Why no clip can be made at all, or none.
  virtual std::optional<std::string> problem() = 0;
  // Why no clip can be made with this model (none: the default one), or none.
  virtual std::optional<std::string> problem_for(const std::optional<std::string>& model_id) = 0;
  // The installed video model a clip with this model id uses.
  virtual std::optional<InstalledModel> model(const std::optional<std::string>& model_id) = 0;
  // Renders one clip into `output`, blocking the caller's task until it ends. Aborting that task
  // cancels `cancel`; the render then ends promptly and touches only what it shares with the
  // runtime, so its arguments may go as soon as it returns.
  virtual Result<RenderResult> render(const std::optional<std::string>& model_id, const std::string& prompt,
                                      const std::filesystem::path& output, VideoProgress progress,
                                      const rt::CancellationToken& cancel) = 0;
};

}  // namespace tarn_core::runtime
