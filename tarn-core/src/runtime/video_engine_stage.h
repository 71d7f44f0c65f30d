// The stages of a render and its "stopped" error: the small types the video and picture engines
// share with the studio and the reconstruction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"

namespace tarn_core::runtime {

// What a running clip is doing, in this order.
enum class Stage { Loading, Sampling, Decoding, Reconstructing, Saving };

constexpr std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::Loading: return "LOADING";
    case Stage::Sampling: return "SAMPLING";
    case Stage::Decoding: return "DECODING";
    case Stage::Reconstructing: return "RECONSTRUCTING";
    case Stage::Saving: return "SAVING";
  }
  return "LOADING";
}

inline std::optional<Stage> stage_from_name(std::string_view s) {
  for (Stage st : {Stage::Loading, Stage::Sampling, Stage::Decoding, Stage::Reconstructing,
                   Stage::Saving}) {
    if (stage_name(st) == s) return st;
  }
  return std::nullopt;
}

// The error of a cancelled render; callers test its kind, never its text.
inline constexpr std::string_view kStoppedKind = "stopped";
inline Error stopped() { return Error("Video generation was stopped.").with_kind(std::string(kStoppedKind)); }
inline bool is_stopped(const Error& e) { return e.is(kStoppedKind); }

// Progress of a render: (stage, done, total). Called from the engine's output reader, possibly
// shortly after the render has returned, so it must be cheap and must not wait on the render.
using VideoProgress = std::function<void(Stage, std::uint32_t, std::uint32_t)>;

}  // namespace tarn_core::runtime
