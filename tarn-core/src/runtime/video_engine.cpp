/*
 * Runs the sd program once per clip and turns how it ended into a result. render refuses a missing
 * program and clears any old clip first. It writes a header built from the command line to the
 * shared log, then starts the child. The child's standard output is piped into a reader that
 * drives progress, and its standard error goes to the log file. It waits for exit, cancellation or
 * the time limit, gives the reader a short grace to drain, and counts a run as done only when the
 * exit code is zero and the output file exists.
 */
#include "tarn_core/runtime/video_engine.h"

#include <fmt/format.h>

#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/video_engine_output.h"
#include "tarn_core/time_text.h"

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::video_engine";

}  // namespace

// Counts whole minutes, rounded down: a 90-second limit reads as 1 minute.
std::string timed_out_message(std::chrono::steady_clock::duration limit) {
  return fmt::format("Video generation timed out after {} minutes.",
                     std::chrono::duration_cast<std::chrono::minutes>(limit).count());
}

Result<RenderResult> SdEngine::render(const std::filesystem::path& model, const VideoRequest& request,
                                      const std::filesystem::path& output, VideoProgress progress,
                                      const rt::CancellationToken& cancel) const {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(program_, ec)) || ec) {
    return Error(fmt::format("Video engine binary missing: {}", display_path(program_)));
  }
  if (output.has_parent_path()) TARN_TRY(engine_process::create_folder(output.parent_path()));
  TARN_TRY(engine_process::create_folder(logs_));

  // An old clip at the output path must never pass for this run's result.
  ec.clear();
  // remove returns false with no error when nothing was there, so only a real deletion failure
  // stops the run.
  if (!std::filesystem::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return errors::could_not_delete(ec, output);
  }

  const std::filesystem::path log = this->log();
  std::vector<std::string> line = command_line(program_, model, request, output);
  engine_process::append_log(log, engine_process::log_header(line));
  auto started = std::chrono::steady_clock::now();

  fsutil::Fd log_fd = engine_process::open_log(log);
  if (!log_fd) return errors::could_not_open(Error::from_errno(errno), log);

  process::Command cmd = engine_process::engine_command(line.front());
  cmd.args.assign(line.begin() + 1, line.end());
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_fd = log_fd.fd;
  if (program_.has_parent_path()) cmd.cwd = program_.parent_path();

  auto spawned = process::spawn(cmd);
  (void)log_fd.close();  // the child has its own copy
  if (!spawned) {
    return Error(fmt::format("Could not start the video engine {}: {}", display_path(program_),
                             spawned.error().full()));
  }
  process::Child child = std::move(spawned).value();

  ProgressParser parser(std::move(progress));
  if (request.high_noise) parser.set_expected(request.total_steps());
  auto reader = read_output(child.take_stdout(), log, std::move(parser));

  // No status means the wait ended by cancellation or by the time limit; the partial output is
  // removed in both cases, and asking the token tells the two apart.
  auto status = engine_process::await_exit(child, cancel, time_limit_, kKillWait);
  if (!status) {
    std::filesystem::remove(output, ec);
    if (cancel.is_cancelled()) return stopped();
    return Error(timed_out_message(time_limit_));
  }

  reader->wait(kReaderGrace);

  int code = engine_process::exit_code(*status);
  // A zero exit is not enough: the clip must also exist, and the failure message carries the last
  // 15 log lines.
  if (code != 0 || !std::filesystem::exists(output, ec)) {
    return Error(fmt::format("Video engine failed (exit {}). {}", code, engine_process::log_tail(log, 15)));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  TARN_INFO(kTarget, "Video {} rendered in {} s ({}x{}, {} frames, {} steps)", display_path(output.filename()),
            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), request.width, request.height,
            request.frames, request.steps);
  return RenderResult{output, request,
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

}  // namespace tarn_core::runtime
