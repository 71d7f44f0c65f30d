// Rebuilds a native MJPEG clip at the chosen output box with an edge-directed enlargement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/video_engine_stage.h"
#include "tarn_core/video/resolution.h"

namespace tarn_core::video::reconstruct {

// Called on the reconstructing thread.
using Progress = runtime::VideoProgress;

inline constexpr const char* kMethod = "tarn-edge-v1";

struct Reconstructed {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t source_width = 0;
  uint32_t source_height = 0;
  uint32_t frames = 0;
  uint32_t fps = 0;
};

// One output coordinate of a cubic resampling table.
struct Tap {
  uint64_t i0, i1, i2, i3;
  float w0, w1, w2, w3;
  float t;
};

// Taps for output coordinates [begin, end) of an n-to-m resampling.
std::vector<Tap> cubic_taps(uint64_t n, uint64_t m, uint64_t begin, uint64_t end);

// What one enlargement band reads and where it writes.
struct UpscaleInput {
  const uint8_t* source;    // w × h RGB
  const float* strength;    // w × h
  const float* horizontal;  // ow × 3 values per source row, from source row horizontal_row0 on;
                            // null: the band makes the rows it reads itself, each once
  uint64_t horizontal_row0;
  const Tap* col_taps;      // ow entries
  const Tap* row_taps;      // oh entries
  uint32_t w, h, ow, oh;
  uint8_t* out;             // row Y of the fitted picture starts at out + Y × out_stride
  size_t out_stride;
};

// Enlarges output rows [row_begin, row_end); stops at the next row once `token` is cancelled.
Result<void> upscale_rows(const UpscaleInput& in, uint32_t row_begin, uint32_t row_end,
                          const rt::CancellationToken& token);

// Blocking; `output` is never written directly and never replaced when it exists.
Result<Reconstructed> reconstruct(const std::filesystem::path& native,
                                  const std::filesystem::path& output, Resolution resolution,
                                  const Progress& progress, const rt::CancellationToken& token);

// The blocking job the studio hands to the blocking pool.
struct ReconstructJob {
  std::filesystem::path native;
  std::filesystem::path output;
  fsutil::TempFolder native_folder;
  Progress progress;
  rt::CancellationToken token;
  Resolution resolution = Resolution::P720;
};

// Runs `reconstruct`, then removes the native folder whatever the result.
Result<Reconstructed> reconstruct_job(ReconstructJob job);

}  // namespace tarn_core::video::reconstruct
