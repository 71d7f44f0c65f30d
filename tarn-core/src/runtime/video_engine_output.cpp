/*
 * Splits the sd program's output into log lines. OutputLines cuts the bytes at CR or LF and feeds
 * each line to the progress parser. It holds a bar ended by CR as pending, so only its last redraw
 * is written when an LF follows, and drops lines that are only a level tag. SdLines is the
 * reader's line sink: it owns the parser and writes each kept line to the log without colour
 * escapes.
 */
#include "tarn_core/runtime/video_engine_output.h"

#include <re2/re2.h>

#include "tarn_core/errors.h"
#include "tarn_core/logging.h"

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::video_engine";

const RE2& level_tag() {
  static const RE2 re(R"(^\s*\[[A-Z?]+\s*\]\s*$)");
  return re;
}

// An sd run's reading of its output: the lines the log keeps, without escapes.
class SdLines final : public engine_process::OutputReader::Lines {
 public:
  explicit SdLines(ProgressParser parser) : parser_(std::move(parser)) {}

  void push(std::string_view bytes) override { lines_.push(bytes); }
  void finish(const std::optional<Error>& failed) override {
    if (failed) TARN_DEBUG(kTarget, "Video engine output closed: {}", failed->full());
    lines_.finish();
  }

 private:
  void keep(std::string_view line) const {
    std::string plain = strip_ansi(line);
    plain.push_back('\n');
    write_log(plain);
  }

  ProgressParser parser_;
  // Declared after parser_ because it holds a reference to it, and members are built in
  // declaration order.
  OutputLines lines_{parser_, [this](std::string_view line) { keep(line); }};
};

}  // namespace

OutputLines::OutputLines(ProgressParser& parser, std::function<void(std::string_view)> write)
    : parser_(parser), write_(std::move(write)) {}

void OutputLines::end_line(bool by_cr) {
  std::string line = lossy_utf8(buffer_);
  buffer_.clear();
  parser_.feed(line);
  // Bars and tags are recognised without their colours.
  std::string plain = strip_ansi(line);
  if (by_cr && is_progress_bar(plain)) {
    pending_ = std::move(line);
  } else if (RE2::PartialMatch(plain, level_tag())) {
    // a bare level tag: dropped, the pending bar stays
  } else {
    write_(line);
    pending_.reset();
  }
}

// An LF right after a CR-ended bar finds the buffer empty and writes the pending bar; overlong
// lines are cut at kMaxLineBytes without waiting for a newline.
void OutputLines::push(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      if (!buffer_.empty()) {
        end_line(c == '\r');
      } else if (c == '\n' && pending_) {
        write_(*pending_);
        pending_.reset();
      }
      continue;
    }
    buffer_.push_back(c);
    if (buffer_.size() >= kMaxLineBytes) end_line(false);
  }
}

void OutputLines::finish() {
  if (!buffer_.empty()) {
    std::string line = lossy_utf8(buffer_);
    buffer_.clear();
    parser_.feed(line);
    if (!RE2::PartialMatch(strip_ansi(line), level_tag())) write_(line);
  }
  // A bar still pending when the output closes is never written.
  pending_.reset();
}

std::shared_ptr<engine_process::OutputReader> read_output(int pipe, std::filesystem::path log, ProgressParser parser) {
  return engine_process::OutputReader::start(pipe, std::move(log), std::make_unique<SdLines>(std::move(parser)),
                                             kTarget);
}

}  // namespace tarn_core::runtime
