// Starts the real executable on a temporary home and reads what it left behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::count;

// Runs build/tarn headless with only the given environment (and an engines folder with nothing in
// it, so no program of this machine is taken) and, once its window shell serves (host.json appears),
// asks it to end; the exit status.
int run_tarn(const std::string& env) {
  static const tarn_test::TempDir engines;
  const std::string cmd =
      "env -i PATH=/usr/bin:/bin TARN_RS_SHELL=headless TARN_RS_ENGINES='" + engines.path().string() + "' " + env +
      " sh -c '\"$0\" >/dev/null 2>&1 & p=$!; n=0;"
      " while kill -0 $p 2>/dev/null && [ $n -lt 400 ]; do"
      " [ -f \"$TARN_RS_HOME/runtime/host.json\" ] && kill -TERM $p; sleep 0.05; n=$((n+1)); done;"
      " wait $p' '" TARN_BINARY_DIR "/tarn'";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Start, TwoStartsAppendTheirStartLines) {
  tarn_test::TempDir home;
  const std::string env = "TARN_RS_HOME='" + home.path().string() + "'";
  ASSERT_EQ(run_tarn(env), 0);
  ASSERT_EQ(run_tarn(env + " NO_COLOR=1"), 0);
  ASSERT_EQ(run_tarn(env + " NO_COLOR="), 0);
  const std::string log = tarn_test::read_file(home / "logs/tarn.log");
  const std::string line = " INFO tarn_lib: Tarn 0.5.52 (8d3d99c, 2026-10-28) starting in " + home.path().string() + "\n";
  EXPECT_EQ(count(log, line), 3u) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(home / "data/settings.json"));
}

TEST(Start, WarnFilterFromTheEnvironment) {
  tarn_test::TempDir home;
  ASSERT_EQ(run_tarn("TARN_RS_HOME='" + home.path().string() + "' SPDLOG_LEVEL=warn"), 0);
  EXPECT_TRUE(fs::exists(home / "logs/tarn.log"));
  EXPECT_EQ(tarn_test::read_file(home / "logs/tarn.log"), "");
  // An invalid filter falls back to the default one, which keeps the start line.
  ASSERT_EQ(run_tarn("TARN_RS_HOME='" + home.path().string() + "' SPDLOG_LEVEL=warn,tarn_lib=shout"), 0);
  EXPECT_EQ(count(tarn_test::read_file(home / "logs/tarn.log"), "tarn_lib: Tarn "), 1u);
}

TEST(Start, LogFileThatIsAFolderStillStarts) {
  tarn_test::TempDir home;
  fs::create_directories(home / "logs/tarn.log");
  ASSERT_EQ(run_tarn("TARN_RS_HOME='" + home.path().string() + "'"), 0);
  EXPECT_TRUE(fs::is_empty(home / "logs/tarn.log"));
  EXPECT_TRUE(fs::is_regular_file(home / "data/settings.json"));
}

TEST(Start, SettingsThatCannotBeSavedStopTheStart) {
  tarn_test::TempDir home;
  fs::create_directories(home / "data/settings.json/inside");
  EXPECT_EQ(run_tarn("TARN_RS_HOME='" + home.path().string() + "'"), 101);
}

}  // namespace
