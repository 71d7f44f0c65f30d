// The sd video run, and the types the video engines share with the studio, the reconstruction
// and pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "rt/token.h"

namespace tarn_core::runtime {

// What a running clip is doing, in this order.
enum class Stage { Loading, Sampling, Decoding, Reconstructing, Saving };

constexpr std::string_view stage_name(Stage s) {
  switch (s) {
    case Stage::Loading: return "LOADING";
    case Stage::Sampling: return "SAMPLING";
    case Stage::Decoding: return "DECODING";
    case Stage::Reconstructing: return "RECONSTRUCTING";
    case Stage::Saving: return "SAVING";
  }
  return "LOADING";
}

inline std::optional<Stage> stage_from_name(std::string_view s) {
  for (Stage st : {Stage::Loading, Stage::Sampling, Stage::Decoding, Stage::Reconstructing,
                   Stage::Saving}) {
    if (stage_name(st) == s) return st;
  }
  return std::nullopt;
}

// The error of a cancelled render; callers test its kind, never its text.
inline constexpr std::string_view kStoppedKind = "stopped";
inline Error stopped() { return Error("Video generation was stopped.").with_kind(std::string(kStoppedKind)); }
inline bool is_stopped(const Error& e) { return e.is(kStoppedKind); }

// ---------------------------------------------------------------------------------------------
// The video request, the sd command line for a clip, and the sd video run.

// Progress of a render: (stage, done, total). Called from the engine's output reader, possibly
// shortly after the render has returned, so it must be cheap and must not wait on the render.
using VideoProgress = std::function<void(Stage, std::uint32_t, std::uint32_t)>;

// Every engine setting of one clip.
struct VideoRequest {
  std::string prompt;
  std::string negative;
  std::uint32_t width = 832;
  std::uint32_t height = 480;
  std::uint32_t frames = 33;
  std::uint32_t fps = 16;
  std::uint32_t steps = 20;
  double cfg = 6.0;
  double flow_shift = 0.0;  // 0 means none
  std::string sampler = "euler";
  std::optional<std::string> t5xxl;
  std::optional<std::string> vae;
  std::optional<std::string> high_noise;
  std::string flags;
  std::optional<std::string> add_on;
  double add_on_strength = 1.0;
  // A model file that replaces the one passed to args (a merged copy with the add-on).
  std::optional<std::string> model;
  std::uint64_t seed = 0;

  static VideoRequest from_defaults(const std::map<std::string, std::string>& defaults,
                                    std::string prompt);

  // Sampling steps of both passes when the model has a high-noise file.
  std::uint32_t total_steps() const;

  // The sd arguments for a video, without the program.
  std::vector<std::string> args(const std::filesystem::path& model,
                                const std::filesystem::path& output) const;

  bool operator==(const VideoRequest&) const = default;
};

// The program as text followed by the request's arguments.
std::vector<std::string> command_line(const std::filesystem::path& program,
                                      const std::filesystem::path& model,
                                      const VideoRequest& request,
                                      const std::filesystem::path& output);

// Quotes and backslashes made harmless, white space folded to single spaces, trimmed.
std::string clean_text(std::string_view text);

// "6.0" for whole numbers, else the shortest text that reads back the same; never an exponent.
std::string format_number(double x);

// The model's extra flags fitted to the device the run uses.
std::string tune_flags(std::string_view flags, std::uint64_t encoder_bytes,
                       const std::optional<std::string>& compute_capability,
                       std::uint64_t budget_bytes, bool cuda);

std::string drop_sage_attention(std::string_view flags);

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
