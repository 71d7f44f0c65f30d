// The video request: every engine setting of one clip, filled from the catalogue model's defaults,
// and the sd command line built from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::runtime {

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

// The model's extra flags fitted to the device the run uses.
std::string tune_flags(std::string_view flags, std::uint64_t encoder_bytes,
                       const std::optional<std::string>& compute_capability,
                       std::uint64_t budget_bytes, bool cuda);

std::string drop_sage_attention(std::string_view flags);

}  // namespace tarn_core::runtime
