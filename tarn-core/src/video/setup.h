// What the Studio page needs before it lets the user ask for a clip: the model that would make it,
// what is missing and how large the download is, the clip's size and timing, the models and looks
// to choose from, and whether the card has memory enough for each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/rt/token.h"

namespace tarn_core::runtime {
class RuntimeManager;
}

namespace tarn_core::video::setup {

struct VideoModel {
  std::string id;
  std::string name;
};

struct VideoChoice {
  std::string id;
  std::string name;
  std::string description;
  uint64_t bytes = 0;
  int64_t minVramGb = 0;
  bool installed = false;
  std::optional<bool> fits;
};

struct VideoSetup {
  std::optional<std::string> problem;
  std::optional<std::string> modelId;
  std::string modelName;
  uint64_t downloadBytes = 0;
  uint32_t width = 832;
  uint32_t height = 480;
  uint32_t frames = 33;
  uint32_t fps = 16;
  std::vector<VideoModel> models;
  std::vector<VideoChoice> choices;
  int64_t minVramGb = 0;
  std::optional<bool> fits;
  std::optional<double> gpuGb;
  std::string folder;

  // Never fails: whatever is missing is said in `problem`. Waits for the backend choice and a GPU
  // snapshot, so callers run it on the blocking pool.
  static VideoSetup read(runtime::RuntimeManager& runtime, const std::optional<std::string>& model_id,
                         const std::filesystem::path& videos,
                         const rt::CancellationToken& token = rt::CancellationToken::none());
};

nlohmann::ordered_json to_json(const VideoSetup& setup);

}  // namespace tarn_core::video::setup
