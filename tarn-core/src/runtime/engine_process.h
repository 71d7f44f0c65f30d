// What every engine run shares: the engine command, the engine logs, and stopping an engine
// together with every process it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::runtime::engine_process {

// No console window, no standard input, killed when its handle is dropped while it still runs.
process::Command engine_command(const std::filesystem::path& program);

// Opens an engine log the way every writer does: append, created when missing. Holds none, with
// errno set, on failure.
fsutil::Fd open_log(const std::filesystem::path& log);

// An engine's standard output and error, both appended to one log through descriptors of their own
// (the child gets its own copies).
struct LogStreams {
  fsutil::Fd out;
  fsutil::Fd err;
};
// "Could not open {log}" over the system's error.
Result<LogStreams> open_log_streams(const std::filesystem::path& log);

// Appends `text` unchanged; a failure is only traced.
void append_log(const std::filesystem::path& log, std::string_view text);

// Reads an engine's standard output on a task of its own until the pipe ends, and hands it to the
// run's own reading of it, which keeps what it wants in the engine log. Owns all it touches, so it
// may run on after the render has returned.
class OutputReader {
 public:
  // What one kind of run makes of its engine's output; called on the reader's task only.
  class Lines {
   public:
    virtual ~Lines() = default;
    virtual void push(std::string_view bytes) = 0;
    // The pipe ended; `failed` holds the read's error when it did not end cleanly.
    virtual void finish(const std::optional<Error>& failed) = 0;

   protected:
    // Appends `text` to the engine log in one write. Skipped quietly when the log could not be
    // opened or the write fails: the pipe must still be drained, or the engine blocks on it.
    void write_log(std::string_view text) const;

   private:
    friend class OutputReader;
    int log_ = -1;
  };

  // Takes the pipe's descriptor. `target` is the run's log target, for the reader's own traces.
  static std::shared_ptr<OutputReader> start(int pipe, std::filesystem::path log, std::unique_ptr<Lines> lines,
                                             const char* target);
  OutputReader(int pipe, std::filesystem::path log, std::unique_ptr<Lines> lines, const char* target);
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits at most `limit` for the pipe to end.
  void wait(std::chrono::steady_clock::duration limit);

 private:
  void run();

  fsutil::Fd pipe_;
  const std::filesystem::path log_;
  const std::unique_ptr<Lines> lines_;
  const char* const target_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by m_
};

// The last `lines` lines of a log, CR and CR LF counted as line ends; empty when unreadable.
std::string log_tail(const std::filesystem::path& log, size_t lines);

// The log's length in bytes now; 0 when it cannot be read.
uint64_t log_size(const std::filesystem::path& log);
// Whether the log holds `text` at or after byte `from`, that is in what was written after a
// log_size reading; false when it cannot be read.
bool log_holds(const std::filesystem::path& log, uint64_t from, std::string_view text);

// Creates a folder with its parents on the blocking pool; "Could not create {}" over the cause.
Result<void> create_folder(const std::filesystem::path& dir);

// The header an engine run writes before it starts: "\n=== <UTC time> <command line>\n".
std::string log_header(const std::vector<std::string>& command_line);

// The exit code; a child ended by a signal reads as 128 + the signal, so a crash is never success.
int exit_code(const process::ExitStatus& status);

// Kills every descendant of the child, then the child itself. Does nothing once the child has been
// reaped, and never waits for its exit: the caller waits with its own bound.
void kill(process::Child& child);

// Waits for the engine to end: its exit, or none when `cancel` fired or `limit` passed first (the
// tree is then killed and its end awaited at most `kill_wait`). Either way the engine's process group
// is ended before the engine is reaped, so nothing it started outlives the run.
std::optional<process::ExitStatus> await_exit(process::Child& child, const rt::CancellationToken& cancel,
                                              std::chrono::steady_clock::duration limit,
                                              std::chrono::steady_clock::duration kill_wait);

}  // namespace tarn_core::runtime::engine_process
