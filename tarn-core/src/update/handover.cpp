/*
 * Implements the hand-over between a forwarding Tarn.exe left in an old folder and the installed
 * build. hand_over checks that the running executable is a forwarder, finds the installed build,
 * and starts it detached with the same arguments plus kHandedOver, reporting true so the caller
 * can end this start. clean_forwarder deletes a forwarder and its marker, at once when handed over
 * and otherwise only once the marker is old; cleanup runs it over a list of folders such as
 * forwarder_folders gives, and spawn_cleanup does so on a thread of its own. The seams structs let
 * callers replace the executable lookups, the starter, the removal and the sleep.
 */
#include "tarn_core/update/handover.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "tarn_core/logging.h"
#include "tarn_core/text.h"
#include "tarn_core/update/install.h"

namespace fs = std::filesystem;

namespace tarn_core::update::handover {

namespace {

constexpr const char* kTarget = "tarn_core::update::handover";
// Without a hand-over, a forwarder is removed only once its marker is at least this old.
constexpr std::chrono::seconds kMarkerAge{600};
// With the default 500 ms pause between failures, 20 tries wait at most 19 × 500 ms = 9.5 s in
// all.
constexpr int kRemoveTries = 20;

// A missing lookup, an unset variable and an empty value are all treated alike as none.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
  auto v = env ? env(name) : std::nullopt;
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Whether an entry's metadata can be read; any failure counts as absent.
bool readable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

std::error_code remove_file(const fs::path& p) {
  std::error_code ec;
  // fs::remove returns false without an error when nothing was there; that case is given
  // no_such_file_or_directory so callers see one error for an absent file.
  if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec;
}

}  // namespace

bool was_handed_over(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), kHandedOver) != args.end();
}

bool is_forwarder(const fs::path& exe) {
  if (!install::named_tarn_exe(exe)) return false;
  const fs::path folder = exe.parent_path();
  std::error_code ec;
  // A readable uninstall.exe marks a real install, where Tarn.exe is the program itself even if a
  // marker sits beside it.
  return fs::is_regular_file(folder / kMarker, ec) && !readable(folder / "uninstall.exe");
}

std::optional<fs::path> installed_build(const std::function<std::optional<fs::path>()>& registry_folder,
                                        const EnvLookup& env) {
  std::error_code ec;
  // The registry's folder wins when it holds a Tarn.exe; a folder without the file falls through
  // to the per-user Programs folder rather than failing.
  if (auto folder = registry_folder ? registry_folder() : std::nullopt; folder && !folder->empty()) {
    const fs::path candidate = *folder / "Tarn.exe";
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  if (auto local = non_empty(env, "LOCALAPPDATA")) {
    const fs::path candidate = fs::path(*local) / "Programs" / "Tarn" / "Tarn.exe";
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> installed_build() { return installed_build(registry_install_folder, process_env()); }

std::vector<fs::path> forwarder_folders(const EnvLookup& env) {
  auto local = non_empty(env, "LOCALAPPDATA");
  if (!local) return {};
  // Both folders are returned whether or not they exist; clean_forwarder treats a folder without a
  // marker as nothing to do.
  return {fs::path(*local) / "Tarn" / "app", fs::path(*local) / "Tarn"};
}

std::vector<fs::path> forwarder_folders() { return forwarder_folders(process_env()); }

bool same_executable(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  // canonical fails on a path that does not resolve; the paths are then compared as given, so two
  // spellings of one file count as different.
  const fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

bool hand_over(const std::vector<std::string>& args, const HandOverSeams& seams) {
  // Each seam left empty falls back to the real lookup.
  const auto exe = seams.current_exe ? seams.current_exe() : install::current_exe();
  if (!exe || !is_forwarder(*exe)) return false;
  const auto installed = seams.installed_build ? seams.installed_build() : installed_build();
  std::error_code ec;
  // Each of these outcomes, including an installed path that resolves to this forwarder itself,
  // leaves the current copy running.
  if (!installed || !fs::is_regular_file(*installed, ec) || same_executable(*installed, *exe)) {
    TARN_WARN(kTarget, "{} stands in for an installed Tarn, but none was found; running from here", display_path(*exe));
    return false;
  }
  process::DetachedCommand cmd;
  cmd.program = *installed;
  // args[0] is skipped because cmd.program names the new executable, and any earlier kHandedOver
  // is dropped so exactly one ends the list: {"old/Tarn.exe", "x", "--handed-over"} gives {"x",
  // "--handed-over"}.
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] != kHandedOver) cmd.args.push_back(args[i]);
  cmd.args.emplace_back(kHandedOver);
  // The installed build runs from its own folder, not from this process's working directory.
  cmd.cwd = installed->parent_path();
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = process::Stdio::Inherit;
  // kStartFlags is tried first and kStartFallbackFlags after any failure; only the second
  // attempt's error reaches the log.
  if (auto r = start_with_fallback(seams.starter, cmd, kStartFlags, kStartFallbackFlags); !r) {
    TARN_WARN(kTarget, "Could not start {} from {}: {}; running from here", display_path(*installed),
              display_path(*exe), r.error().full());
    return false;
  }
  TARN_INFO(kTarget, "Started from {}, where an older Tarn was; handed over to {}", display_path(*exe),
            display_path(*installed));
  return true;
}

bool hand_over(const std::vector<std::string>& args) { return hand_over(args, HandOverSeams{}); }

Result<Cleaned> clean_forwarder(const fs::path& folder, bool handed_over, std::chrono::system_clock::time_point now,
                                int tries, const CleanSeams& seams) {
  // An empty remove seam falls back to remove_file, whose error for an absent file is the one
  // tolerated below.
  const auto remove = seams.remove ? seams.remove : remove_file;
  const fs::path marker = folder / kMarker;
  std::error_code ec;
  const auto written = fs::last_write_time(marker, ec);
  // A marker whose time cannot be read, a missing one included, means there is no forwarder to
  // clean.
  if (ec) return Cleaned::NothingToDo;
  // An installed copy lives here: its Tarn.exe is no forwarder.
  if (readable(folder / "uninstall.exe")) return Cleaned::NothingToDo;
  if (!handed_over) {
    // A marker dated in the future is not old.
    const auto age = now - std::chrono::file_clock::to_sys(written);
    // A marker written 9 minutes before now has an age of 540 s, under 600 s, so it stays until a
    // later start.
    if (age < kMarkerAge) return Cleaned::NothingToDo;
  }
  // Attempts count from 1, so tries = 20 means at most 20 removals and 19 pauses; tries of 0 or
  // less still makes one attempt.
  for (int attempt = 1;; ++attempt) {
    const std::error_code failed = remove(folder / "Tarn.exe");
    // Gone already is as good as removed.
    if (!failed || failed == std::errc::no_such_file_or_directory) break;
    if (attempt >= tries) return Error::from_error_code(failed);
    if (seams.sleep) {
      seams.sleep(seams.pause);
    } else {
      std::this_thread::sleep_for(seams.pause);
    }
  }
  // The marker goes only after Tarn.exe is gone, so a run that fails above leaves it for the next
  // start to try again.
  if (const std::error_code failed = remove(marker)) return Error::from_error_code(failed);
  // Only a folder named app, in any case, is removed, never the Tarn folder above it; the error of
  // that removal is ignored.
  if (text::equal_ignoring_ascii_case(folder.filename().string(), "app")) {
    // Only an emptied folder goes; one that still holds anything stays.
    fs::remove(folder, ec);
  }
  return Cleaned::Removed;
}

void cleanup(const std::vector<fs::path>& folders, bool handed_over,
             const std::function<std::chrono::system_clock::time_point()>& clock, const CleanSeams& seams) {
  for (const auto& folder : folders) {
    // The clock is read once per folder, so each marker's age is judged when its folder is
    // reached.
    auto r = clean_forwarder(folder, handed_over, clock(), kRemoveTries, seams);
    // A failure in one folder is only logged; the folders after it are still cleaned.
    if (!r) {
      TARN_WARN(kTarget, "Could not remove the Tarn.exe left in {}: {}; trying again at the next start",
                display_path(folder), r.error().full());
    } else if (*r == Cleaned::Removed) {
      TARN_INFO(kTarget, "Removed the Tarn.exe the installer had left in {} for the old Tarn's updater",
                display_path(folder));
    }
  }
}

Result<void> spawn_cleanup(std::vector<fs::path> folders, bool handed_over) {
  try {
    // The folders move into the thread, which outlives this call, and cleanup runs with its
    // default clock and seams; std::thread reports a failure to start as std::system_error, the
    // only error caught here.
    std::thread([folders = std::move(folders), handed_over] { cleanup(folders, handed_over); }).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("failed to spawn thread");
  }
  return ok();
}

}  // namespace tarn_core::update::handover
