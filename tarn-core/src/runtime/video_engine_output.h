// The sd engine's output: lines to the engine log and to the progress parser.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/video_engine_progress.h"

namespace tarn_core::runtime {

// Splits an engine's output into lines the way the log keeps them: a bar redrawn with CR reaches
// the log once, in the state it had when sd ended it with a line break; bare level tags are dropped.
// Every line, redraws included, goes to the parser.
class OutputLines {
 public:
  // `write` gets each line to keep, without its line end; ANSI is still in it.
  OutputLines(ProgressParser& parser, std::function<void(std::string_view)> write);
  void push(std::string_view bytes);
  // The pipe ended.
  void finish();

  // A line longer than this is ended where it stands, so a flooding engine cannot exhaust memory.
  static constexpr size_t kMaxLineBytes = 64 * 1024;

 private:
  void end_line(bool by_cr);

  ProgressParser& parser_;
  std::function<void(std::string_view)> write_;
  std::string buffer_;
  std::optional<std::string> pending_;
};

// Starts reading an sd run's standard output (taking the pipe's descriptor) until the pipe ends:
// each kept line to the log without escapes, every line to the parser.
std::shared_ptr<engine_process::OutputReader> read_output(int pipe, std::filesystem::path log, ProgressParser parser);

}  // namespace tarn_core::runtime
