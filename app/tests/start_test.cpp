// The whole start-up of the real programs on fresh homes: the fatal exits, the page watchdog's
// hand-over to a fresh copy, the window watchdog and the hand-over of a second start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "process_support.h"
#include "shell/tests/http_client.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarn_test::count;
using tarn_test::eventually;
using tarn_test::login;
using tarn_test::program;
using tarn_test::read_or_empty;
using tarn_test::Session;
using tarn_test::start;
using tarn_test::wait_exit;

// Live (not zombie) processes whose environment names `home`: every copy started on it.
std::vector<pid_t> copies_on(const fs::path& home) {
  const std::string needle = "TARN_RS_HOME=" + home.string();
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_or_empty(e.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    const std::string env = read_or_empty(e.path() / "environ");
    size_t at = 0;
    while (at < env.size()) {
      const size_t end = env.find('\0', at);
      if (env.compare(at, end - at, needle) == 0) {
        out.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

std::vector<std::string> window_calls(const Session& s) {
  auto r = tarn_shell_test::http_request(s.port, "GET", "/__test/record", {{"Cookie", s.cookie}});
  std::vector<std::string> out;
  for (const auto& c : nlohmann::ordered_json::parse(r.body)) out.push_back(c["command"]);
  return out;
}

const std::string kTakesOver = "ERROR tarn_lib: The window did not load its page within ";
const std::string kEndsAgain = "ERROR tarn_lib: The window did not load its page again; Tarn ends\n";
const std::string kBox =
    "ERROR tarn_core::instance: Tarn could not open its window. Restart the computer, then open Tarn again.\n";

TEST(StartUp, AHomeBelowARegularFileEndsWith101AndNoLog) {
  REQUIRE_PROGRAM("tarn");
  tarn_test::TempDir temp;
  tarn_test::write_file(temp / "file", "");
  const pid_t pid = start(program("tarn"), temp / "file/home", {}, temp / "out");
  EXPECT_EQ(wait_exit(pid, 10s), 101);
  const std::string err = read_or_empty(temp / "out/stderr");
  EXPECT_EQ(err.rfind("Tarn cannot create its home folder: ", 0), 0u) << err;
  EXPECT_EQ(count(err, "\n"), 1u) << err;
  for (const auto& e : fs::recursive_directory_iterator(temp.path())) {
    EXPECT_NE(e.path().filename(), "tarn.log") << e.path();
  }
}

// The page watchdog with nothing loading the page: the first copy starts a fresh one and ends; the
// fresh copy waits for it, prints its own address, finds its page unloaded again, says so and
// ends. No third copy.
void relaunch_cycle(const char* name, const std::vector<std::string>& env, Clock::duration limit,
                    const std::string& limit_text) {
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  const auto began = Clock::now();
  const pid_t first = start(program(name), home, env, temp / "out");
  EXPECT_EQ(wait_exit(first, limit + 20s), 0);
  const auto first_ran = Clock::now() - began;
  EXPECT_GE(first_ran, limit);
  EXPECT_LT(first_ran, limit + 10s);
  const fs::path log_file = home / "logs/tarn.log";
  EXPECT_EQ(count(read_or_empty(log_file), kTakesOver + limit_text + "s; a fresh Tarn takes over\n"), 1u)
      << read_or_empty(log_file);

  // The fresh copy is nobody's child here: watch its log lines and the process table.
  EXPECT_TRUE(eventually([&] { return count(read_or_empty(log_file), kBox) == 1; }, limit + 20s))
      << read_or_empty(log_file);
  const auto second_ran = Clock::now() - began - first_ran;
  EXPECT_GE(second_ran, limit - 1s);
  EXPECT_TRUE(eventually([&] { return copies_on(home).empty(); }, 10s));
  // Long enough for a third copy to have shown itself.
  std::this_thread::sleep_for(std::min<Clock::duration>(limit, 3s));
  EXPECT_TRUE(copies_on(home).empty());
  const std::string log = read_or_empty(log_file);
  EXPECT_EQ(count(log, " INFO tarn_lib: Tarn 0.5.52 (8d3d99c, 2026-10-28) starting in "), 2u) << log;
  EXPECT_EQ(count(log, kTakesOver), 1u) << log;
  EXPECT_EQ(count(log, kEndsAgain), 1u) << log;
  EXPECT_LT(log.find(kTakesOver), log.find(kEndsAgain));
  EXPECT_LT(log.find(kEndsAgain), log.find(kBox));
  // Without a window the text goes to standard error, which the fresh copy shares with the first.
  const std::string err = read_or_empty(temp / "out/stderr");
  EXPECT_EQ(count(err, "Tarn: Tarn could not open its window. Restart the computer, then open Tarn again.\n"), 1u) << err;
  // Headless, the fresh copy's address reaches the output the first copy printed its own to.
  const std::string out = read_or_empty(temp / "out/stdout");
  EXPECT_EQ(count(out, "Tarn is at http://127.0.0.1:"), 2u) << out;
  const size_t first_end = out.find('\n');
  EXPECT_NE(out.substr(0, first_end + 1), out.substr(first_end + 1)) << "a fresh token and port: " << out;
}

TEST(StartUp, AnUnloadedPageHandsOverOnceThenEnds) {
  REQUIRE_PROGRAM("tarn-test");
  relaunch_cycle("tarn-test", {"TARN_TEST_PAGE_WATCHDOG_MS=1500"}, 1500ms, "1.5");
}

// The same with the plain program and its own 30 s.
TEST(StartUp, AnUnloadedPageHandsOverAfterThirtySeconds) {
  REQUIRE_PROGRAM("tarn");
  relaunch_cycle("tarn", {}, 30s, "30");
}

// Starts `args` (the program looked up on PATH) with its output on /dev/null; -1 when it could not.
pid_t spawn_quiet(std::vector<std::string> args, char* const* env = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), env) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A display of the test's own: Xvfb on the first free number, ended with the object. Empty name
// when Xvfb could not start.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = spawn_quiet({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    ::close(fds[1]);
    // Xvfb writes its number once it takes connections.
    std::string number;
    char c = 0;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// tarn-x-dialog `verb` "Tarn" on `display`: 0 when a shown dialog of that title was there.
int x_dialog(const std::string& display, const char* verb) {
  std::string env_display = "DISPLAY=" + display;
  char* const env[] = {env_display.data(), nullptr};
  const pid_t pid = spawn_quiet({tarn_test::fake("tarn-x-dialog").string(), verb, "Tarn"}, env);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In window mode a relaunched copy whose page never loads shows its failure text in the window's
// own message box, not only in the log, and ends once the person has closed the box.
TEST(StartUp, ARelaunchedWindowShowsItsFailureInABoxAndEndsWhenItIsClosed) {
  REQUIRE_PROGRAM("tarn-test");
  REQUIRE_PROGRAM("libtarn-window.so");
  if (!fs::exists(tarn_test::fake("tarn-x-dialog"))) GTEST_SKIP() << "tarn-x-dialog is not built";
  VirtualDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "Xvfb could not start";
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  const pid_t pid = start(program("tarn-test"), home,
                          {"TARN_RS_SHELL=window", "DISPLAY=" + display.name(), "TARN_TEST_PAGE_LOADS_UNCOUNTED=1",
                           "TARN_TEST_PAGE_WATCHDOG_MS=200"},
                          temp / "out", {"--relaunched"});
  const Session s = login(home);
  // The box's call is on the record before the box shows.
  auto boxes = [&] {
    auto r = tarn_shell_test::http_request(s.port, "GET", "/__test/record", {{"Cookie", s.cookie}});
    std::vector<nlohmann::ordered_json> out;
    for (const auto& c : nlohmann::ordered_json::parse(r.body)) {
      if (c["command"] == "plugin:dialog|message") out.push_back(c["args"]);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !boxes().empty(); }, 60s)) << read_or_empty(home / "logs/tarn.log");
  const nlohmann::ordered_json box = {{"title", "Tarn"},
                                      {"message", "Tarn could not open its window. Restart the computer, then open Tarn again."},
                                      {"kind", "error"}};
  EXPECT_EQ(boxes(), std::vector<nlohmann::ordered_json>{box});
  ASSERT_TRUE(eventually([&] { return x_dialog(display.name(), "find") == 0; }, 60s));

  // While the box is open Tarn waits for it.
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  const std::string log = read_or_empty(home / "logs/tarn.log");
  EXPECT_EQ(count(log, kEndsAgain), 1u) << log;
  EXPECT_EQ(count(log, kBox), 1u) << log;
  EXPECT_EQ(count(read_or_empty(temp / "out/stderr"), "Tarn: " + box["message"].get<std::string>() + "\n"), 1u);

  EXPECT_EQ(x_dialog(display.name(), "close"), 0);
  EXPECT_EQ(wait_exit(pid, 60s), 0);
}

TEST(StartUp, AWindowThePageNeverShowedIsShownAndFocused) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  const pid_t pid = start(program("tarn-test"), home, {"TARN_TEST_WINDOW_WATCHDOG_MS=700"}, temp / "out");
  const Session s = login(home);
  EXPECT_TRUE(eventually([&] { return window_calls(s).size() >= 2; }, 10s));
  EXPECT_EQ(window_calls(s), (std::vector<std::string>{"plugin:window|show", "plugin:window|set_focus"}));
  const std::string log = read_or_empty(home / "logs/tarn.log");
  EXPECT_EQ(count(log, " WARN tarn_lib: The UI did not show the window within 0.7s; showing it\n"), 1u) << log;
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 10s), 0);
}

TEST(StartUp, ASecondStartHandsOverToTheFirst) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  // The window watchdog stays out of the record.
  const std::vector<std::string> env = {"TARN_TEST_WINDOW_WATCHDOG_MS=600000"};
  const pid_t first = start(program("tarn-test"), home, env, temp / "first");
  const Session s = login(home);
  EXPECT_TRUE(window_calls(s).empty());
  const pid_t second = start(program("tarn-test"), home, env, temp / "second");
  EXPECT_EQ(wait_exit(second, 10s), 0);
  EXPECT_TRUE(eventually([&] { return window_calls(s).size() >= 3; }, 5s));
  EXPECT_EQ(window_calls(s), (std::vector<std::string>{"plugin:window|unminimize", "plugin:window|show",
                                                       "plugin:window|set_focus"}));
  EXPECT_EQ(read_or_empty(temp / "second/stdout"), "") << "the second copy never served";
  const std::string log = read_or_empty(home / "logs/tarn.log");
  EXPECT_EQ(count(log, "Another Tarn runs; this start was handed over to it\n"), 1u) << log;
  EXPECT_EQ(count(log, "Runtime backend: "), 1u) << "only the first copy starts its services\n" << log;
  EXPECT_EQ(::kill(first, 0), 0) << "the first copy still runs";
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first, 10s), 0);
}

}  // namespace
