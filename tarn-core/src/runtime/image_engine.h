// The picture run: one PNG made by the sd program from a prompt, with its log, time limit and
// cancellation; and the picture record the page receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::runtime {

// Every engine setting of one picture.
struct ImageRequest {
  std::string prompt;
  std::string negative;
  std::string sampler = "euler";
  std::string weight_type;
  std::string loader = "checkpoint";
  std::string flags;
  std::optional<std::string> vae;
  std::optional<std::string> llm;
  double cfg = 1.0;
  std::uint64_t seed = 0;
  std::uint32_t width = 1024;
  std::uint32_t height = 1024;
  std::uint32_t steps = 8;

  static ImageRequest from_defaults(const std::map<std::string, std::string>& defaults, std::string_view prompt);

  bool operator==(const ImageRequest&) const = default;
};

// What a finished picture run gives.
struct RenderedPicture {
  std::filesystem::path path;
  std::uint64_t seed = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t elapsed_ms = 0;
};

// The picture the page receives.
struct Picture {
  std::string id;
  std::string prompt;
  std::filesystem::path file;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t elapsed_ms = 0;
};
// {"id", "prompt", "file", "width", "height", "elapsedMs"}.
nlohmann::ordered_json to_json(const Picture& picture);

class ImageEngine {
 public:
  static constexpr std::chrono::seconds kDefaultTimeLimit{900};
  static constexpr std::chrono::seconds kKillWait{10};

  ImageEngine(std::filesystem::path program, std::filesystem::path logs,
              std::chrono::steady_clock::duration time_limit = kDefaultTimeLimit,
              std::chrono::steady_clock::duration kill_wait = kKillWait)
      : program_(std::move(program)), logs_(std::move(logs)), time_limit_(time_limit), kill_wait_(kill_wait) {}

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& logs() const { return logs_; }

  // Makes one picture at `output`. Blocks until the engine ends, `cancel` fires (Stopped, the PNG
  // deleted) or the time limit passes (the PNG kept); the caller holds the card.
  Result<RenderedPicture> render(const ImageRequest& request, const std::filesystem::path& model,
                                 const std::filesystem::path& output, const rt::CancellationToken& cancel) const;

 private:
  std::filesystem::path program_;
  std::filesystem::path logs_;
  std::chrono::steady_clock::duration time_limit_;
  std::chrono::steady_clock::duration kill_wait_;
};

namespace image_engine {

// A whole number with an optional sign within the signed 64-bit range, clamped to 0..4294967295;
// `fallback` for no value or anything else.
std::uint32_t number_or(std::optional<std::string_view> text, std::uint32_t fallback);

// The program followed by its arguments.
std::vector<std::string> args(const ImageEngine& engine, const std::filesystem::path& model,
                              const ImageRequest& request, const std::filesystem::path& output);

}  // namespace image_engine

}  // namespace tarn_core::runtime
