/*
 * Holds the text-only helpers behind the free-space lookup: a stripper for the Windows "\\?\"
 * prefix, a parser for /proc/self/mountinfo and a longest-mount matcher. parse_mountinfo turns the
 * kernel's text into mount paths in file order. longest_mount then picks the entry that contains a
 * path component by component, and the POSIX free_bytes asks statvfs about that entry.
 */
#include "tarn_core/train/free_bytes.h"

#include <algorithm>

namespace tarn_core::train {

namespace fs = std::filesystem;

// Example: "\\?\C:\data" becomes "C:\data", while "\\?\UNC\host\share" is returned unchanged,
// because cutting only the first four characters there would leave "UNC\host\share", which is not
// the share path.
std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  if (path.substr(0, kVerbatim.size()) == kVerbatim && path.substr(0, kVerbatimUnc.size()) != kVerbatimUnc) {
    path.remove_prefix(kVerbatim.size());
  }
  return std::string(path);
}

namespace {

// Walks both paths' components in step and is true when every component of `mount` equals the
// matching one of `path`. Example: mount "/mnt" matches "/mnt/data" but not "/mntx", which a plain
// string prefix test would have accepted.
bool leading_part(const fs::path& mount, const fs::path& path) {
  auto m = mount.begin();
  auto p = path.begin();
  for (; m != mount.end(); ++m, ++p) {
    // A trailing separator gives an empty last component; it matches anything.
    if (m->empty() && std::next(m) == mount.end()) return true;
    if (p == path.end() || *m != *p) return false;
  }
  return true;
}

}  // namespace

// Length is measured on the native string. Example: "/" and "/home" both contain "/home/a", and
// "/home" is longer, so it wins. Because of `>=`, an equal-length entry listed later replaces an
// earlier one.
std::optional<size_t> longest_mount(const fs::path& path, const std::vector<fs::path>& mount_points) {
  std::optional<size_t> best;
  size_t best_len = 0;
  for (size_t i = 0; i < mount_points.size(); ++i) {
    if (!leading_part(mount_points[i], path)) continue;
    const size_t len = mount_points[i].native().size();
    if (!best || len >= best_len) {
      best = i;
      best_len = len;
    }
  }
  return best;
}

// Lines are split at "\n", and a last line without one is still read. Only the fifth
// space-separated field is kept.
std::vector<fs::path> parse_mountinfo(std::string_view text) {
  std::vector<fs::path> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Fields: id, parent, major:minor, root, mount point, ...
    size_t start = 0;
    std::string_view field;
    for (int i = 0; i < 5; ++i) {
      start = line.find_first_not_of(' ', start);
      if (start == std::string_view::npos) break;
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      field = line.substr(start, end - start);
      start = end;
      // Earlier fields are cleared, so a line with fewer than five fields leaves `field` empty and
      // is skipped below.
      if (i < 4) field = {};
    }
    if (field.empty()) continue;
    std::string decoded;
    // A backslash followed by three octal digits is one byte: "/mnt/my\040disk" gives 4*8+0 = 32,
    // a space, so the path becomes "/mnt/my disk". A backslash without three octal digits after it
    // is kept as it is.
    for (size_t i = 0; i < field.size(); ++i) {
      if (field[i] == '\\' && i + 3 < field.size() && std::all_of(field.begin() + i + 1, field.begin() + i + 4,
                                                                      [](char c) { return c >= '0' && c <= '7'; })) {
        decoded += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
        i += 3;
      } else {
        decoded += field[i];
      }
    }
    out.emplace_back(decoded);
  }
  return out;
}

}  // namespace tarn_core::train
