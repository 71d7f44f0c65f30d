// Free space of the disk that holds a path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::train {

// All free bytes of the volume holding `path` (measured on its nearest existing parent; not the
// share left to the user), or none when that cannot be told. Blocking.
std::optional<uint64_t> free_bytes(const std::filesystem::path& path);

// Windows rules, as text: a "\\?\" prefix is dropped unless it starts a "\\?\UNC\" path.
std::string strip_verbatim_prefix(std::string_view path);

// Of `mount_points` in list order, the index of the longest one that is a leading part of `path`
// compared component by component; the later one on a tie.
std::optional<size_t> longest_mount(const std::filesystem::path& path,
                                    const std::vector<std::filesystem::path>& mount_points);

// The mount points of /proc/self/mountinfo's text, in its order, octal escapes decoded.
std::vector<std::filesystem::path> parse_mountinfo(std::string_view text);

}  // namespace tarn_core::train
