// Whole-file replacement that a reader never sees half done.
#pragma once

#include <filesystem>
#include <string_view>

#include "errors.h"

namespace tarn_core::fsutil {

// Writes `bytes` to a temporary sibling of `target` (extension replaced by "tmp-<pid>"), flushes it
// to disk and renames it over `target`. Writers of one target inside this process take turns.
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary sibling write_atomic uses for `target`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace tarn_core::fsutil
