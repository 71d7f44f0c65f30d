#include <gtest/gtest.h>

#include "runtime/engine_process.h"
#include "test_support.h"

namespace tarn_core::runtime::engine_process {
namespace {

TEST(LogTailTest, Table) {
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"CR LF and CR are line ends", "a\r\nb\rc\n", 2, "b\nc"},
      {"empty middle lines stay, the final LF adds none", "a\n\nb\n", 15, "a\n\nb"},
      {"no line end at all", "just text", 15, "just text"},
      {"fewer lines than asked", "a\nb", 15, "a\nb"},
      {"the last n", "1\n2\n3\n4\n", 2, "3\n4"},
      {"a trailing CR counts as LF", "a\rb\r", 1, "b"},
      {"only a line end", "\n", 15, ""},
      {"empty file", "", 15, ""},
      {"two line ends at the end", "a\n\n", 15, "a\n"},
      {"invalid UTF-8", "x\xffy\n", 1, "x\xef\xbf\xbdy"},
      {"zero lines", "a\nb\n", 0, ""},
  };
  tarn_test::TempDir dir;
  for (const auto& c : cases) {
    auto p = dir / "sd-video.log";
    tarn_test::write_file(p, c.content);
    EXPECT_EQ(log_tail(p, c.n), c.expected) << c.name;
  }
  EXPECT_EQ(log_tail(dir / "missing.log", 15), "");
  EXPECT_EQ(log_tail(dir.path(), 15), "");  // a folder cannot be read as a log
}

TEST(AppendLogTest, AppendsUnchangedAndOnlyTracesFailures) {
  tarn_test::TempDir dir;
  auto p = dir / "chat.log";
  append_log(p, "first\n");
  append_log(p, "second");
  append_log(p, "\r\nthird");
  EXPECT_EQ(tarn_test::read_file(p), "first\nsecond\r\nthird");

  append_log(dir / "missing" / "x.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  tarn_test::write_file(dir / "file", "");
  append_log(dir / "file" / "x.log", "lost");  // a file where the folder must be
  EXPECT_EQ(tarn_test::read_file(dir / "file"), "");
}

TEST(DescendantsTest, BreadthFirstParentsBeforeChildren) {
  // (pid, parent) in snapshot order
  std::vector<std::pair<pid_t, pid_t>> snapshot = {
      {1, 0}, {50, 10}, {10, 1}, {20, 10}, {30, 20}, {40, 50}, {60, 1}, {70, 30}, {11, 1}};
  EXPECT_EQ(descendants_of(10, snapshot), (std::vector<pid_t>{50, 20, 40, 30, 70}));
  EXPECT_EQ(descendants_of(70, snapshot), std::vector<pid_t>{});
  // A cycle in a racy snapshot does not loop.
  EXPECT_EQ(descendants_of(5, {{5, 6}, {6, 5}}), std::vector<pid_t>{6});
}

TEST(SnapshotTest, HoldsThisProcessAndItsParent) {
  auto snap = process_snapshot();
  bool found = false;
  for (auto [pid, parent] : snap) found = found || (pid == ::getpid() && parent == ::getppid());
  EXPECT_TRUE(found);
}

TEST(EngineCommandTest, NoInputKilledOnDrop) {
  auto cmd = engine_command("/opt/sd/sd-cli.exe");
  EXPECT_EQ(cmd.program, "/opt/sd/sd-cli.exe");
  EXPECT_EQ(cmd.stdin_mode, process::Stdio::Null);
  EXPECT_TRUE(cmd.kill_on_drop);
  EXPECT_TRUE(cmd.no_window);
  EXPECT_TRUE(cmd.args.empty());
}

}  // namespace
}  // namespace tarn_core::runtime::engine_process
