// The computer's programs as one folder holding them, for in-process tests (no PATH).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "tarn_core/runtime/system_programs.h"

namespace tarn_test {

inline tarn_core::runtime::SystemPrograms programs_in(const std::filesystem::path& dir) {
  return [dir](std::string_view name) -> std::optional<std::filesystem::path> {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) return std::nullopt;
    return dir / name;
  };
}

}  // namespace tarn_test
