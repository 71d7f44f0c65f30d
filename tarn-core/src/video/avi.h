// MJPEG AVI clips: one silent video stream whose frames are complete JPEG pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::video::avi {

// An owned file descriptor, closed when dropped.
using File = fsutil::Fd;

inline constexpr uint32_t kMaxDimension = 8192;
inline constexpr uint64_t kMaxPixels = 16'777'216;
inline constexpr uint32_t kMaxFrames = 100'000;
inline constexpr uint32_t kMaxFrameBytes = 67'108'864;

class AviWriter {
 public:
  // `file` must be open for reading and writing and empty; everything up to the "movi" fourcc is
  // written at once.
  static Result<AviWriter> create(File file, uint32_t width, uint32_t height, uint32_t rate,
                                  uint32_t scale, uint32_t frames);

  Result<void> write_frame(std::string_view jpeg);

  // Writes the index, patches the sizes, flushes to disk and closes.
  Result<void> finish() &&;

  uint32_t frames_written() const { return static_cast<uint32_t>(index_.size()); }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  AviWriter(File file, uint32_t frames) : file_(std::move(file)), frames_(frames) {}

  std::vector<Entry> index_;
  File file_;
  uint64_t movi_pos_ = 212;
  uint32_t frames_;
};

class AviReader {
 public:
  // Checks the whole file and lists its frames; the token is polled per chunk header.
  static Result<AviReader> open(const std::filesystem::path& path,
                                const rt::CancellationToken& token);

  // `index` must be below frame_count().
  Result<std::string> read_frame(uint32_t index) const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t rate() const { return rate_; }
  uint32_t scale() const { return scale_; }
  uint32_t frame_count() const { return static_cast<uint32_t>(frames_.size()); }

 private:
  struct FrameRef {
    uint64_t pos;
    uint32_t length;
  };
  AviReader() = default;
  Result<void> walk(uint64_t start, uint64_t end, int depth, bool in_movi,
                    const rt::CancellationToken& token);

  std::vector<FrameRef> frames_;
  File file_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t rate_ = 0;
  uint32_t scale_ = 0;
  uint32_t total_frames_ = 0;
  uint32_t video_streams_ = 0;
  bool format_seen_ = false;
  bool main_header_seen_ = false;
};

}  // namespace tarn_core::video::avi
