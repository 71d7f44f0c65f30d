// The outside programs of this computer, which the Linux build runs in place of engine packages.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"

namespace tarn_core::runtime {

// A program's name to its absolute path on this computer, or nothing when it is not there.
using SystemPrograms = std::function<std::optional<std::filesystem::path>(std::string_view program)>;

// The outcome of one search, with why nothing was found.
struct ProgramSearch {
  std::optional<std::filesystem::path> path;
  std::string why_not;  // empty when found
  // TARN_RS_ENGINES itself is unusable (relative, or no folder), not merely without the program.
  bool bad_setting = false;
};

// Searches only `engines_folder` when it is given and not blank, else every absolute folder of
// `path_value` in order, for a regular file with the execute bit.
ProgramSearch find_program(std::string_view program, std::optional<std::string_view> engines_folder,
                           std::string_view path_value);

// Reads TARN_RS_ENGINES and PATH afresh on every ask, so a program put in place meanwhile is found.
// Logs each program found once, and each reason for finding none once (a TARN_RS_ENGINES that names
// no usable folder as a warning).
SystemPrograms system_programs();

// What the user reads when a program is missing.
inline constexpr std::string_view kChatEngineMissing =
    "Chat needs llama.cpp's llama-server on this computer, and Tarn found none: put it on PATH or in the folder "
    "that TARN_RS_ENGINES names.";
inline constexpr std::string_view kPictureEngineMissing =
    "The picture engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder "
    "that TARN_RS_ENGINES names.";
inline constexpr std::string_view kVideoEngineMissing =
    "The video engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder "
    "that TARN_RS_ENGINES names.";
inline constexpr std::string_view kCaptionEngineMissing =
    "Tarn found no llama-server to write the captions: put it on PATH or in the folder that TARN_RS_ENGINES "
    "names.";
inline constexpr std::string_view kUvMissing =
    "uv is not on this computer: put it on PATH or in the folder that TARN_RS_ENGINES names.";
inline constexpr std::string_view kZellWindowsOnly = "Zell runs only in Tarn for Windows.";
// The Runtime page's line for a program that was not found.
inline constexpr std::string_view kProgramNotFound =
    "not found: put it on PATH or in the folder that TARN_RS_ENGINES names";

// The kind of an error that says an engine program is missing: callers show its message as it stands.
inline constexpr std::string_view kEngineMissingKind = "engine_missing";
// That error, with the sentence that says what to install.
inline Error program_missing_error(std::string_view sentence) {
  return Error(std::string(sentence)).with_kind(std::string(kEngineMissingKind));
}

}  // namespace tarn_core::runtime
