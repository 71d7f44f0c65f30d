// The start-up hand-over: a forwarding copy that an installer left in an old install folder starts
// the installed build instead of itself, and the installed build later removes the forwarder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/update.h"

namespace tarn_core::update::handover {

inline constexpr std::string_view kHandedOver = "--handed-over";
inline constexpr const char* kMarker = "tarn-handover.txt";

// Windows creation flags of the two start attempts: out of the job and in a new process group;
// then only the new process group.
inline constexpr uint32_t kStartFlags = 0x01000200;
inline constexpr uint32_t kStartFallbackFlags = 0x00000200;

// The install folder the per-user registry value names. Linux has no such value: always none.
std::optional<std::filesystem::path> registry_install_folder();

// Whether any argument, the program name included, is exactly "--handed-over".
bool was_handed_over(const std::vector<std::string>& args);
// Named Tarn.exe, the marker beside it, and no readable "uninstall.exe" there.
bool is_forwarder(const std::filesystem::path& exe);
// The installed Tarn.exe: the registry's folder, else <LOCALAPPDATA>/Programs/Tarn; existing files only.
std::optional<std::filesystem::path> installed_build(
    const std::function<std::optional<std::filesystem::path>()>& registry_folder, const EnvLookup& env);
std::optional<std::filesystem::path> installed_build();
// Where an installer may have left a forwarder: <LOCALAPPDATA>/Tarn/app, then <LOCALAPPDATA>/Tarn.
std::vector<std::filesystem::path> forwarder_folders(const EnvLookup& env);
std::vector<std::filesystem::path> forwarder_folders();
// Whether two paths name the same executable: canonical forms, else the paths component by component.
bool same_executable(const std::filesystem::path& a, const std::filesystem::path& b);

struct HandOverSeams {
  std::function<std::optional<std::filesystem::path>()> current_exe;
  std::function<std::optional<std::filesystem::path>()> installed_build;
  Starter starter = detached_starter();
};
// True when this copy was a forwarder and the installed build has been started with `args` (the
// program name first) and "--handed-over": the caller ends this start at once.
bool hand_over(const std::vector<std::string>& args, const HandOverSeams& seams);
bool hand_over(const std::vector<std::string>& args);

enum class Cleaned { Removed, NothingToDo };

struct CleanSeams {
  std::function<std::error_code(const std::filesystem::path&)> remove;  // std::filesystem::remove's error
  std::chrono::milliseconds pause{500};                                // between failed tries
  std::function<void(std::chrono::milliseconds)> sleep;                // std::this_thread::sleep_for
};
// Removes the forwarder in `folder` when it was handed over or its marker is at least 10 minutes
// old at `now`; the error of the removal that failed otherwise.
Result<Cleaned> clean_forwarder(const std::filesystem::path& folder, bool handed_over,
                                std::chrono::system_clock::time_point now, int tries = 20,
                                const CleanSeams& seams = {});
// Cleans each folder in order and logs what happened.
void cleanup(const std::vector<std::filesystem::path>& folders, bool handed_over,
             const std::function<std::chrono::system_clock::time_point()>& clock = std::chrono::system_clock::now,
             const CleanSeams& seams = {});
// Runs cleanup on a plain thread of its own that is never joined; fails only when no thread starts.
Result<void> spawn_cleanup(std::vector<std::filesystem::path> folders, bool handed_over);

}  // namespace tarn_core::update::handover
