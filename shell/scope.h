// Glob matching and the asset scope: which files on disk the page may read.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"

namespace tarn_shell {

// "*" matches within one "/" segment, "**" across any number of them; with `any_star`, "*" matches
// anything (address patterns such as "https://*").
bool glob_match(std::string_view pattern, std::string_view text, bool any_star = false);

// Replaces a leading "$LOCALDATA" with LOCALAPPDATA's value; empty when it is unset.
std::string expand_pattern(const std::string& pattern);

class AssetScope {
 public:
  AssetScope() = default;
  explicit AssetScope(std::vector<std::string> patterns);
  // Replaces every pattern (before the host serves).
  void reset(std::vector<std::string> patterns);

  // Allows `dir` and, when `recursive`, everything below it.
  tarn_core::Result<void> allow(const std::filesystem::path& dir, bool recursive);

  // The canonical path of `requested` when it is an existing regular file inside the scope.
  // Links are resolved first, so a link that leads out of the scope is refused.
  tarn_core::Result<std::filesystem::path> resolve(std::string_view requested) const;

 private:
  mutable std::mutex m_;
  std::vector<std::string> patterns_;
};

}  // namespace tarn_shell
