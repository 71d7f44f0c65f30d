// The Studio page's commands: clips, their files, the video setup and the video model's download.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tarn_core::runtime {
class ModelDownloadService;
class RuntimeManager;
struct AvailableModel;
}  // namespace tarn_core::runtime
namespace tarn_core::usage {
class Usage;
}
namespace tarn_core::video::studio {
class VideoStudio;
}

namespace tarn_lib::commands {

class Registry;

struct VideoServices {
  std::shared_ptr<tarn_core::video::studio::VideoStudio> studio;
  std::shared_ptr<tarn_core::runtime::RuntimeManager> runtime;
  std::shared_ptr<tarn_core::runtime::ModelDownloadService> downloads;
  std::shared_ptr<tarn_core::usage::Usage> usage;
};

void register_video_commands(Registry& registry, const VideoServices& services);

// The library's entry for a model id: the service's list first, then a fresh reading of the
// catalogue and the installed models on the blocking pool; none when neither lists it.
std::optional<tarn_core::runtime::AvailableModel> download_entry(const VideoServices& services, const std::string& id);

}  // namespace tarn_lib::commands
