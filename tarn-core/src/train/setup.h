// The training setup's records and the tool chain's paths in a training folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors.h"

namespace tarn_core::train::setup {

// Bytes the whole setup downloads.
inline constexpr uint64_t TOTAL_BYTES = 6216149731ull;

// The running setup's progress, or where the last one stopped (`error` set).
struct SetupProgress {
  std::string step;
  uint64_t done = 0;
  uint64_t total = TOTAL_BYTES;
  std::optional<std::string> error;
  bool operator==(const SetupProgress&) const = default;
};
nlohmann::ordered_json to_json(const SetupProgress& progress);

// installed-video.json, the last thing a finished setup writes.
struct VideoInstalled {
  std::string uv;
  std::string musubi;
  std::string torch;
  bool cuda = false;
  std::string at;
  bool operator==(const VideoInstalled&) const = default;
};
std::string to_record_text(const VideoInstalled& record);
// All five keys required; other keys skipped.
std::optional<VideoInstalled> parse_installed(std::string_view text);

std::filesystem::path installed_file(const std::filesystem::path& train);
std::filesystem::path python_exe(const std::filesystem::path& train);
std::filesystem::path uv_exe(const std::filesystem::path& train);

// The bridge script's text, as built in.
std::string_view bridge_script_text();
std::filesystem::path bridge_script(const std::filesystem::path& train);
// Writes the built-in bridge script into the training folder, byte for byte.
Result<void> write_bridge_script(const std::filesystem::path& train);

// The record of a complete tool chain: a readable record, then the bridge's Python, the trainer
// script and both captioning files, in that order. Reads files; call where blocking is fine.
std::optional<VideoInstalled> installed(const std::filesystem::path& train);

}  // namespace tarn_core::train::setup
