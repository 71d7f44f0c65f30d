#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/tests/http_client.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Starts a built program headless on a fresh home; answers its pid.
pid_t start_headless(const fs::path& program, const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TARN_RS_", 0) != 0 && v.rfind("DISPLAY=", 0) != 0) env.push_back(v);
  }
  env.push_back("TARN_RS_HOME=" + home.string());
  env.push_back("TARN_RS_SHELL=headless");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = program.string();
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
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
    const pid_t pid = start_headless(program, home.path());
    const fs::path host_file = home.path() / "runtime" / "host.json";
    for (int i = 0; i < 800 && !fs::exists(host_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(fs::exists(host_file)) << c.program;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto j = nlohmann::ordered_json::parse(tarn_test::read_file(host_file));
    const std::string url = j["url"];
    const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    auto login = tarn_shell_test::http_request(port, "GET", "/?token=" + j["token"].get<std::string>(), {});
    ASSERT_EQ(login.status, 302);
    const std::string cookie = login.header("set-cookie").substr(0, login.header("set-cookie").find(';'));
    EXPECT_EQ(tarn_shell_test::http_request(port, "GET", "/__test/record", {{"Cookie", cookie}}).status, c.record_status)
        << c.program;
    EXPECT_EQ(tarn_shell_test::http_request(port, "POST", "/__test/close-request", {{"Cookie", cookie}}).status == 200,
              c.record_status == 200)
        << c.program;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.program;
    EXPECT_FALSE(fs::exists(host_file)) << c.program;
  }
}

}  // namespace
