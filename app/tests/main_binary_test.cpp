#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/tests/http_client.h"
#include "headless_tarn.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Starts a built program in `mode` on a fresh home, without a display, with `extra` ("NAME=value") in
// place of any variable of the same name; its output goes beside the home. Answers its pid.
pid_t start_in(const fs::path& program, const fs::path& home, const std::string& mode = "headless",
               std::vector<std::string> extra = {}) {
  extra.push_back("TARN_RS_SHELL=" + mode);
  return tarn_test::start(program, home, extra, home.string() + "-out");
}

using tarn_test::Session;

// Logs in once the program wrote host.json; nothing when it never did.
std::optional<Session> login(const fs::path& home) {
  if (!tarn_test::eventually([&] { return fs::exists(home / "runtime" / "host.json"); }, 10s)) return std::nullopt;
  return tarn_test::login(home);
}

tarn_shell_test::Response ipc(const Session& s, const std::string& command) {
  return tarn_shell_test::http_request(s.port, "POST", "/__ipc/" + command, {{"Cookie", s.cookie}}, "{}");
}

// Ends the program as the system would and answers whether it left with 0.
bool stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test-control routes exist in tarn-test only; the plain program answers them as unknown.
TEST(TarnBinary, TestHooksOnlyInTheTestBuild) {
  struct Case {
    const char* program;
    int record_status;
  } cases[] = {{"tarn", 404}, {"tarn-test", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = fs::path(TARN_BINARY_DIR) / c.program;
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
    tarn_test::TempDir home;
    const pid_t pid = start_in(program, home.path());
    const fs::path host_file = home.path() / "runtime" / "host.json";
    const auto session = login(home.path());
    ASSERT_TRUE(session) << c.program;
    const uint16_t port = session->port;
    const std::string& cookie = session->cookie;
    EXPECT_EQ(tarn_shell_test::http_request(port, "GET", "/__test/record", {{"Cookie", cookie}}).status, c.record_status)
        << c.program;
    EXPECT_EQ(tarn_shell_test::http_request(port, "POST", "/__test/close-request", {{"Cookie", cookie}}).status == 200,
              c.record_status == 200)
        << c.program;
    EXPECT_TRUE(stop(pid)) << c.program;
    EXPECT_FALSE(fs::exists(host_file)) << c.program;
  }
}

// A folder holding `nvidia-smi`: the stand-in in `mode`, writing the process id of each run to `pid_file`.
fs::path stand_in_nvidia_smi(const fs::path& dir, const std::string& mode, const fs::path& pid_file) {
  const fs::path program = dir / "nvidia-smi";
  tarn_test::write_file(program, "#!/bin/sh\nexec python3 -S " TARN_SOURCE_DIR "/tests/fakes/nvidia-smi --fake-mode=" + mode +
                                     " --fake-pid=" + pid_file.string() + " \"$@\"\n");
  ::chmod(program.c_str(), 0755);
  return dir;
}

// No browser loads the page in these checks, so the page watchdog must not hand over meanwhile.
const std::string kNoPageWatchdog = "TARN_TEST_PAGE_WATCHDOG_MS=3600000";
// The program waits for the nvidia-smi stand-in as long as it runs: one that answers is waited for
// however busy the machine, and one that hangs hangs until the test ends it.
const std::string kNoDeviceQueryLimit = "TARN_TEST_NVIDIA_SMI_LIMIT_MS=3600000";

std::string path_with(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return "PATH=" + dir.string() + (path ? ":" + std::string(path) : "");
}

// Running, and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::optional<pid_t> pid_in(const fs::path& file) {
  const std::string text = tarn_test::read_file(file);
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// The runtime and GPU commands of the program (its test build, for the longer page watchdog) over
// the stand-in nvidia-smi, or over the engine's device listing with no engine installed.
TEST(TarnBinary, RuntimeCommandsAnswerFromTheDevices) {
  const std::string devices =
      R"([{"index":0,"name":"NVIDIA GeForce RTX 4090","totalBytes":25757220864,"freeBytes":24117248000,)"
      R"("driverVersion":"560.94","computeCapability":"8.9","vendor":"nvidia","integrated":false},)"
      R"({"index":2,"name":"Tesla T4","totalBytes":16106127360,"freeBytes":15728640000,)"
      R"("driverVersion":"560.94","computeCapability":"7.5","vendor":"nvidia","integrated":false}])";
  const std::string metrics =
      R"([{"index":0,"usagePercent":5.0,"temperatureC":41.0},{"index":2,"usagePercent":null,"temperatureC":null}])";
  auto status = [](const std::string& backend, const std::string& devices, const std::string& budget) {
    return R"({"backend":")" + backend +
           R"(","videoEngineVersion":"master-964-1d0a58a","videoEngineInstalled":false,)"
           R"("captionEngineVersion":"b10752","captionEngineInstalled":false,"devices":)" +
           devices + R"(,"budgetBytes":)" + budget +
           R"(,"videoBusy":false,"installedModels":[],"downloads":{},"recentEvents":[],)"
           R"("programs":{"llama-server":null,"sd-cli":null,"uv":null}})";
  };
  struct Case {
    const char* name;
    const char* mode;
    bool engine_inventory;
    std::string init, status, snapshot;
  } cases[] = {
      {"nvidia-smi lists two cards", "good", false, R"({"backendLabel":"NVIDIA CUDA 12","systemEngines":true})",
       status("CUDA", devices, "38772146176"), R"({"devices":)" + devices + R"(,"metrics":)" + metrics + "}"},
      {"nvidia-smi fails", "fail", false, R"({"backendLabel":"Vulkan","systemEngines":true})", status("VULKAN", "[]", "0"),
       R"({"devices":[],"metrics":[]})"},
      {"the engine's listing without an engine", "good", true, R"({"backendLabel":"Vulkan","systemEngines":true})",
       status("VULKAN", "[]", "0"), R"({"devices":[],"metrics":[]})"},
  };
  const fs::path program = fs::path(TARN_BINARY_DIR) / "tarn-test";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir temp;
    std::vector<std::string> env = {path_with(stand_in_nvidia_smi(temp.path(), c.mode, temp / "nvidia-smi.pid")),
                                    kNoPageWatchdog, kNoDeviceQueryLimit};
    if (c.engine_inventory) env.push_back("TARN_RS_INVENTORY=engine");
    const pid_t pid = start_in(program, temp / "home", "headless", env);
    const auto session = login(temp / "home");
    ASSERT_TRUE(session);
    struct Answer {
      const char* command;
      const std::string& body;
    } answers[] = {{"runtime_init", c.init},
                   {"runtime_status", c.status},
                   {"gpu_snapshot", c.snapshot},
                   {"runtime_gpu_load", "0.0"}};
    for (const auto& a : answers) {
      const auto got = ipc(*session, a.command);
      EXPECT_EQ(got.status, 200) << a.command;
      EXPECT_EQ(got.body, a.body) << a.command;
    }
    EXPECT_TRUE(stop(pid));
  }
}

// The brand mark's poll never waits for a hanging nvidia-smi while nothing renders.
TEST(TarnBinary, GpuLoadAnswersWhileNvidiaSmiHangs) {
  const fs::path program = fs::path(TARN_BINARY_DIR) / "tarn-test";
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  tarn_test::TempDir temp;
  const fs::path pid_file = temp / "nvidia-smi.pid";
  const pid_t pid = start_in(program, temp / "home", "headless",
                             {path_with(stand_in_nvidia_smi(temp.path(), "hang", pid_file)), kNoPageWatchdog,
                              kNoDeviceQueryLimit});
  const auto session = login(temp / "home");
  ASSERT_TRUE(session);
  // The start's own device query hangs until the test ends it. A snapshot asked for meanwhile
  // waits for it; the load must be answered while it still hangs.
  std::optional<pid_t> hanging;
  const bool hangs = tarn_test::eventually([&] {
    hanging = pid_in(pid_file);
    return hanging && running(*hanging);
  }, 60s);
  if (!hangs) {
    ADD_FAILURE() << "no device query hangs";
    stop(pid);
    return;
  }
  std::atomic<bool> snapshot_answered{false};
  std::thread snapshot([&] {
    try {
      (void)ipc(*session, "gpu_snapshot");
    } catch (const std::exception&) {
      // The program is gone; the checks below say so.
    }
    snapshot_answered = true;
  });
  bool answered_during_hang = false;
  std::optional<tarn_shell_test::Response> r;
  try {
    r = ipc(*session, "runtime_gpu_load");
  } catch (const std::exception&) {
  }
  if (r) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "0.0");
    answered_during_hang = running(*hanging);
  }
  EXPECT_TRUE(answered_during_hang);
  // Ends each hanging query, the snapshot's own included, until the snapshot has its answer.
  while (!snapshot_answered) {
    if (auto p = pid_in(pid_file); p && running(*p)) ::kill(*p, SIGKILL);
    std::this_thread::sleep_for(25ms);
  }
  snapshot.join();
  EXPECT_TRUE(stop(pid));
  // A run the program no longer waits for would sleep on.
  if (auto left = pid_in(pid_file)) ::kill(*left, SIGKILL);
}

// A copy of tarn without the window module beside it has no window mode: it serves headless and
// its log says which module it could not load.
TEST(TarnBinary, WindowModeWithoutTheModuleServesHeadless) {
  const fs::path built = fs::path(TARN_BINARY_DIR) / "tarn";
  if (!fs::exists(built)) GTEST_SKIP() << built << " is not built";
  tarn_test::TempDir temp;
  const fs::path program = temp.path() / "bin" / "tarn";
  fs::create_directories(program.parent_path());
  fs::copy_file(built, program);
  ASSERT_FALSE(fs::exists(program.parent_path() / "libtarn-window.so"));
  const fs::path home = temp.path() / "home";
  const pid_t pid = start_in(program, home, "window");
  const fs::path host_file = home / "runtime" / "host.json";
  for (int i = 0; i < 400 && !fs::exists(host_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(host_file));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string log = tarn_test::read_file(home / "logs" / "tarn.log");
  const std::string module = (program.parent_path() / "libtarn-window.so").string();
  EXPECT_NE(log.find("WARN tarn_shell::shell"), std::string::npos) << log;
  EXPECT_NE(log.find("The window module " + module + " could not be loaded"), std::string::npos) << log;
  EXPECT_NE(log.find("in headless mode"), std::string::npos) << log;
}

}  // namespace
