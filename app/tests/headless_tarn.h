// The real programs as separate processes on fresh homes: started headless with a chosen environment,
// waited for, and logged in to over the loopback host.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/tests/http_client.h"
#include "support/test_support.h"

extern char** environ;

namespace tarn_test {

namespace headless_detail {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
}  // namespace headless_detail
using namespace headless_detail;

inline fs::path program(const char* name) { return fs::path(TARN_BINARY_DIR) / name; }

// The TARN_RS_ENGINES setting for `folder`, which holds the stand-ins under their Linux names.
inline std::string engines_setting(const fs::path& folder) {
  fs::create_directories(folder);
  return "TARN_RS_ENGINES=" + folder.string();
}

// A program in `folder` that runs the stand-in sd (tests/fakes/sd.py) under the name sd-cli.
inline void put_sd_cli(const fs::path& folder) {
  fs::create_directories(folder);
  const fs::path program = folder / "sd-cli";
  fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes/sd.py", program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
}

// Skips the test when the program it runs is not part of this build.
#define REQUIRE_PROGRAM(name) \
  if (!std::filesystem::exists(tarn_test::program(name))) GTEST_SKIP() << name << " is not built"

// Starts `prog` headless on `home` with `extra` in its environment (replacing a variable of the same
// name, TARN_RS_SHELL included) and `args` after its name; stdout and stderr to files. LOCALAPPDATA is
// left out unless given, so the installed-build lookup sees only the test's folders.
inline pid_t start(const fs::path& prog, const fs::path& home, const std::vector<std::string>& extra,
                   const fs::path& out_dir, const std::vector<std::string>& args = {}) {
  auto given = [&](const std::string& v) {
    return std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      return v.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
    });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (!given(v) && v.rfind("TARN_", 0) != 0 && v.rfind("DISPLAY=", 0) != 0 &&
        v.rfind("WAYLAND_DISPLAY=", 0) != 0 && v.rfind("SPDLOG_LEVEL=", 0) != 0 && v.rfind("LOCALAPPDATA=", 0) != 0)
      env.push_back(v);
  }
  env.push_back("TARN_RS_HOME=" + home.string());
  if (!given("TARN_RS_SHELL=")) env.push_back("TARN_RS_SHELL=headless");
  // Engines only from a folder of the test's own: a program on this machine's PATH never leaks in.
  if (!given("TARN_RS_ENGINES=")) {
    fs::create_directories(out_dir / "no-engines");
    env.push_back("TARN_RS_ENGINES=" + (out_dir / "no-engines").string());
  }
  for (const auto& x : extra) env.push_back(x);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_text = {prog.string()};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  fs::create_directories(out_dir);
  const std::string out = (out_dir / "stdout").string(), err = (out_dir / "stderr").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, arg_text[0].c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The exit status, or -1 when the child still runs after `limit` (it is then killed).
inline int wait_exit(pid_t pid, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

inline std::string read_or_empty(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A data file the application ships under runtime/ (the catalogue, the engine manifest), as the
// source tree holds it.
template <class Json = nlohmann::json>
Json builtin(const char* name) {
  return Json::parse(read_or_empty(fs::path(TARN_SOURCE_DIR) / "runtime" / name));
}

// Writes an nvidia-smi stand-in into `bin` that prints `rows`, and answers the PATH setting that finds
// it first. A plain shell script: a Python start-up can outlast the device query's 5 s limit on a
// loaded machine, and the program would then see no device.
inline std::string path_with_nvidia_smi(const fs::path& bin, const std::vector<std::string>& rows) {
  std::string script = "#!/bin/sh\n";
  for (const auto& row : rows) script += "printf '" + row + "\\n'\n";
  tarn_test::write_file(bin / "nvidia-smi", script);
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  return "PATH=" + bin.string() + ":" + std::getenv("PATH");
}

struct Session {
  uint16_t port = 0;
  std::string cookie;
};

inline Session login(const fs::path& home) {
  const fs::path host_file = home / "runtime/host.json";
  EXPECT_TRUE(eventually([&] { return fs::exists(host_file); }, 10s));
  std::this_thread::sleep_for(50ms);
  auto j = nlohmann::ordered_json::parse(read_or_empty(host_file));
  const std::string url = j["url"];
  Session s;
  s.port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto r = tarn_shell_test::http_request(s.port, "GET", "/?token=" + j["token"].get<std::string>(), {});
  EXPECT_EQ(r.status, 302);
  s.cookie = r.header("set-cookie").substr(0, r.header("set-cookie").find(';'));
  return s;
}

// One command over the loopback host: the status and the answer's JSON.
inline std::pair<int, nlohmann::ordered_json> invoke(const Session& s, const std::string& command,
                                                     const std::string& body = "{}") {
  auto r = tarn_shell_test::http_request(s.port, "POST", "/__ipc/" + command,
                                         {{"Cookie", s.cookie}, {"Content-Type", "application/json"}}, body);
  return {r.status, r.body.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(r.body)};
}

// The opener calls tarn-test recorded so far, from its test hooks' record.
inline nlohmann::ordered_json opener_calls(const Session& s) {
  auto r = tarn_shell_test::http_request(s.port, "GET", "/__test/record", {{"Cookie", s.cookie}});
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : nlohmann::ordered_json::parse(r.body)) {
    if (c["command"].get<std::string>().rfind("plugin:opener|", 0) == 0) out.push_back(c);
  }
  return out;
}

// tarn-test started headless on `home` and logged in to; sent SIGTERM when it goes, and expected to
// leave with 0.
class HeadlessTarn {
 public:
  HeadlessTarn(const fs::path& home, const std::vector<std::string>& env, const fs::path& out_dir)
      : pid_(start(program("tarn-test"), home, env, out_dir)), session_(login(home)) {}
  ~HeadlessTarn() {
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(pid_, 20s), 0);
  }
  HeadlessTarn(const HeadlessTarn&) = delete;
  HeadlessTarn& operator=(const HeadlessTarn&) = delete;

  const Session& session() const { return session_; }
  tarn_shell_test::Response ipc(const std::string& command, const std::string& body = "{}") const {
    return tarn_shell_test::http_request(session_.port, "POST", "/__ipc/" + command,
                                         {{"Cookie", session_.cookie}, {"Content-Type", "application/json"}}, body);
  }

 private:
  pid_t pid_;
  Session session_;
};

}  // namespace tarn_test
