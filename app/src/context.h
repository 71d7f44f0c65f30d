// Tarn's description of itself for the window shell: identity, the window "main", the embedded
// page, the folders the page may read, and what the page may ask of the shell.
#pragma once

#include <filesystem>

#include "shell/context.h"

namespace tarn_lib {

inline constexpr const char* kAppIdentifier = "com.tarn.desktop";

// `home` narrows the opener's paths to the home folder.
tarn_shell::Context generate_context(const std::filesystem::path& home);

}  // namespace tarn_lib
