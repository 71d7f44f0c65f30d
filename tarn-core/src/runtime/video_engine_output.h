// The engine's output reader: lines to the engine log and to the progress parser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/video_engine_progress.h"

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

// Reads an engine's standard output on a task of its own until the pipe ends: each kept line goes to
// the log (without escapes), every line to the parser. Owns all it touches, so it may run on after
// the render has returned.
class OutputReader {
 public:
  // Takes the pipe's descriptor.
  static std::shared_ptr<OutputReader> start(int pipe, std::filesystem::path log, ProgressParser parser);
  OutputReader(int pipe, std::filesystem::path log, ProgressParser parser);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits at most `limit` for the pipe to end.
  void wait(std::chrono::steady_clock::duration limit);

 private:
  void run();

  int pipe_ = -1;
  std::filesystem::path log_;
  ProgressParser parser_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by m_
};

}  // namespace tarn_core::runtime
