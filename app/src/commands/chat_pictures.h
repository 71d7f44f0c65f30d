// The picture commands: what a picture needs (its setup), making and cancelling one, and opening or
// showing a made picture through the opener.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::pictures {
class Pictures;
}
namespace tarn_core::runtime {
class ModelDownloadService;
class RuntimeManager;
}  // namespace tarn_core::runtime

namespace tarn_lib::commands {

class Registry;

struct PictureServices {
  tarn_core::Paths paths;
  std::shared_ptr<tarn_core::pictures::Pictures> pictures;
  std::shared_ptr<tarn_core::runtime::RuntimeManager> runtime;
  std::shared_ptr<tarn_core::runtime::ModelDownloadService> downloads;
};

void register_picture_commands(Registry& registry, const PictureServices& services);

// {"problem", "modelId", "modelName", "downloadBytes", "minVramGb", "fits", "gpuGb"}; starts a
// refresh of the model library when it has nothing yet and none runs.
nlohmann::ordered_json picture_setup(tarn_core::runtime::RuntimeManager& runtime,
                                     tarn_core::runtime::ModelDownloadService& downloads,
                                     const tarn_core::rt::CancellationToken& token);

// The made picture's file under the id: "Not a picture id: {}", or "That picture is gone." when
// nothing but a regular file (not a link) is there.
tarn_core::Result<std::filesystem::path> picture_file(const tarn_core::Paths& paths, const std::string& id);

}  // namespace tarn_lib::commands
