#include "tarn_core/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/engine_support.h"
#include "log_capture.h"
#include "process_support.h"
#include "runtime/gguf_writer.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::chat {
namespace {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using runtime::Backend;

// One chat model with a required 100-byte file and an optional 20-byte file; its nCtx default is
// what the engine's -c argument must show.
constexpr const char* kCatalog = R"({"schema": 2, "defaultChatModel": "talk",
  "models": [
    {"id": "talk", "displayName": "Talk 1B", "family": "talk", "task": "chat", "defaults": {"nCtx": "4096"},
     "artifacts": [{"file": "talk.gguf", "bytes": 100}, {"file": "extra.bin", "bytes": 20, "optional": true}]}
  ]})";
// Only llama has packages; the 30-byte CPU zip adds to the model's bytes in the DOWNLOADING total.
constexpr const char* kEngines = R"({"components": {
  "llama": {"version": "L1", "backends": {
    "cpu": [{"name": "llama-cpu.zip", "url": "http://127.0.0.1:1/x.zip", "bytes": 30}],
    "cuda": [{"name": "llama-cuda.zip", "url": "http://127.0.0.1:1/y.zip", "bytes": 40}]}},
  "sd": {"version": "S2", "backends": {}}, "zell": {"version": "Z3", "backends": {}}}})";

// Stands in for the runtime manager's install: waits at a gate when asked, reports progress and
// puts the model and the llama package in place.
struct FakeInstall {
  // Guards hold; the install waits on cv under this mutex.
  std::mutex m;
  std::condition_variable_any cv;
  // While true, every fake install blocks until release() or until its cancellation token is
  // stopped.
  bool hold = false;
  // Counts install invocations, so tests can prove a second prepare started nothing.
  std::atomic<int> calls{0};
  // Optional hook that gets the progress callback, letting a test drive progress before the gate.
  std::function<void(const InstallProgress&)> report;

  // Clears hold under the lock before notifying, so a waiter cannot check the predicate between
  // the change and the notification and then sleep forever.
  void release() {
    {
      std::lock_guard lk(m);
      hold = false;
    }
    cv.notify_all();
  }
};

class ChatService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime becomes current before the manager or Chat is built, since both run work on it.
    runtime_ = rt::Runtime::create();
    rt::set_current(runtime_);
    install_ = std::make_shared<FakeInstall>();
  }
  void TearDown() override {
    // Chat shuts down while its runtime is still current, and only then is the runtime cleared.
    if (chat_) chat_->shutdown();
    chat_.reset();
    rt::set_current(nullptr);
  }

  // Builds Chat on a manager whose backend is `backend`; the engine is the stand-in with `conf`.
  void make(Backend backend, json conf = json::object(), ChatOptions options = {}) {
    tarn_test::install_llama(engine(), conf, record());
    gpu::GpuInventory::Options o;
    // Every probe returns an empty result, so no real card is probed.
    o.probe = [](const std::string&, const gpu::EnginePath&, const rt::CancellationToken&) { return gpu::ProbeResult{}; };
    auto parts = tarn_test::runtime_parts(home(), kCatalog, kEngines, gpu::GpuInventory::create(o));
    ASSERT_TRUE(parts.ok()) << parts.error().full();
    runtime::RuntimeOptions ro;
    ro.backend_preset = backend;
    ro.engine_override = [exe = engine()](runtime::Component, Backend) { return exe; };
    manager_ = runtime::RuntimeManager::create(std::move(parts).value(), std::move(ro));
    if (!options.install) {
      options.install = [this, fake = install_](const std::string&, InstallProgress progress,
                                               const rt::CancellationToken& token) -> Result<bool> {
        ++fake->calls;
        if (fake->report) fake->report(progress);
        std::unique_lock lk(fake->m);
        // The stop_token overload returns false when the token is stopped before hold clears; the
        // install then reports false rather than an error, which
        // AnExitDuringTheDownloadLeavesItMissing expects to end in Missing.
        if (!fake->cv.wait(lk, token.stop_token(), [&] { return !fake->hold; })) return false;
        // The files are written after unlocking, so release() and other waiters never block on
        // disk work.
        lk.unlock();
        put_model();
        // Both packages are written whatever the backend, so a later switch to the card finds its
        // package too.
        put_package(Backend::Cpu);
        put_package(Backend::Cuda);
        return true;
      };
    }
    chat_ = Chat::create(Paths::at(home()), manager_, std::move(options));
    // start runs on a runtime thread and is joined, so the service is started before the test body
    // goes on.
    runtime_->spawn([chat = chat_] { chat->start(); }).join();
  }

  void put_model() {
    // Writes the GGUF header and side record that make the registry see "talk" as installed.
    const fs::path p = home() / "models/talk/talk.gguf";
    // The registry reads a chat model's GGUF header.
    tarn_test::write_gguf(p, tarn_test::language_model_kvs());
    auto catalog = runtime::Catalog::parse(kCatalog);
    ASSERT_TRUE(runtime::write_side_record(p, *catalog->find("talk"), std::nullopt, true).ok());
  }
  void put_package(Backend b) {
    // Version L1 matches the llama version in kEngines, so the package counts as current.
    tarn_test::write_package_record(home() / "runtime/bin" / std::string(runtime::key(b)), "llama", "L1");
  }
  void put_everything() {
    put_model();
    put_package(Backend::Cpu);
    put_package(Backend::Cuda);
  }

  fs::path home() const { return home_.path(); }
  fs::path engine() const { return home_.path() / "engine" / "llama-server.exe"; }
  fs::path record() const { return home_.path() / "record"; }
  pid_t engine_pid() const { return tarn_test::recorded_pid(record()); }

  static std::string user(const std::string& text) {
    return ordered_json::array({{{"role", "user"}, {"content", text}}}).dump();
  }
  // Blocks until the reply ends; the tools array defaults to empty.
  Result<Reply> reply(const std::string& id, const std::string& text, ordered_json tools = ordered_json::array()) {
    return chat_->complete(id, ordered_json::parse(user(text)), tools);
  }

  bool wait_state(SetupState s) {
    // Waiting on the state alone is not enough; preparing() must also be false so the preparation
    // has fully ended.
    return tarn_test::eventually([&] { return chat_->current_setup().state == s && !chat_->preparing(); });
  }

  tarn_test::TempDir home_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<FakeInstall> install_;
  std::shared_ptr<runtime::RuntimeManager> manager_;
  std::shared_ptr<Chat> chat_;
};

// The "chat" events published so far, read from a receiver subscribed before.
std::vector<ordered_json> chat_events(ui_events::Receiver& rx) {
  std::vector<ordered_json> out;
  for (;;) {
    auto got = rx.try_recv();
    if (got.kind != ui_events::Received::Kind::Message) return out;
    if (got.event.name == "chat") out.push_back(*got.event.payload);
  }
}

// Waits until a reply's first piece has been published.
bool first_delta(ui_events::Receiver& rx) {
  // Since chat_events consumes what it reads, each poll checks only events that are new since the
  // last poll.
  return tarn_test::eventually([&] {
    for (const auto& e : chat_events(rx))
      if (e["kind"] == "delta") return true;
    return false;
  });
}

TEST_F(ChatService, InPlaceTurnsReadyAndAPreparationStartsTheEngine) {
  put_everything();
  make(Backend::Cpu);
  auto rx = ui_events::subscribe();
  const ChatSetup first = chat_->setup();
  // With the model and package already on disk, setup is Ready with zero bytes and no install.
  EXPECT_EQ(first, (ChatSetup{SetupState::Ready, 0.0, 0, "Talk 1B", std::nullopt}));
  chat_->prepare();
  ASSERT_TRUE(tarn_test::eventually([&] { return chat_->engine_pid().has_value(); }));
  EXPECT_EQ(chat_->current_setup().progress, 1.0);
  // Preparation from Ready starts the engine without calling the install.
  EXPECT_EQ(install_->calls.load(), 0);
  const auto events = chat_events(rx);
  // Two chat events; the second is the final READY setup with progress 1.0.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].dump(),
            R"({"kind":"setup","setup":{"state":"READY","progress":1.0,"bytes":0,"modelName":"Talk 1B","error":null}})");
  // The catalogue's context size for the model.
  EXPECT_NE(tarn_test::read_file(record() / "args.json").find(R"("-c", "4096")"), std::string::npos);
}

TEST_F(ChatService, PrepareTwiceMakesOnePreparation) {
  // The closed gate keeps the first preparation in Downloading while the second prepare arrives.
  install_->hold = true;
  make(Backend::Cpu);
  chat_->prepare();
  chat_->prepare();
  ASSERT_TRUE(tarn_test::eventually([&] { return chat_->current_setup().state == SetupState::Downloading; }));
  // 150 = talk.gguf 100 + extra.bin 20 + llama-cpu.zip 30, so optional artifacts count toward the
  // total.
  EXPECT_EQ(chat_->current_setup().bytes, 150u);
  EXPECT_EQ(chat_->busy()->value_or(""), "Chat's model is downloading");
  install_->release();
  ASSERT_TRUE(wait_state(SetupState::Ready));
  // Both prepare calls shared one install.
  EXPECT_EQ(install_->calls.load(), 1);
  EXPECT_TRUE(tarn_test::eventually([&] { return chat_->engine_pid().has_value(); }));
}

TEST_F(ChatService, ProgressReachesThePageAtMostEvery250Ms) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  ChatOptions options;
  // Time is read only from now, so the test decides which progress callbacks fall within the
  // throttle window.
  options.clock = [now] { return SteadyClock::time_point(std::chrono::milliseconds(now->load())); };
  install_->report = [now](const InstallProgress& progress) {
    // Callbacks at 0, 100, …, 700 ms report i of 7; one more reports 9 of 7 at 700 ms.
    for (int i = 0; i <= 7; ++i) {
      now->store(i * 100);
      progress(static_cast<uint64_t>(i), 7);
    }
    progress(9, 7);
  };
  make(Backend::Cpu, json::object(), options);
  auto rx = ui_events::subscribe();
  chat_->prepare();
  ASSERT_TRUE(wait_state(SetupState::Ready));
  std::vector<double> published;
  for (const auto& e : chat_events(rx)) {
    if (e["setup"]["state"] == "DOWNLOADING") published.push_back(e["setup"]["progress"].get<double>());
  }
  // The DOWNLOADING announcement, then the callbacks at 0, 300 and 600 ms.
  EXPECT_EQ(published, (std::vector<double>{0.0, 0.0, 3.0 / 7, 6.0 / 7}));
}

TEST_F(ChatService, AnExitDuringTheDownloadLeavesItMissing) {
  install_->hold = true;
  make(Backend::Cpu);
  chat_->prepare();
  ASSERT_TRUE(tarn_test::eventually([&] { return install_->calls.load() == 1; }));
  // Shutdown stops the held install's token, so the install returns false.
  chat_->shutdown();
  ASSERT_TRUE(wait_state(SetupState::Missing));
}

TEST_F(ChatService, AFailedInstallIsFailedAndTheReplySaysSo) {
  ChatOptions options;
  options.install = [](const std::string&, InstallProgress, const rt::CancellationToken&) -> Result<bool> {
    return Error("disk full").context("Could not write /x");
  };
  make(Backend::Cpu, json::object(), options);
  // A reply on a missing model starts the preparation itself and fails with its error.
  auto r = reply("r1", "hi");
  ASSERT_FALSE(r.ok());
  // The reply's message wraps the install error's whole chain.
  EXPECT_EQ(r.error().message(), "Chat's model could not be downloaded: Could not write /x: disk full");
  EXPECT_EQ(chat_->current_setup().state, SetupState::Failed);
}

TEST_F(ChatService, TheCardWhenFreeTheProcessorWhileARenderHoldsIt) {
  put_everything();
  make(Backend::Cuda);
  {
    // Holding a GPU claim makes the first reply start its engine on the processor.
    auto claim = manager_->claim_gpu(rt::CancellationToken::none());
    ASSERT_TRUE(claim.has_value());
    ASSERT_TRUE(reply("r1", "one").ok());
    EXPECT_EQ(chat_->engine_on_card(), false);
  }
  const pid_t first = engine_pid();
  ASSERT_TRUE(reply("r2", "two").ok());
  EXPECT_EQ(chat_->engine_on_card(), true);
  // Once the claim is dropped, the next reply replaces the processor engine with one on the card.
  EXPECT_NE(engine_pid(), first);
  EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::process_gone(first); }));
  // A claim makes the engine leave the card.
  const pid_t on_card = engine_pid();
  auto claim = manager_->claim_gpu(rt::CancellationToken::none());
  // These checks come right after the claim, without eventually, so the engine must be gone by the
  // time claim_gpu returns.
  EXPECT_FALSE(chat_->engine_pid().has_value());
  EXPECT_TRUE(tarn_test::process_gone(on_card));
}

TEST_F(ChatService, LeavingTheCardStopsOnlyAnEngineOnTheCard) {
  put_everything();
  make(Backend::Cpu);
  // With no engine running this does nothing, and after the reply it leaves a processor engine
  // alone.
  Chat::leave_card(chat_);
  ASSERT_TRUE(reply("r1", "hi").ok());
  Chat::leave_card(chat_);
  EXPECT_TRUE(chat_->engine_pid().has_value());
}

TEST_F(ChatService, ARefusedCardWarnsOnceAndRunsOnTheProcessor) {
  put_everything();
  tarn_test::LogCapture log;
  make(Backend::Cuda, {{"card_refused", true}});
  auto r = reply("r1", "hi");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(chat_->engine_on_card(), false);
  const std::string text = log.text();
  const std::string warn = "Chat's engine did not start on the card, so on the processor: ";
  ASSERT_NE(text.find(warn), std::string::npos);
  // Searching again from just past the first hit finds nothing, so the warning appeared exactly
  // once.
  EXPECT_EQ(text.find(warn, text.find(warn) + 1), std::string::npos);
}

TEST_F(ChatService, TheWatchdogStopsAnIdleEngineOnly) {
  put_everything();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  ChatOptions options;
  options.clock = [now] { return SteadyClock::time_point(std::chrono::milliseconds(now->load())); };
  options.watchdog_turn = 20ms;
  options.idle_limit = 600s;
  make(Backend::Cpu, json::object(), options);
  ASSERT_TRUE(reply("r1", "hi").ok());
  // The reply ended at clock 0, so 599 s is one second short of the 600 s limit.
  now->store(599'000);
  // 100 ms gives about five watchdog turns of 20 ms.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(chat_->engine_pid().has_value());
  // At exactly the limit the engine is stopped.
  now->store(600'000);
  EXPECT_TRUE(tarn_test::eventually([&] { return !chat_->engine_pid().has_value(); }));
}

TEST_F(ChatService, ARunningReplyIsNeverCutByTheWatchdog) {
  put_everything();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  ChatOptions options;
  options.clock = [now] { return SteadyClock::time_point(std::chrono::milliseconds(now->load())); };
  options.watchdog_turn = 20ms;
  make(Backend::Cpu, {{"stream", "stall"}}, options);
  auto rx = ui_events::subscribe();
  auto running = std::async(std::launch::async, [&] { return reply("long", "hello world"); });
  ASSERT_TRUE(first_delta(rx));
  EXPECT_EQ(chat_->busy()->value_or(""), "Chat is answering");
  // An hour of idle time passes on the clock while the reply is still streaming.
  now->store(3600'000);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(tarn_test::process_gone(engine_pid()));
  chat_->stop("long");
  auto r = running.get();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->stopped);
  // A stopped reply keeps what had streamed before the stop.
  EXPECT_EQ(r->content, "hell");
}

TEST_F(ChatService, AReplyStreamsItsPiecesAndTheBodyGoesAsRecorded) {
  put_everything();
  make(Backend::Cpu);
  auto rx = ui_events::subscribe();
  auto r = reply("req-1", "make it so ");
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The reply's content drops the trailing space that the streamed pieces still carry.
  EXPECT_EQ(r->content, "make it so");
  EXPECT_FALSE(r->stopped);
  std::string joined;
  for (const auto& e : chat_events(rx)) {
    if (e["kind"] != "delta") continue;
    // The payload's first 35 characters are the kind and then the request id, in that order.
    EXPECT_EQ(e.dump().substr(0, 35), R"({"kind":"delta","requestId":"req-1")");
    joined += e["text"].get<std::string>();
  }
  EXPECT_EQ(joined, "make it so ");
  const std::string requests = tarn_test::read_file(record() / "requests.jsonl");
  // Starting at size − 2 skips the file's final newline, so rfind lands on the newline that ends
  // the line before the last record; with only one line it returns npos, and npos + 1 wraps to 0,
  // the whole file.
  const auto last = json::parse(requests.substr(requests.rfind('\n', requests.size() - 2) + 1));
  // The exact body the engine received, with its key order and fixed sampling settings.
  EXPECT_EQ(last["body"].get<std::string>(),
            R"({"messages":[{"role":"user","content":"make it so "}],"stream":true,"temperature":0.7,"top_p":0.8,)"
            R"("top_k":20,"min_p":0.0,"max_tokens":2048,"chat_template_kwargs":{"enable_thinking":false}})");
  EXPECT_EQ(last["authorization"].get<std::string>().substr(0, 7), "Bearer ");

  auto tools = ordered_json::parse(R"([{"type":"function","function":{"name":"make_picture"}}])");
  auto called = reply("req-2", "a cat", tools);
  ASSERT_TRUE(called.ok());
  ASSERT_EQ(called->tool_calls.size(), 1u);
  EXPECT_EQ(called->tool_calls[0], (ToolCall{"call_stand_in", "make_picture", R"({"prompt": "a cat"})"}));
}

TEST_F(ChatService, StopsEndTheReplyWithWhatCame) {
  put_everything();
  install_->hold = true;
  make(Backend::Cpu, {{"stream", "stall"}});
  // During the download wait: nothing gathered, the download goes on.
  fs::remove(home() / "models/talk/talk.gguf");
  auto waiting = std::async(std::launch::async, [&] { return reply("w", "hi"); });
  ASSERT_TRUE(tarn_test::eventually([&] { return install_->calls.load() == 1; }));
  chat_->stop("w");
  auto w = waiting.get();
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->stopped);
  // A stop during the wait returns at once with nothing gathered, while the download keeps
  // running.
  EXPECT_EQ(w->content, "");
  EXPECT_EQ(chat_->current_setup().state, SetupState::Downloading);
  install_->release();
  ASSERT_TRUE(wait_state(SetupState::Ready));

  // Mid-stream: what had come, stopped.
  auto rx = ui_events::subscribe();
  auto streaming = std::async(std::launch::async, [&] { return reply("s", "hello world"); });
  ASSERT_TRUE(first_delta(rx));
  chat_->stop("s");
  auto s = streaming.get();
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->stopped);
  EXPECT_EQ(s->content, "hell");
  // After a stop the service reports no busy reason.
  EXPECT_EQ(chat_->busy()->value_or("idle"), "idle");
}

TEST_F(ChatService, TwoRepliesRunOneAfterTheOther) {
  put_everything();
  make(Backend::Cpu, {{"stream", "stall"}});
  auto first = std::async(std::launch::async, [&] { return reply("a", "first one"); });
  ASSERT_TRUE(tarn_test::eventually([&] { return tarn_test::read_file(record() / "requests.jsonl").find("POST") !=
                                                 std::string::npos; }));
  auto second = std::async(std::launch::async, [&] { return reply("b", "second"); });
  // The second reply has had time to post if it were going to; only one POST shows it is waiting.
  std::this_thread::sleep_for(200ms);
  const auto posts = [&] {
    const std::string r = tarn_test::read_file(record() / "requests.jsonl");
    size_t n = 0;
    // Counts each quoted "POST" in the recorded requests.
    for (size_t at = r.find("\"POST\""); at != std::string::npos; at = r.find("\"POST\"", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(posts(), 1u);
  chat_->stop("a");
  ASSERT_TRUE(first.get().ok());
  // Stopping the first reply lets the second one's request reach the engine.
  ASSERT_TRUE(tarn_test::eventually([&] { return posts() == 2; }));
  chat_->stop("b");
  ASSERT_TRUE(second.get().ok());
}

TEST_F(ChatService, ACrashMidStreamBreaksOffAndTheNextReplyStartsAnEngine) {
  put_everything();
  make(Backend::Cpu, {{"stream", "crash"}});
  auto r = reply("c", "hello world");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Chat's engine broke off: ")) << r.error().message();
  const pid_t crashed = engine_pid();
  EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::process_gone(crashed); }));
  auto again = reply("d", "hello world");
  // The crash config still applies, so this reply fails too; what matters is that it ran on a new
  // process.
  ASSERT_FALSE(again.ok());
  EXPECT_NE(engine_pid(), crashed);
}

TEST_F(ChatService, GarbageEndsTheReplyAndTheEngineRunsOn) {
  struct Case {
    const char* stream;
    std::string text;
  };
  const std::vector<Case> cases{
      {"non_json", "Chat's engine sent a malformed event: "},
      {"huge_index", "Chat's engine sent a malformed event: a tool call's index 1000000000 is not below 1024"},
      {"never_ending_line", "Chat's engine sent a malformed event: a line of the event stream is longer than 1 MiB"},
      {"endless", "Chat's engine sent a malformed event: the reply is longer than 2 MiB"},
      {"error", "Chat's engine failed: the stand-in failed on purpose"},
  };
  put_everything();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    ChatOptions options;
    // 1 << 20 and 2 << 20 are the 1 MiB line limit and 2 MiB reply limit named in the expected
    // messages.
    options.limits.max_line_bytes = 1 << 20;
    options.limits.max_reply_bytes = 2 << 20;
    if (chat_) chat_->shutdown();
    make(Backend::Cpu, {{"stream", c.stream}}, options);
    auto r = reply("g", "hello");
    ASSERT_FALSE(r.ok());
    // Only the prefix is compared; the non_json case's detail after the colon is left open.
    EXPECT_EQ(r.error().full().substr(0, c.text.size()), c.text);
    // A malformed stream ends only the reply; the engine keeps running.
    EXPECT_FALSE(tarn_test::process_gone(engine_pid()));
  }
}

TEST_F(ChatService, AnErrorStatusCarriesItsBody) {
  put_everything();
  make(Backend::Cpu, {{"http_status", json::array({503, "busy loading"})}});
  auto r = reply("h", "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Chat's engine answered HTTP 503: busy loading");
}

TEST_F(ChatService, ShutdownLeavesNoEngine) {
  put_everything();
  // An engine that ignores SIGTERM and has children of its own must still be cleared by shutdown.
  make(Backend::Cpu, {{"ignore_sigterm", true}, {"grandchildren", true}});
  ASSERT_TRUE(reply("x", "hi").ok());
  const std::vector<pid_t> pids = tarn_test::engine_tree(record());
  // The engine plus its descendants: three processes.
  ASSERT_EQ(pids.size(), 3u);
  chat_->shutdown();
  EXPECT_TRUE(tarn_test::alive_after(pids, 5s).empty());
}

}  // namespace
}  // namespace tarn_core::chat
