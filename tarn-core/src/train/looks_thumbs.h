// What the look form shows for each picked file: a small picture of a photo, a clip by its name, or
// why the file cannot be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarn_core::train::looks {

struct Thumb {
  std::string path;
  std::string name;
  bool video = false;
  std::optional<std::string> url;
  uint64_t bytes = 0;
  std::optional<std::string> problem;
};
nlohmann::ordered_json to_json(const Thumb& thumb);

// A decoded photo as 8-bit RGB.
struct Rgb {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// The size a photo is fitted to within 160 x 160: each side rounded, at least 1.
std::pair<uint32_t, uint32_t> fitted_size(uint32_t width, uint32_t height);
// Area averaging: each new pixel the weighted mean of the source pixels it covers.
Rgb scale_area(const Rgb& source, uint32_t width, uint32_t height);

// One entry per path, in order; never fails as a whole. Blocking.
std::vector<Thumb> thumbs(const std::vector<std::string>& paths);

}  // namespace tarn_core::train::looks
