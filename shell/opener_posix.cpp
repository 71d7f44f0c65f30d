#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tarn_core/process/detached.h"

extern char** environ;

namespace tarn_shell {

namespace {

// Where the C library looks for a program when PATH is not set.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

// Starts `name`, found on PATH as the C library finds it, with `arg`, without a shell and outside
// Tarn's job; its output goes where Tarn's does.
tarn_core::Result<void> start_on_path(const std::string& name, const std::string& arg) {
  const char* path = std::getenv("PATH");
  tarn_core::process::DetachedCommand cmd;
  // The empty path when it is not found: its start then fails as a missing file's does.
  cmd.program = tarn_core::process::find_executable(name, path ? path : kDefaultPath, true);
  cmd.args = {arg};
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = tarn_core::process::Stdio::Inherit;
  auto r = tarn_core::process::start_detached(cmd);
  if (!r) return std::move(r).error().context("Could not start " + name);
  return tarn_core::ok();
}

// Runs `argv` without a shell and waits for it; true when it exited with status 0.
bool run_ok(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

tarn_core::Result<void> open_url(const std::string& url) { return start_on_path("xdg-open", url); }

tarn_core::Result<void> open_path(const std::string& path) { return start_on_path("xdg-open", path); }

tarn_core::Result<void> reveal_item_in_dir(const std::string& path) {
  // The file manager interface selects the file; without it, open the folder.
  std::string uri = "file://" + path;
  if (run_ok({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
              "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
              "string:"})) {
    return tarn_core::ok();
  }
  return start_on_path("xdg-open", std::filesystem::path(path).parent_path().string());
}

}  // namespace tarn_shell
