// The sd video run: one clip rendered by the engine program, with its log, progress, time limit and
// cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/video_engine_request.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::runtime {

struct RenderResult {
  std::filesystem::path file;
  VideoRequest request;
  std::uint64_t elapsed_ms = 0;
};

class SdEngine {
 public:
  static constexpr std::chrono::seconds kDefaultTimeLimit{7200};
  static constexpr std::chrono::seconds kReaderGrace{2};
  static constexpr std::chrono::seconds kKillWait{10};

  SdEngine(std::filesystem::path program, std::filesystem::path logs,
           std::chrono::steady_clock::duration time_limit = kDefaultTimeLimit)
      : program_(std::move(program)), logs_(std::move(logs)), time_limit_(time_limit) {}

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& logs() const { return logs_; }
  // "sd-video.log" in the logs folder, shared by every sd video run.
  std::filesystem::path log() const { return logs_ / "sd-video.log"; }
  std::chrono::steady_clock::duration time_limit() const { return time_limit_; }

  // Renders one clip into `output`. Blocks until sd ends, `cancel` fires (Stopped) or the time
  // limit passes; the caller holds the card for the whole call.
  Result<RenderResult> render(const std::filesystem::path& model, const VideoRequest& request,
                              const std::filesystem::path& output, VideoProgress progress,
                              const rt::CancellationToken& cancel) const;

 private:
  std::filesystem::path program_;
  std::filesystem::path logs_;
  std::chrono::steady_clock::duration time_limit_;
};

// "Video generation timed out after {} minutes." for a limit.
std::string timed_out_message(std::chrono::steady_clock::duration limit);

}  // namespace tarn_core::runtime
