#include "tarn_core/chat/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "chat/engine_support.h"
#include "log_capture.h"
#include "process_support.h"
#include "support/test_support.h"

namespace tarn_core::chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(ChatServerArgs, EndWithThePlaceAndNeverCarryTheKey) {
  struct Case {
    bool on_card;
    std::vector<std::string> tail;
  };
  // On a card every layer is offloaded with -ngl 999; on the processor -ngl 0 and --device none
  // are added. Neither list carries the key.
  for (const Case& c : {Case{true, {"-ngl", "999"}}, Case{false, {"-ngl", "0", "--device", "none"}}}) {
    SCOPED_TRACE(c.on_card ? "card" : "processor");
    auto args = engine_args("/m/talk.gguf", 4242, 4096, c.on_card);
    std::vector<std::string> want{"-m", "/m/talk.gguf", "--host", "127.0.0.1", "--port", "4242", "-c", "4096",
                                  "-np", "1", "--jinja", "--reasoning-budget", "0", "--no-webui"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(args, want);
  }
}

TEST(ChatServerHeader, ReplacesEveryOccurrenceOfTheKey) {
  using namespace std::chrono;
  // The 500 ms part checks that milliseconds are written and the time is given in UTC with a Z.
  const auto at = time_text::Timestamp(sys_days{2026y / December / 16} + 7h + 1min + 2s + 500ms);
  const std::string key = "0123456789abcdef0123456789abcdef";
  // The key appears once inside a path and once as a whole argument; both must become <key>, and
  // the header starts on a new line.
  EXPECT_EQ(log_header(at, "/bin/llama-server.exe", {"-m", "/m/" + key + ".gguf", "--x", key}, key),
            "\n=== 2026-12-16T07:01:02.500Z /bin/llama-server.exe -m /m/<key>.gguf --x <key>\n");
}

TEST(ChatServerKey, IsAVersion4UuidWithoutHyphens) {
  const std::string key = make_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Hex digit 12 is the version nibble and digit 16 the variant, one of 8, 9, a or b.
  EXPECT_EQ(key[12], '4');
  EXPECT_NE(std::string("89ab").find(key[16]), std::string::npos);
  EXPECT_NE(make_key(), key);
}

class ChatServerStart : public ::testing::Test {
 protected:
  ServerStart start_for(const json& conf, bool on_card = false) {
    tarn_test::install_llama(exe(), conf, record());
    tarn_test::write_file(dir_ / "m.gguf", "weights");
    return ServerStart{exe(), dir_ / "m.gguf", logs(), 2048, on_card};
  }
  fs::path exe() const { return dir_ / "bin" / "llama-server.exe"; }
  fs::path record() const { return dir_ / "record"; }
  fs::path logs() const { return dir_ / "logs"; }
  std::string chat_log() const { return tarn_test::read_file(logs() / "chat.log"); }

  tarn_test::TempDir dir_;
};

TEST_F(ChatServerStart, StartsWithTheKeyInItsEnvironmentOnly) {
  tarn_test::LogCapture log;
  auto server = ChatServer::start(start_for({{"slow_start_ms", 600}}), rt::CancellationToken::none());
  ASSERT_TRUE(server.ok()) << server.error().full();
  EXPECT_TRUE(server->base().starts_with("http://127.0.0.1:"));
  EXPECT_EQ(tarn_test::read_file(record() / "key_source"), "env");
  EXPECT_EQ(tarn_test::read_file(record() / "cwd"), exe().parent_path().string());
  const std::string args = tarn_test::read_file(record() / "args.json");
  const std::string cmdline = tarn_test::read_file("/proc/" + std::to_string(server->pid()) + "/cmdline");
  // The key must not appear in the arguments the engine received, its /proc command line, chat.log
  // or the captured log.
  for (const std::string& seen : {args, cmdline, chat_log(), log.text()}) {
    EXPECT_EQ(seen.find(server->key()), std::string::npos) << seen;
  }
  EXPECT_NE(chat_log().find("=== "), std::string::npos);
  // The wait went through at least one 503 before the engine answered.
  EXPECT_NE(log.text().find("Chat's engine is up in "), std::string::npos);
  EXPECT_NE(log.text().find(" ms (on the processor)"), std::string::npos);
  const pid_t pid = server->pid();
  server->stop();
  EXPECT_TRUE(tarn_test::process_gone(pid));
}

// A clock that stands still until the stand-in has recorded its pid, then runs at the real rate: a
// load limit on it counts from the engine's own start, however long a busy machine takes to get
// that far.
std::function<std::chrono::steady_clock::time_point()> clock_from_the_engines_start(const fs::path& record) {
  struct State {
    std::mutex m;
    std::optional<std::chrono::steady_clock::time_point> first;
    std::optional<std::chrono::steady_clock::duration> held;
  };
  auto state = std::make_shared<State>();
  return [state, record] {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(state->m);
    if (!state->first) state->first = now;
    // Until a pid is recorded, every call returns the first call's time. The first call that sees
    // the pid stores how long the clock stood still; for example, a pid seen 3 s after the first
    // call makes every later reading now minus 3 s.
    if (!state->held) {
      if (tarn_test::recorded_pid(record) <= 0) return *state->first;
      state->held = now - *state->first;
    }
    return now - *state->held;
  };
}

TEST_F(ChatServerStart, FailuresOfTheStart) {
  struct Case {
    const char* name;
    json conf;
    std::string text;
    bool stopped_by_us;
  };
  // An engine that exits or finds its port taken ends the wait on its own; one that never becomes
  // healthy or whose health check hangs is stopped at the load limit.
  const std::vector<Case> cases{
      {"exit at once", {{"exit", 20}}, "Chat's engine stopped while loading the model. ", false},
      {"port taken", {{"port_taken", true}}, "Chat's engine stopped while loading the model. ", false},
      {"never healthy", {{"health", "never"}}, "Chat's engine did not load the model within three minutes.", true},
      {"health hangs", {{"health", "hang"}}, "Chat's engine did not load the model within three minutes.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(record());
    fs::remove_all(logs());
    ServerTimes times;
    times.poll = 50ms;
    // An engine that exits ends the wait itself: only the ones we stop need a short limit.
    times.load_limit = c.stopped_by_us ? 2500ms : 120s;
    times.clock = clock_from_the_engines_start(record());
    const auto began = std::chrono::steady_clock::now();
    auto server = ChatServer::start(start_for(c.conf), rt::CancellationToken::none(), times);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(server.ok());
    // Only a prefix is compared, because an engine that exits has its last log lines appended to
    // the message.
    EXPECT_EQ(server.error().message().substr(0, c.text.size()), c.text);
    if (c.stopped_by_us) {
      // Past the limit, never before it; the hanging health question did not hold it longer.
      EXPECT_GT(took, times.load_limit);
      EXPECT_EQ(server.error().message(), c.text);
    }
    const pid_t pid = tarn_test::recorded_pid(record());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::process_gone(pid); }, 10s));
  }
}

TEST_F(ChatServerStart, AnEngineThatExitsShowsTheLastTwelveLogLines) {
  auto server = ChatServer::start(start_for({{"exit", 20}}), rt::CancellationToken::none());
  ASSERT_FALSE(server.ok());
  std::string want = "Chat's engine stopped while loading the model. ";
  for (int i = 10; i <= 20; ++i) want += "log line " + std::to_string(i) + "\n";
  want += "error: the stand-in exits at once";
  EXPECT_EQ(server.error().message(), want);
}

TEST_F(ChatServerStart, AMissingExecutableTouchesNothing) {
  auto server = ChatServer::start(ServerStart{dir_ / "nowhere.exe", dir_ / "m.gguf", logs(), 2048, false},
                                  rt::CancellationToken::none());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), "Chat's engine is missing: " + (dir_ / "nowhere.exe").string());
  // A missing executable is reported before the log folder is created.
  EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(ChatServerStart, AShutdownEndsTheLoadWaitAndStopsTheEngine) {
  rt::CancellationToken shutdown;
  std::thread quit([&] {
    // Cancels only once the engine is running, so the cancellation lands in the load wait, which
    // the hanging health check would otherwise hold until the limit.
    tarn_test::eventually([&] { return tarn_test::recorded_pid(record()) > 0; });
    shutdown.cancel();
  });
  auto server = ChatServer::start(start_for({{"health", "hang"}}), shutdown);
  quit.join();
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().message(), "Chat's engine was stopped while it loaded the model.");
  EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::process_gone(tarn_test::recorded_pid(record())); }, 10s));
}

TEST_F(ChatServerStart, StopEndsAnEngineDeafToSigtermWithItsGrandchildren) {
  auto server =
      ChatServer::start(start_for({{"ignore_sigterm", true}, {"grandchildren", true}}), rt::CancellationToken::none());
  ASSERT_TRUE(server.ok()) << server.error().full();
  const std::vector<pid_t> pids = tarn_test::engine_tree(record());
  // The engine, its child and its grandchild.
  ASSERT_EQ(pids.size(), 3u);
  server->stop();
  // All three must be gone within 5 s, even though the engine ignores SIGTERM.
  EXPECT_TRUE(tarn_test::alive_after(pids, 5s).empty());
}

}  // namespace
}  // namespace tarn_core::chat
