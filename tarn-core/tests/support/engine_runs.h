// What the engine run tests share: the home a run works in, progress collected from the reader's
// thread, the processes a stand-in wrote down, and a real peer's view of the files written.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_test {

using Report = std::tuple<tarn_core::runtime::Stage, std::uint32_t, std::uint32_t>;

// Collects reports from the reader's thread.
struct Reports {
  std::mutex m;
  std::vector<Report> all;
  tarn_core::runtime::VideoProgress callback() {
    return [this](tarn_core::runtime::Stage s, std::uint32_t d, std::uint32_t t) {
      std::lock_guard lk(m);
      all.emplace_back(s, d, t);
    };
  }
  std::vector<Report> copy() {
    std::lock_guard lk(m);
    return all;
  }
};

// Copies a stand-in of tests/fakes to `at`, runnable.
inline void install_stand_in(const std::string& fake, const std::filesystem::path& at) {
  namespace fs = std::filesystem;
  fs::create_directories(at.parent_path());
  fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes" / fake, at, fs::copy_options::overwrite_existing);
  fs::permissions(at, fs::perms::owner_all, fs::perm_options::add);
}

// The stand-in Zell package laid out as the installed package in `dir`: its record, every file the
// package must hold, and the stand-in Python and bridge in their places.
inline void install_zell_package(const std::filesystem::path& dir, const std::string& version) {
  write_package_record(dir, "zell", version);
  for (auto f : tarn_core::runtime::kZellRuntimeFiles) write_file(dir / std::string(f), "");
  for (const char* f : {"python/python.exe", "engine/tarn_bridge.py"}) install_stand_in(std::string("zell/") + f, dir / f);
}

// A stand-in's switches in its environment variable (FAKE_SD, FAKE_ZELL), cleared when made and
// when gone, so that no test hands its switches on to the next.
class StandInSwitches {
 public:
  explicit StandInSwitches(const char* variable) : variable_(variable) { clear(); }
  ~StandInSwitches() { clear(); }
  StandInSwitches(const StandInSwitches&) = delete;
  StandInSwitches& operator=(const StandInSwitches&) = delete;

  void set(const std::string& switches) const { ::setenv(variable_, switches.c_str(), 1); }
  void clear() const { ::unsetenv(variable_); }

 private:
  const char* variable_;
};

// An engine run in a temporary home: the engine's log folder, the log the run writes there, the
// output it makes, and the stand-in's switches. SetUp lays them out afresh, so a table of cases
// that changes them can call it again before each case.
class EngineRunTest : public ::testing::Test {
 public:
  EngineRunTest(const char* switches, std::string log, std::string output)
      : switches_(switches), log_name_(std::move(log)), output_name_(std::move(output)) {}

  void SetUp() override {
    logs_ = dir_ / "runtime/logs";
    log_ = logs_ / log_name_;
    output_ = dir_ / output_name_;
    switches_.clear();
  }

  void fake(const std::string& switches) { switches_.set(switches); }

  TempDir dir_;
  std::filesystem::path logs_, log_, output_;
  StandInSwitches switches_;

 private:
  std::string log_name_, output_name_;
};

// An sd run: the stand-in sd as the CUDA package's program.
class SdRunTest : public EngineRunTest {
 public:
  SdRunTest(std::string log, std::string output) : EngineRunTest("FAKE_SD", std::move(log), std::move(output)) {}

  void SetUp() override {
    EngineRunTest::SetUp();
    program_ = dir_ / "runtime/bin/cuda/sd/sd-cli.exe";
    install_stand_in("sd.py", program_);
  }

  std::filesystem::path program_;
};

// What a shell command printed on its standard output.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// ffprobe's view of the first video stream: codec, size, rate and frames read.
inline std::string probe(const std::filesystem::path& file) {
  return run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
             "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
             file.string() + "' 2>&1");
}

// Running, not a zombie.
inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

inline std::vector<pid_t> read_pids(const std::filesystem::path& p) {
  std::vector<pid_t> pids;
  std::ifstream in(p);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Whether every one of them is gone within a few seconds (killed processes take a moment to go).
inline bool all_gone(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 500; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gone, a zombie, or already holding a SIGKILL it cannot outlive: what a run that ended its
// engine's process group leaves of every process in it, the moment it returns.
inline bool gone_or_killed(pid_t pid) {
  if (!alive(pid)) return true;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
    if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) return true;
  }
  return !alive(pid);
}

// The ones of `pids` that gone_or_killed does not find gone.
inline std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t p : pids)
    if (!gone_or_killed(p)) out.push_back(p);
  return out;
}

// Runs of the stand-in sd that leave two sleeping grandchildren behind: sd kills its children when
// it makes its output, which orphans their sleepers, and leaves them all when it fails.
struct LeftBehind {
  const char* name;
  const char* switches;  // before "pidfile=..."
  bool ok;
};
inline constexpr LeftBehind kLeftBehind[] = {
    {"a run that made its output", "grandchildren=2,", true},
    {"a failed run", "exit=3,grandchildren=2,", false},
};

}  // namespace tarn_test
