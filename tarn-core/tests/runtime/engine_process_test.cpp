/*
 * Tests the engine process helpers. log_tail returns a log's last lines and append_log adds raw
 * text, reporting failures only as a DEBUG trace. engine_command sets defaults for engine
 * programs, and kill ends a spawned process together with its descendants. The kill test reads
 * /proc, so it depends on Linux.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/runtime/engine_process.h"

namespace tarn_core::runtime::engine_process {
namespace {

TEST(LogTailTest, Table) {
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::string expected;
  };
  // CR LF, a lone CR and LF each end a line. A single final line end adds no empty line, but two
  // of them leave one. Invalid UTF-8 bytes become U+FFFD.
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

  tarn_test::LogCapture log;
  // The missing parent folder is not created, and the failure shows up only as a DEBUG trace.
  append_log(dir / "missing" / "x.log", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_NE(log.text().find("DEBUG tarn_core::runtime::engine_process: Could not write " +
                            (dir / "missing" / "x.log").string() + ": No such file or directory"),
            std::string::npos)
      << log.text();
  tarn_test::write_file(dir / "file", "");
  append_log(dir / "file" / "x.log", "lost");  // a file where the folder must be
  EXPECT_EQ(tarn_test::read_file(dir / "file"), "");
}

TEST(EngineCommandTest, NoInputKilledOnDrop) {
  auto cmd = engine_command("/opt/sd/sd-cli.exe");
  EXPECT_EQ(cmd.program, "/opt/sd/sd-cli.exe");
  EXPECT_EQ(cmd.stdin_mode, process::Stdio::Null);
  EXPECT_TRUE(cmd.kill_on_drop);
  EXPECT_TRUE(cmd.no_window);
  EXPECT_TRUE(cmd.args.empty());
}

// A pid counts as alive when its /proc stat file has a state other than Z. The state is the
// character two past the last ')', found from the end because the command name may contain
// parentheses. A missing file gives empty text and false.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(KillTest, EndsTheWholeTreeAndLeavesAReapedChildAlone) {
  tarn_test::TempDir dir;
  auto pids = dir / "pids";
  auto cmd = engine_command("/bin/sh");
  // The shell records the pid of a background sleep, then starts a nested shell that records
  // another one. The two sleeps are therefore a grandchild and a great-grandchild of the spawned
  // process, and $0 carries the pids file path.
  cmd.args = {"-c", "sleep 100 & echo $! >> \"$0\"; sh -c 'sleep 100 & echo $! >> \"$0\"; wait' \"$0\" & wait",
              pids.string()};
  auto child = process::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().full();
  std::vector<pid_t> seen;
  // Polls for up to 5 seconds until both pids have been written.
  for (int i = 0; i < 500 && seen.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen.clear();
    std::ifstream in(pids);
    for (pid_t p; in >> p;) seen.push_back(p);
  }
  ASSERT_EQ(seen.size(), 2u);
  kill(*child);
  auto status = child->wait(rt::CancellationToken::none(), std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->success());
  for (int i = 0; i < 200 && (alive(seen[0]) || alive(seen[1])); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (pid_t p : seen) EXPECT_FALSE(alive(p)) << p;

  kill(*child);  // reaped: nothing happens
  EXPECT_TRUE(child->reaped());

  auto done = process::spawn(engine_command("/bin/true"));
  ASSERT_TRUE(done.ok());
  auto exited = done->wait(rt::CancellationToken::none(), std::chrono::seconds(10));
  ASSERT_TRUE(exited && exited->success());
  // Killing a child that has already exited and been waited for leaves its success status intact.
  kill(*done);
  EXPECT_TRUE(done->try_wait()->success());
}

}  // namespace
}  // namespace tarn_core::runtime::engine_process
