// A kept look: its record "<slug>.json" beside its weights "<slug>.safetensors" in the looks folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarn_core::train::looks {

struct Look {
  std::string slug;
  std::string name;
  std::string base;
  double strength = 1.0;
  std::optional<std::string> run;
  std::string created_at;  // RFC 3339 text; looks are ordered by it, newest first

  // The record at `record`, or none when it cannot be read, is not a look record, or has no regular
  // weights file of the same stem beside it. Logs nothing.
  static std::optional<Look> load(const std::filesystem::path& record);

  bool operator==(const Look&) const = default;
};

// Reads a record's JSON text: every field present with its type, no key twice; other keys skipped.
std::optional<Look> parse_look(std::string_view text);

}  // namespace tarn_core::train::looks
