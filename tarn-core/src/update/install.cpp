/*
 * Recognizes an installed copy of Tarn and writes the Windows batch script that replaces it.
 * installed_exe gets the running executable from current_exe and passes it to installed_exe_at.
 * script waits for the app's process, runs the installer and restarts the app. It embeds every
 * path through cmd_path so that quotes and percent signs survive cmd.exe.
 */
#include "tarn_core/update/install.h"

#include <fmt/format.h>

#include "tarn_core/text.h"

namespace fs = std::filesystem;

namespace tarn_core::update::install {

namespace {

// cmd.exe reads "%" as the start of a variable; doubled, it stands for itself.
std::string cmd_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : display_path(path)) {
    out += c;
    // Example: a path C:\a%b comes out as "C:\a%%b", quotes included.
    if (c == '%') out += '%';
  }
  return out + "\"";
}

}  // namespace

bool named_tarn_exe(const fs::path& path) {
  return text::equal_ignoring_ascii_case(path.filename().string(), "Tarn.exe");
}

std::optional<fs::path> installed_exe_at(const fs::path& exe) {
  std::error_code ec;
  if (!named_tarn_exe(exe) || !fs::is_regular_file(exe, ec)) return std::nullopt;
  if (!fs::is_regular_file(exe.parent_path() / "uninstall.exe", ec)) return std::nullopt;
  return exe;
}

std::optional<fs::path> installed_exe() {
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  return installed_exe_at(*exe);
}

std::string script(const fs::path& installer, const std::optional<fs::path>& exe, uint32_t pid) {
  const std::string inst = cmd_path(installer);
  std::string out;
  auto line = [&](const std::string& text) { out += text + "\r\n"; };
  line("@echo off");
  line("rem Tarn updating itself (tarn_core::update::install): wait for the app to exit,");
  line("rem install silently, start the new build.");
  line("set /a tries=0");
  line(":wait");
  // The pid is searched with spaces around it so that 12 does not match 123; when it is absent,
  // the app has ended and the script installs.
  line(fmt::format("tasklist /FI \"PID eq {0}\" /NH 2>nul | find \" {0} \" >nul || goto install", pid));
  line("set /a tries+=1");
  // After 30 rounds of ping -n 3 (about two seconds each), it installs even if the app still runs.
  line("if %tries% geq 30 goto install");
  line("ping -n 3 127.0.0.1 >nul");
  line("goto wait");
  line(":install");
  line(inst + " /S /UPDATE");
  if (exe) {
    line("ping -n 3 127.0.0.1 >nul");
    line("start \"\" " + cmd_path(*exe));
  }
  line("del " + inst + " >nul 2>&1");
  return out;
}

}  // namespace tarn_core::update::install
