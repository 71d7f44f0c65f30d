#include "train/looks_dataset.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "text.h"

namespace tarn_core::train::looks {

std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

bool is_video(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 8> kClips = {"mp4", "mov", "mkv", "avi", "ogv", "m4v", "wmv", "webm"};
  const std::string ext = lower_extension(path);
  return std::find(kClips.begin(), kClips.end(), ext) != kClips.end();
}

bool is_photo(const std::filesystem::path& path) {
  static constexpr std::array<std::string_view, 7> kPhotos = {"jpg", "png", "bmp", "tif", "jpeg", "webp", "tiff"};
  const std::string ext = lower_extension(path);
  return std::find(kPhotos.begin(), kPhotos.end(), ext) != kPhotos.end();
}

}  // namespace tarn_core::train::looks
