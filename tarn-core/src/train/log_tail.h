// The end of a training log, as the page and the failure texts show it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarn_core::train {

// The last 200 lines of the last 65,536 bytes of `file`, invalid UTF-8 replaced, lines split at
// "\n" with a "\r" before it dropped, joined by "\n". Empty when the file cannot be read.
std::string log_tail(const std::filesystem::path& file);
// The same over bytes already read (the last 65,536 of them).
std::string tail_lines(std::string_view bytes);

}  // namespace tarn_core::train
