#include "runtime/video_engine_output.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include <re2/re2.h>

#include "errors.h"
#include "logging.h"
#include "rt/task.h"
#include "runtime/engine_process.h"

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::video_engine";

const RE2& level_tag() {
  static const RE2 re(R"(^\s*\[[A-Z?]+\s*\]\s*$)");
  return re;
}

void write_log_line(int log_fd, std::string_view line) {
  if (log_fd < 0) return;
  std::string plain = strip_ansi(line);
  plain.push_back('\n');
  const char* p = plain.data();
  size_t left = plain.size();
  while (left > 0) {
    ssize_t n = ::write(log_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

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
  pending_.reset();
}

OutputReader::OutputReader(int pipe, std::filesystem::path log, ProgressParser parser)
    : pipe_(pipe), log_(std::move(log)), parser_(std::move(parser)) {}

OutputReader::~OutputReader() {
  if (pipe_ >= 0) ::close(pipe_);
}

std::shared_ptr<OutputReader> OutputReader::start(int pipe, std::filesystem::path log, ProgressParser parser) {
  auto reader = std::make_shared<OutputReader>(pipe, std::move(log), std::move(parser));
  if (auto runtime = rt::current()) {
    runtime->spawn([reader] { reader->run(); });
  } else {
    std::thread([reader] { reader->run(); }).detach();
  }
  return reader;
}

void OutputReader::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, limit, [&] { return done_; });
}

void OutputReader::run() {
  int log_fd = engine_process::open_log(log_);
  if (log_fd < 0) {
    int err = errno;
    TARN_DEBUG(kTarget, "Could not open {}: {}", display_path(log_), Error::from_errno(err).full());
  }
  OutputLines lines(parser_, [log_fd](std::string_view line) { write_log_line(log_fd, line); });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      TARN_DEBUG(kTarget, "Video engine output closed: {}", Error::from_errno(err).full());
      break;
    }
    if (n == 0) break;
    lines.push(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.finish();
  if (log_fd >= 0) ::close(log_fd);
  ::close(pipe_);
  pipe_ = -1;
  {
    std::lock_guard lk(m_);
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarn_core::runtime
