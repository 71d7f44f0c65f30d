#include "shell/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace tarn_shell {

namespace {

// Starts `argv` without a shell and reaps it on a thread of its own.
tarn_core::Result<void> spawn_detached(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return tarn_core::Error::from_errno(rc).context("Could not start " + argv[0]);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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

tarn_core::Result<void> open_url(const std::string& url) { return spawn_detached({"xdg-open", url}); }

tarn_core::Result<void> open_path(const std::string& path) { return spawn_detached({"xdg-open", path}); }

tarn_core::Result<void> reveal_item_in_dir(const std::string& path) {
  // The file manager interface selects the file; without it, open the folder.
  std::string uri = "file://" + path;
  if (run_ok({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
              "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
              "string:"})) {
    return tarn_core::ok();
  }
  return spawn_detached({"xdg-open", std::filesystem::path(path).parent_path().string()});
}

}  // namespace tarn_shell
