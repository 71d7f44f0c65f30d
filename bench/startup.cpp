// Start-up: exec to host.json for `tarn` in headless mode against a program that only listens on
// 127.0.0.1 with Boost.Beast and writes the same file the same way, interleaved, median of 20 each;
// beside the time, the CPU time and page faults each had spent by then, which move far less with
// the machine's other work; the idle resident size of headless `tarn` after 2 s; with an X display,
// the time from exec to the first top-level window mapped in window mode.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef TARN_BENCH_HAS_X11
#include <X11/Xlib.h>
#endif

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kStarts = 20;
constexpr int kWindowStarts = 5;
constexpr double kRatioTarget = 2.0;
constexpr double kIdleTargetMb = 40.0;
constexpr auto kIdleWait = 2s;
constexpr auto kStartLimit = 20s;

struct Program {
  fs::path exe;
  std::vector<std::string> args;
  // Set in, or (empty value) taken out of, the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

fs::path fresh_home() {
  std::random_device rd;
  fs::path home = fs::temp_directory_path() / ("tarn-bench-startup-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(home);
  return home;
}

std::vector<std::string> child_env(const Program& p) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(p.env.begin(), p.env.end(), [&](const auto& v) { return v.first == name; });
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [name, value] : p.env) {
    if (!value.empty()) out.push_back(name + "=" + value);
  }
  return out;
}

pid_t spawn(const Program& p) {
  std::vector<std::string> args{p.exe.string()};
  args.insert(args.end(), p.args.begin(), p.args.end());
  const std::vector<std::string> env = child_env(p);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

struct Start {
  double ms = 0;      // exec to host.json
  double cpu_ms = 0;  // CPU time of all the program's threads, user and system, by then
  double faults = 0;  // minor and major page faults by then
};

// The CPU time a running process has used, its ended threads included.
double cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double page_faults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream rest(line.substr(close + 2)); rest >> field;) fields.push_back(field);
  // minflt and majflt are the 10th and 12th fields, the 8th and 10th after the name.
  if (fields.size() < 10) return 0;
  return std::strtod(fields[7].c_str(), nullptr) + std::strtod(fields[9].c_str(), nullptr);
}

// From exec until host.json exists (it appears whole: it is renamed into place). The program
// keeps running; its pid goes to `running`.
std::optional<Start> time_to_host_file(const Program& p, const fs::path& home, pid_t& running) {
  const std::string file = (home / "runtime" / "host.json").string();
  const auto start = Clock::now();
  running = spawn(p);
  struct stat st {};
  while (::stat(file.c_str(), &st) != 0) {
    if (Clock::now() - start > kStartLimit || exited(running)) return std::nullopt;
    std::this_thread::sleep_for(50us);
  }
  Start s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.cpu_ms = cpu_ms(running);
  s.faults = page_faults(running);
  return s;
}

Program tarn_headless(const fs::path& tarn, const fs::path& home) {
  return {tarn, {}, {{"TARN_RS_HOME", home.string()}, {"TARN_RS_SHELL", "headless"}, {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""}}};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::optional<Start> one_start(const Program& p, const fs::path& home) {
  pid_t pid = -1;
  auto ms = time_to_host_file(p, home, pid);
  stop(pid);
  std::error_code ec;
  fs::remove_all(home, ec);
  return ms;
}

double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

#ifdef TARN_BENCH_HAS_X11
// Milliseconds from exec until a top-level, managed window is mapped on the display.
std::optional<double> time_to_window(const fs::path& tarn) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, True);
  const fs::path home = fresh_home();
  const auto start = Clock::now();
  const pid_t pid = spawn({tarn, {}, {{"TARN_RS_HOME", home.string()}, {"TARN_RS_SHELL", "window"}}});
  std::optional<double> ms;
  while (!ms && Clock::now() - start < kStartLimit && !exited(pid)) {
    if (XPending(d) == 0) {
      pollfd pfd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&pfd, 1, 5);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify && !e.xmap.override_redirect) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  }
  stop(pid);
  XCloseDisplay(d);
  std::error_code ec;
  fs::remove_all(home, ec);
  return ms;
}
#endif

}  // namespace

// Measures build/tarn, or the program given (another build, to compare).
int main(int argc, char** argv) {
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const fs::path tarn = argc > 1 ? fs::absolute(argv[1]) : here.parent_path() / "tarn";
  const fs::path peer = here / "startup-peer";
  for (const auto& p : {tarn, peer}) {
    if (!fs::exists(p)) {
      std::fprintf(stderr, "%s is not built\n", p.c_str());
      return 1;
    }
  }

  // Every figure here moves with the machine's other work: say how busy it was.
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);

  // One uncounted start of each brings their files into the page cache.
  std::vector<Start> tarn_starts, peer_starts;
  for (int i = -1; i < kStarts; ++i) {
    const fs::path th = fresh_home(), ph = fresh_home();
    auto t = one_start(tarn_headless(tarn, th), th);
    auto q = one_start({peer, {ph.string()}, {}}, ph);
    if (!t || !q) {
      std::fprintf(stderr, "%s did not write host.json\n", (!t ? tarn : peer).c_str());
      return 1;
    }
    if (i < 0) continue;
    tarn_starts.push_back(*t);
    peer_starts.push_back(*q);
  }
  const auto median_of = [](const std::vector<Start>& starts, double Start::*field) {
    std::vector<double> v;
    for (const auto& s : starts) v.push_back(s.*field);
    return median(v);
  };
  const double t = median_of(tarn_starts, &Start::ms), q = median_of(peer_starts, &Start::ms);
  const double ratio = t / q;
  std::printf("exec to host.json, median of %d: tarn headless %.2f ms, Beast peer %.2f ms\n", kStarts, t, q);
  std::printf("ratio %.2f (target at most %.1f)%s\n", ratio, kRatioTarget, ratio <= kRatioTarget ? "" : "  ABOVE TARGET");
  const double tc = median_of(tarn_starts, &Start::cpu_ms), qc = median_of(peer_starts, &Start::cpu_ms);
  const double tf = median_of(tarn_starts, &Start::faults), qf = median_of(peer_starts, &Start::faults);
  std::printf("by host.json, medians: CPU time tarn %.2f ms, peer %.2f ms (ratio %.2f); page faults tarn %.0f, peer %.0f\n",
              tc, qc, tc / qc, tf, qf);

  const fs::path home = fresh_home();
  pid_t pid = -1;
  if (!time_to_host_file(tarn_headless(tarn, home), home, pid)) {
    std::fprintf(stderr, "tarn did not write host.json\n");
    return 1;
  }
  std::this_thread::sleep_for(kIdleWait);
  const double rss = resident_mb(pid);
  stop(pid);
  std::error_code ec;
  fs::remove_all(home, ec);
  std::printf("idle resident size after 2 s: %.1f MB (target at most %.0f)%s\n", rss, kIdleTargetMb,
              rss <= kIdleTargetMb ? "" : "  ABOVE TARGET");

#ifdef TARN_BENCH_HAS_X11
  if (const char* display = std::getenv("DISPLAY"); display && *display) {
    std::vector<double> shown;
    for (int i = 0; i < kWindowStarts; ++i) {
      auto ms = time_to_window(tarn);
      if (!ms) {
        std::printf("window mode: no window was shown\n");
        break;
      }
      shown.push_back(*ms);
    }
    if (!shown.empty()) {
      std::printf("exec to first shown window, median of %zu: %.1f ms\n", shown.size(), median(shown));
    }
  } else {
    std::printf("no X display: the window start is not measured (run under xvfb-run for it)\n");
  }
#endif
  return 0;
}
