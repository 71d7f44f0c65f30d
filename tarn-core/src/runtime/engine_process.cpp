/*
 * Runs engine processes and keeps their output in a log file. It opens log streams for a child's
 * stdout and stderr, runs a background reader that hands pipe output to a Lines handler, reads
 * back from the log, and ends children. OutputReader::start runs run() on another task. run passes
 * each piece to Lines, which can write to the log through write_log while log_ is set, and calls
 * finish when the pipe ends or fails. It then sets done_ under m_, which releases wait. kill and
 * await_exit end a child and its process group, and fully wait on it only when it ended in time.
 */
#include "tarn_core/runtime/engine_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "tarn_core/errors.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/time_text.h"

namespace tarn_core::runtime::engine_process {

namespace {
constexpr const char* kTarget = "tarn_core::runtime::engine_process";
}

process::Command engine_command(const std::filesystem::path& program) {
  return process::engine_command(program);
}

fsutil::Fd open_log(const std::filesystem::path& log) {
  // Append mode keeps each run's output after the previous runs, and O_CREAT with 0644 makes the
  // file on first use.
  return fsutil::Fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

Result<LogStreams> open_log_streams(const std::filesystem::path& log) {
  // Two separate descriptors on the same file, both appending, so stdout and stderr writes land at
  // the end without overwriting each other.
  LogStreams streams{open_log(log), fsutil::Fd()};
  if (!streams.out) return errors::could_not_open(Error::from_errno(errno), log);
  streams.err = open_log(log);
  if (!streams.err) return errors::could_not_open(Error::from_errno(errno), log);
  return streams;
}

void append_log(const std::filesystem::path& log, std::string_view text) {
  const fsutil::Fd fd = open_log(log);
  // A failed open or write is only logged at debug level; the caller never sees an error.
  auto written = fd ? fsutil::write_fd(fd.fd, text) : Result<void>(Error::from_errno(errno));
  if (!written) TARN_DEBUG(kTarget, "Could not write {}: {}", display_path(log), written.error().full());
}

void OutputReader::Lines::write_log(std::string_view text) const {
  // Nothing is written while log_ is negative: before run opened the log, after it reset log_, or
  // when the open failed.
  if (log_ >= 0) (void)fsutil::write_fd(log_, text);
}

OutputReader::OutputReader(int pipe, std::filesystem::path log, std::unique_ptr<Lines> lines, const char* target)
    : pipe_(pipe), log_(std::move(log)), lines_(std::move(lines)), target_(target) {}

std::shared_ptr<OutputReader> OutputReader::start(int pipe, std::filesystem::path log, std::unique_ptr<Lines> lines,
                                                  const char* target) {
  auto reader = std::make_shared<OutputReader>(pipe, std::move(log), std::move(lines), target);
  // The task's copy of the shared_ptr keeps the reader alive until run ends, even if the caller
  // drops its own.
  rt::spawn_or_thread([reader] { reader->run(); });
  return reader;
}

// Returns once limit passes even if the reader is still running; this call does not tell the
// caller which of the two happened.
void OutputReader::wait(std::chrono::steady_clock::duration limit) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, limit, [&] { return done_; });
}

void OutputReader::run() {
  constexpr size_t kReadBytes = 8 * 1024;
  // A failed open only loses the copy in the log; the pipe is still read to its end.
  fsutil::Fd log = open_log(log_);
  if (!log) {
    int err = errno;
    TARN_DEBUG(target_, "Could not open {}: {}", display_path(log_), Error::from_errno(err).full());
  }
  lines_->log_ = log.fd;
  std::optional<Error> failed;
  char buf[kReadBytes];
  for (;;) {
    const ssize_t n = ::read(pipe_.fd, buf, sizeof buf);
    // EINTR retries. Any other read error is kept for finish, and both that and end of file stop
    // the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = Error::from_errno(errno);
    if (n <= 0) break;
    lines_->push(std::string_view(buf, static_cast<size_t>(n)));
  }
  // finish runs before log_ is reset, so its last text can still reach the log.
  lines_->finish(failed);
  lines_->log_ = -1;
  (void)log.close();
  (void)pipe_.close();
  {
    // done_ is set only after the pipe and log are closed, so a wait that sees it knows the reader
    // holds neither descriptor.
    std::lock_guard lk(m_);
    done_ = true;
  }
  cv_.notify_all();
}

// Reads the whole file, treats CR, LF and CRLF each as one line break, and returns the last n
// lines joined with LF. A missing or unreadable file gives an empty string. For "a\r\nb\rc\n" with
// n = 2 the lines are a, b and c, and the result is "b\nc".
std::string log_tail(const std::filesystem::path& log, size_t n) {
  fsutil::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  (void)fd.close();

  std::string text = lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  size_t start = 0;
  std::string normal;
  normal.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normal.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normal.push_back(text[i]);
    }
  }
  std::string_view all(normal);
  while (start <= all.size()) {
    size_t lf = all.find('\n', start);
    if (lf == std::string_view::npos) {
      if (start < all.size()) lines.push_back(all.substr(start));
      break;
    }
    lines.push_back(all.substr(start, lf - start));
    start = lf + 1;
  }
  size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

uint64_t log_size(const std::filesystem::path& log) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(log, ec);
  // A missing file counts as size 0, so a later log_holds from 0 reads the whole file once it
  // exists.
  return ec ? 0 : size;
}

bool log_holds(const std::filesystem::path& log, uint64_t from, std::string_view text) {
  fsutil::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  // An empty text or a file that cannot be opened gives false.
  if (fd.fd < 0 || text.empty()) return false;
  // Read piece by piece, keeping the end of the last piece, so a long run's output never sits in
  // memory whole and a match across two pieces is still found.
  std::string window;
  char buf[65536];
  auto at = static_cast<off_t>(from);
  for (;;) {
    const ssize_t got = ::pread(fd.fd, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error without a match gives false.
    if (got <= 0) return false;
    at += got;
    window.append(buf, static_cast<size_t>(got));
    if (window.find(text) != std::string::npos) return true;
    // Keeps the last text.size()-1 bytes, which is the most a match straddling into the next piece
    // can need. With text "READY", four bytes carry over.
    if (window.size() >= text.size()) window.erase(0, window.size() - (text.size() - 1));
  }
}

Result<void> create_folder(const std::filesystem::path& dir) {
  // An empty result from the pool becomes a could_not_create error for dir.
  auto out = rt::run_on_blocking_pool([dir] { return create_dir_all(dir); });
  if (!out) return errors::could_not_create(Error("background task failed"), dir);
  return errors::could_not_create(std::move(*out), dir);
}

// Each run's section in the log starts with a blank line, then a === line with the current time
// and the arguments joined by spaces, without quoting.
std::string log_header(const std::vector<std::string>& command_line) {
  std::string joined;
  for (size_t i = 0; i < command_line.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += command_line[i];
  }
  return fmt::format("\n=== {} {}\n", time_text::format_rfc3339(time_text::now()), joined);
}

int exit_code(const process::ExitStatus& st) {
  if (st.code) return *st.code;
  // A process ended by a signal maps to 128 plus the signal number, so signal 9 gives 137; a
  // status with neither a code nor a signal gives 128.
  return 128 + st.signal.value_or(0);
}

void kill(process::Child& child) {
  // A reaped child is left alone, since its id may already belong to another process.
  if (child.reaped()) return;
  // The tree walk blocks, so it runs on the blocking pool when there is one; this thread waits for
  // it, so the child is never touched from two threads at once.
  const auto walked = rt::run_on_blocking_pool([&child] {
    process::kill_tree(child);
    return true;
  });
  // A walk that failed still leaves the child itself to end.
  if (!walked) child.kill();
}

std::optional<process::ExitStatus> await_exit(process::Child& child, const rt::CancellationToken& cancel,
                                              std::chrono::steady_clock::duration limit,
                                              std::chrono::steady_clock::duration kill_wait) {
  // When wait_ended returns false the child is killed and then waited on for at most kill_wait,
  // without cancellation.
  const bool ended = child.wait_ended(cancel, limit);
  if (!ended) {
    kill(child);
    (void)child.wait_ended(rt::CancellationToken::none(), kill_wait);
  }
  // A helper the engine started could keep memory on the card, or its output open, after the engine
  // itself is gone. Its group goes while the unreaped engine still owns the id, so no stranger is hit.
  child.kill_group();
  if (!ended) {
    (void)child.try_wait();
    return std::nullopt;
  }
  // Only an engine that ended in time is waited on fully for its status.
  return child.wait(rt::CancellationToken::none());
}

}  // namespace tarn_core::runtime::engine_process
