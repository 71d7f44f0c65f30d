// The progress parser: sd's output lines as stage and step reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::runtime {

// Reads sd's output lines and turns them into stage and step reports that only move forward.
class ProgressParser {
 public:
  explicit ProgressParser(VideoProgress callback);

  void feed(std::string_view line);

  Stage stage() const { return stage_; }
  void set_expected(std::uint32_t expected) { expected_ = expected; }

 private:
  void report(Stage stage, std::uint32_t done, std::uint32_t total);

  VideoProgress callback_;
  Stage stage_ = Stage::Loading;
  std::uint32_t last_done_ = 0;
  std::uint32_t last_total_ = 0;
  std::uint32_t base_ = 0;
  std::uint32_t expected_ = 0;
};

// Removes every terminal escape sequence.
std::string strip_ansi(std::string_view line);

// Whether a line without its escapes holds a progress bar.
bool is_progress_bar(std::string_view plain_line);

}  // namespace tarn_core::runtime
