/*
 * Finds the looks saved as JSON files in a folder, names merged copies, and produces them.
 * merged_copy first looks for a regular file already at the merged name. If it finds one, it
 * touches it and returns it. Otherwise it merges a new one and then prunes the folder. Every
 * safetensors file whose name starts with the same base stem and "+" competes by write time,
 * whatever its add-on. Only the two newest are kept, and the copy just made is never deleted. That
 * is why a reused copy gets its time refreshed.
 */
#include "tarn_core/runtime/add_on.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"

namespace tarn_core::runtime::add_on {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "tarn_core::runtime::add_on";
constexpr std::string_view kLookPrefix = "look:";
constexpr size_t kMergedCopiesKept = 2;

std::string stem_of(const fs::path& p) {
  const fs::path name = p.filename();
  // These names have no usable stem. The merged name then starts with "+" or has nothing between
  // "+" and "@".
  if (name.empty() || name == "." || name == "..") return {};
  return lossy_utf8(name.stem().string());
}

// The shortest decimal that reads back to the same double, never with an exponent.
std::string strength_text(double strength) {
  char buf[512];
  // Shortest round-trip digits in fixed notation: 0.75 gives "0.75" and 1.0 gives "1". 512 bytes
  // holds the longest fixed double, about 309 integer digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, strength, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(strength);
  return std::string(buf, end);
}

}  // namespace

std::vector<train::looks::Look> sorted_entries(const fs::path& folder) {
  std::vector<train::looks::Look> looks;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return looks;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    // Only the extension exactly "json" counts. A name that is just ".json" has its dot at 0 and
    // is skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (auto look = train::looks::Look::load(p)) looks.push_back(std::move(*look));
  }
  // Newest first. Looks with equal times keep the directory's order, which the filesystem decides.
  std::stable_sort(looks.begin(), looks.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return looks;
}

std::optional<std::pair<train::looks::Look, fs::path>> look_file(std::string_view model_id,
                                                                 const fs::path& looks_folder) {
  if (!model_id.starts_with(kLookPrefix)) return std::nullopt;
  const std::string_view slug = model_id.substr(kLookPrefix.size());
  // When two looks share a slug, the newest one wins.
  for (auto& look : sorted_entries(looks_folder)) {
    if (look.slug == slug) {
      // The weights path is derived from the slug and is not checked for existence.
      fs::path weights = looks_folder / (std::string(slug) + ".safetensors");
      return std::pair{std::move(look), std::move(weights)};
    }
  }
  return std::nullopt;
}

std::string merged_name(const fs::path& base, const fs::path& add_on, double strength) {
  return stem_of(base) + "+" + stem_of(add_on) + "@" + strength_text(strength) + ".safetensors";
}

Result<fs::path> merged_copy(const fs::path& base, const fs::path& add_on, double strength,
                             const fs::path& folder) {
  const fs::path path = folder / merged_name(base, add_on, strength);
  std::error_code ec;
  // symlink_status, so a symlink at the name is not reused. O_NOFOLLOW below refuses one as well.
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    // Reuse: the time marks it as recently used so the clear-out keeps it.
    const fsutil::Fd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW)};
    // A null time array sets both times to now. If the open fails, the copy is still reused
    // without the touch.
    if (file) ::futimens(file.fd, nullptr);
    return path;
  }
  TARN_TRY(create_dir_all(folder));
  TARN_TRY(merge(base, add_on, strength, path));

  const std::string prefix = stem_of(base) + "+";
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = lossy_utf8(it->path().filename().string());
      if (!name.starts_with(prefix) || !name.ends_with(".safetensors")) continue;
      std::error_code time_ec;
      const auto time = it->last_write_time(time_ec);
      if (time_ec) continue;
      candidates.push_back({it->path(), time});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  // Candidates from index 2 on are deleted. With three copies, only the oldest goes.
  for (size_t i = kMergedCopiesKept; i < candidates.size(); ++i) {
    // The fresh copy could rank below older ones if their write times are later. It is still kept.
    if (candidates[i].path == path) continue;
    // A failed delete is only logged, and the new path is returned anyway.
    if (::unlink(candidates[i].path.c_str()) != 0) {
      TARN_WARN(kLogTarget, "Could not delete the old merged copy {}: {}", display_path(candidates[i].path),
                Error::from_errno(errno).message());
    }
  }
  return path;
}

}  // namespace tarn_core::runtime::add_on
