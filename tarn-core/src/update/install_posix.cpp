// The Linux launcher: the installer made executable and a POSIX sh script with the Windows script's
// steps, started in a session of its own so that it outlives Tarn.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/update/install.h"

namespace fs = std::filesystem;

namespace tarn_core::update::install {

namespace {

constexpr const char* kTarget = "tarn_core::update::install";
constexpr const char* kShell = "/bin/sh";

// Single quotes keep every byte as it is; a quote inside closes, escapes and reopens them.
std::string sh_quote(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) {
    // Example: /tmp/it's becomes '/tmp/it'\''s', which sh reads back as the same path.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::optional<fs::path> current_exe() {
  std::error_code ec;
  // /proc/self/exe is Linux's link to the running binary's file.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::string posix_script(const fs::path& installer, const std::optional<fs::path>& exe, uint32_t pid,
                         int wait_checks, std::chrono::milliseconds check_pause) {
  const std::string inst = sh_quote(installer);
  // The pause in seconds, as sleep takes it: 2000 ms gives "2" and 1500 ms gives "1.5", because
  // {:g} drops trailing zeros.
  const std::string pause = fmt::format("{:g}", static_cast<double>(check_pause.count()) / 1000.0);
  std::string out;
  out += "#!/bin/sh\n";
  out += "# Tarn updating itself (tarn_core::update::install): wait for the app to exit,\n";
  out += "# install silently, start the new build.\n";
  out += "tries=0\n";
  // kill -0 sends no signal and only tests whether the pid exists, so the loop ends as soon as
  // Tarn is gone.
  out += fmt::format("while kill -0 {} 2>/dev/null; do\n", pid);
  out += "  tries=$((tries + 1))\n";
  // With the defaults of 30 checks and 2 s, the script waits about a minute before it installs
  // anyway.
  out += fmt::format("  if [ \"$tries\" -ge {} ]; then break; fi\n", wait_checks);
  out += fmt::format("  sleep {}\n", pause);
  out += "done\n";
  out += inst + " /S /UPDATE\n";
  if (exe) {
    out += fmt::format("sleep {}\n", pause);
    // The new build starts in the background, so the script goes on to delete the installer
    // without waiting for it.
    out += sh_quote(*exe) + " &\n";
  }
  out += "rm -f " + inst + "\n";
  return out;
}

Result<void> launch(const fs::path& installer, const LaunchOptions& options) {
  const fs::path folder = installer.parent_path();
  // A bare file name has an empty parent path, which leaves no folder to write the script beside
  // the installer.
  if (folder.empty()) return Error("the installer has no folder");
  // The script runs the installer itself, as Windows would.
  if (::chmod(installer.c_str(), 0700) != 0) return errors::context_path(Error::from_errno(errno), installer);
  const fs::path script_path = folder / "tarn-update.sh";
  // An empty installed_exe function counts as not installed: the script then only installs and
  // never restarts.
  const auto exe = options.installed_exe ? options.installed_exe() : std::nullopt;
  if (!exe) TARN_INFO(kTarget, "Update: this copy is not an installed one, so the new build is not started afterwards");
  // The default is this process's own pid, so the script waits for the caller itself to exit.
  const uint32_t pid = options.pid.value_or(static_cast<uint32_t>(::getpid()));
  const std::string text = posix_script(installer, exe, pid, options.wait_checks, options.check_pause);
  if (auto r = fsutil::write_file(script_path, text); !r) {
    return std::move(r).error().context(fmt::format("could not write {}", display_path(script_path)));
  }
  process::DetachedCommand cmd;
  cmd.program = kShell;
  cmd.args = {script_path.string()};
  if (auto r = start_with_fallback(options.starter, cmd, kScriptFlags, kScriptFallbackFlags); !r) {
    return std::move(r).error().context("could not start the update script");
  }
  return ok();
}

}  // namespace tarn_core::update::install
