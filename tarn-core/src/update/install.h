// Handing a downloaded installer over to a script that outlives Tarn: the script's text, its start,
// and whether this executable is an installed copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarn_core/errors.h"
#include "tarn_core/update.h"

namespace tarn_core::update::install {

// Windows creation flags of the script's two start attempts: without a console window, out of the
// job and in a new process group; then the same without leaving the job.
inline constexpr uint32_t kScriptFlags = 0x09000200;
inline constexpr uint32_t kScriptFallbackFlags = 0x08000200;

// This process's executable; none when it cannot be found.
std::optional<std::filesystem::path> current_exe();
// Whether the file name is "Tarn.exe" in any ASCII letter case.
bool named_tarn_exe(const std::filesystem::path& path);
// `exe` when it is an installed copy: named Tarn.exe, a file, with "uninstall.exe" beside it.
std::optional<std::filesystem::path> installed_exe_at(const std::filesystem::path& exe);
// The running executable's path when it is an installed copy.
std::optional<std::filesystem::path> installed_exe();

// tarn-update.cmd: waits for `pid` to end, runs the installer with /S /UPDATE, starts `exe` again
// when given, deletes the installer. CR LF after every line.
std::string script(const std::filesystem::path& installer, const std::optional<std::filesystem::path>& exe,
                   uint32_t pid);

struct LaunchOptions {
  std::function<std::optional<std::filesystem::path>()> installed_exe = [] { return install::installed_exe(); };
  Starter starter = detached_starter();
  std::optional<uint32_t> pid;  // this process when none
  // How often and how far apart the script looks whether Tarn has ended before it installs anyway.
  int wait_checks = 30;
  std::chrono::milliseconds check_pause{2000};
};

// The same steps as a POSIX sh script, each path in single quotes.
std::string posix_script(const std::filesystem::path& installer, const std::optional<std::filesystem::path>& exe,
                         uint32_t pid, int wait_checks, std::chrono::milliseconds check_pause);

// Writes the update script beside the installer and starts it detached.
Result<void> launch(const std::filesystem::path& installer, const LaunchOptions& options = {});

}  // namespace tarn_core::update::install
