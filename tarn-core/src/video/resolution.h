// The output sizes a clip can be asked for, with their pixel boxes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::video {

enum class Resolution { P720, P1080, K4 };

inline constexpr std::array<uint32_t, 3> kBoxWidths = {1280, 1920, 3840};
inline constexpr std::array<uint32_t, 3> kBoxHeights = {720, 1080, 2160};

constexpr uint32_t box_width(Resolution r) { return kBoxWidths[static_cast<size_t>(r)]; }
constexpr uint32_t box_height(Resolution r) { return kBoxHeights[static_cast<size_t>(r)]; }

constexpr std::string_view resolution_text(Resolution r) {
  switch (r) {
    case Resolution::P720: return "720p";
    case Resolution::P1080: return "1080p";
    case Resolution::K4: return "4k";
  }
  return "720p";
}

// Case-sensitive: only the three texts read as a resolution.
constexpr std::optional<Resolution> resolution_from_text(std::string_view s) {
  for (Resolution r : {Resolution::P720, Resolution::P1080, Resolution::K4}) {
    if (resolution_text(r) == s) return r;
  }
  return std::nullopt;
}

// The page's resolution: only the three texts, case-sensitive; the detail reads as the JSON reader's
// would.
Result<Resolution> from_json(const nlohmann::ordered_json& v, std::type_identity<Resolution>);

}  // namespace tarn_core::video
