// What the application knows of its own build, and the label people see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarn_core::build_info {

struct BuildInfo {
  std::string version;
  std::string commit;
  std::optional<int64_t> time;  // Unix seconds, UTC

  // Never fails: unusable texts fall back to "0.0.0", "local" and no time.
  static BuildInfo make(std::string_view version, std::string_view commit, std::string_view time);
  // This build's own texts.
  static const BuildInfo& current();

  // "0.5.52 (8d3d99c, 2026-10-28)", or "0.5.52 (8d3d99c)" without a time.
  std::string label() const;
  // RFC 3339 in UTC, whole seconds, "Z"; empty without a time.
  std::optional<std::string> time_rfc3339() const;
};

// {"version", "commit", "time"} in that order; "time" null when unknown.
nlohmann::ordered_json to_json(const BuildInfo& info);

}  // namespace tarn_core::build_info
