// Chat inside the real tarn-test, headless over the loopback host, with the stand-in chat engine as
// the processor's llama package and the catalogue's chat model in place.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/engine_support.h"
#include "headless_tarn.h"
#include "process_support.h"
#include "runtime/gguf_writer.h"
#include "runtime/http_servers.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/model_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tarn_test::eventually;
using tarn_test::builtin;
using tarn_test::read_or_empty;

// Runs one tarn-test process in a temporary directory that holds its home, an engines folder and a
// record folder, plus a curl process that copies the page's event stream into a file. The
// destructor asks Tarn to quit if it is still running, then ends curl and reaps it.
class Tarn {
 public:
  // The built-in catalogue's chat model and the stand-in engine already in place.
  explicit Tarn(const json& engine_conf) {
    // The model id comes from the built-in catalogue's defaultChatModel. The file goes to
    // home/models/<family>/<first artifact's file>.
    const json catalog = builtin("catalog.json");
    const std::string id = catalog["defaultChatModel"];
    auto parsed = tarn_core::runtime::Catalog::parse(catalog.dump());
    const auto* model = parsed->find(id);
    const fs::path file = home() / "models" / model->family / model->artifacts.front().file;
    // The registry reads a chat model's GGUF header.
    tarn_test::write_gguf(file, tarn_test::language_model_kvs());
    // The side record is written next to the file from the model's catalogue entry. If writing it
    // fails, the test fails here rather than later in setup.
    EXPECT_TRUE(tarn_core::runtime::write_side_record(file, *model, std::nullopt, true).ok());
    // The engine is placed at engines/llama-server with this configuration. It writes into
    // record(), which the tests read through recorded_pid, requests.jsonl and key_source.
    tarn_test::install_llama(engines() / "llama-server", engine_conf, record());
    // The engines folder reaches Tarn through the environment that launch passes on.
    launch({tarn_test::engines_setting(engines())});
  }
  // No model in place: the catalogue text says where it comes from; `engine` puts the stand-in
  // engine, recording into `record`, among the computer's programs.
  Tarn(const std::string& catalog, const std::optional<fs::path>& engine_record) {
    // With no record path no engine is installed, which is how
    // NoEngineOnTheComputerFailsBeforeAnyDownload reaches its failure.
    if (engine_record) tarn_test::install_llama(engines() / "llama-server", json::object(), *engine_record);
    // No browser loads the page here, so the page watchdog must not hand over during the download.
    launch({"TARN_TEST_CATALOG=" + catalog, "TARN_TEST_PAGE_WATCHDOG_MS=3600000", tarn_test::engines_setting(engines())});
  }
  ~Tarn() {
    // A test that already called quit has set pid_ to -1, so Tarn is not asked to quit twice.
    if (pid_ > 0) quit();
    ::kill(curl_, SIGTERM);
    int st = 0;
    ::waitpid(curl_, &st, 0);
  }
  void quit() {
    // Quitting goes through the same IPC route as the page's commands. Tarn must then exit with
    // status 0 within 30 seconds.
    const auto r = ipc("app_quit");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(tarn_test::wait_exit(pid_, 30s), 0);
    pid_ = -1;
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path record() const { return temp_ / "record"; }
  fs::path engines() const { return temp_ / "engines"; }
  std::string log() const { return read_or_empty(home() / "logs/tarn.log"); }
  std::string chat_log() const { return read_or_empty(home() / "runtime/logs/chat.log"); }
  // The "tarn:chat" payloads seen so far.
  std::vector<json> chat_events() const {
    // Rereads the whole events file on every call, so a caller polling through eventually sees
    // every event so far. Each "event: tarn:chat" line is paired with the next "data: " line,
    // whose text up to the newline is the JSON. For example, "event: tarn:chat\ndata:
    // {\"kind\":\"setup\"}\n" yields one object.
    std::vector<json> out;
    const std::string text = read_or_empty(events_);
    size_t at = 0;
    while ((at = text.find("event: tarn:chat\n", at)) != std::string::npos) {
      const size_t data = text.find("data: ", at);
      const size_t end = text.find('\n', data);
      // A record still being written, with no data line or no newline yet, ends the scan; a later
      // call reads it complete.
      if (data == std::string::npos || end == std::string::npos) break;
      // 6 is the length of "data: ".
      out.push_back(json::parse(text.substr(data + 6, end - data - 6)));
      // The scan resumes after this data line so the same event is not matched again.
      at = end;
    }
    return out;
  }

  // Each command is a POST to /__ipc/<command> on the session's port, authorised by the cookie
  // that login read.
  tarn_shell_test::Response ipc(const std::string& command, const std::string& body = "{}") const {
    return tarn_shell_test::http_request(session_.port, "POST", "/__ipc/" + command,
                                         {{"Cookie", session_.cookie}, {"Content-Type", "application/json"}}, body);
  }

 private:
  void launch(std::vector<std::string> env) {
    // Every launch forces the CPU backend through the environment.
    env.push_back("TARN_RS_BACKEND=CPU");
    pid_ = tarn_test::start(tarn_test::program("tarn-test"), home(), env, temp_ / "out");
    // The session's port and cookie are read from the home, so login must come after start.
    session_ = tarn_test::login(home());
    events_ = temp_ / "events";
    // curl is the peer that reads the page's event stream, into a file.
    const std::string url = "http://127.0.0.1:" + std::to_string(session_.port) + "/__events";
    const std::string cookie = "Cookie: " + session_.cookie;
    const std::string out = events_.string();
    // -N turns off curl's output buffering so events reach the file as they arrive; -s silences
    // progress output.
    std::vector<std::string> argv{"curl", "-sN", "-o", out, "-H", cookie, url};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // environ hands this test's own environment on to curl.
    EXPECT_EQ(posix_spawnp(&curl_, "curl", nullptr, nullptr, args.data(), environ), 0);
    // Tests do not begin until curl has created the file, waiting up to 10 seconds for it.
    EXPECT_TRUE(eventually([&] { return fs::exists(events_); }, 10s));
  }

  tarn_test::TempDir temp_;
  fs::path events_;
  pid_t pid_ = -1;
  pid_t curl_ = -1;
  tarn_test::Session session_;
};

// Builds the chat_complete body: one user message holding `text`, under request id `id`, with
// `tools` defaulting to an empty array.
std::string complete_body(const std::string& id, const std::string& text, const json& tools = json::array()) {
  return json{{"requestId", id}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}, {"tools", tools}}
      .dump();
}

TEST(ChatThroughTarn, SetupRepliesToolsAndQuit) {
  Tarn tarn(json::object());
  auto setup = tarn.ipc("chat_setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(json::parse(setup.body)["state"], "READY");
  // Exactly one event, the setup, must arrive before any completion is asked for.
  ASSERT_TRUE(eventually([&] { return tarn.chat_events().size() == 1; }));
  EXPECT_EQ(tarn.chat_events()[0]["kind"], "setup");

  auto reply = tarn.ipc("chat_complete", complete_body("r-1", "hello there world"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"content":"hello there world","toolCalls":[],"stopped":false})");
  // The wait is for seven events, the setup plus the reply's events. Only r-1's delta texts are
  // joined, in arrival order, and together they must rebuild the whole content.
  ASSERT_TRUE(eventually([&] { return tarn.chat_events().size() >= 7; }));
  std::string joined;
  for (const auto& e : tarn.chat_events()) {
    if (e["kind"] == "delta" && e["requestId"] == "r-1") joined += e["text"].get<std::string>();
  }
  EXPECT_EQ(joined, "hello there world");

  const json tools = json::parse(R"([{"type":"function","function":{"name":"make_video","parameters":{}}}])");
  // When a tool is offered, the engine answers with a call to it whose arguments carry the prompt,
  // and the content is empty.
  auto called = tarn.ipc("chat_complete", complete_body("r-2", "a boat", tools));
  ASSERT_EQ(called.status, 200) << called.body;
  EXPECT_EQ(called.body,
            R"({"content":"","toolCalls":[{"id":"call_stand_in","name":"make_video",)"
            R"("arguments":"{\"prompt\": \"a boat\"}"}],"stopped":false})");

  const pid_t engine = tarn_test::recorded_pid(tarn.record());
  ASSERT_GT(engine, 0);
  const std::string cmdline = read_or_empty("/proc/" + std::to_string(engine) + "/cmdline");
  const std::string requests = read_or_empty(tarn.record() / "requests.jsonl");
  const std::string auth = "Bearer ";
  const size_t at = requests.find(auth);
  ASSERT_NE(at, std::string::npos);
  // The key is the 32 characters after "Bearer " in the first recorded request to the engine.
  const std::string key = requests.substr(at + auth.size(), 32);
  // The engine reports that it took the key from its environment. The key must then appear neither
  // on its command line, read from /proc, nor in the chat log or Tarn's log.
  EXPECT_EQ(read_or_empty(tarn.record() / "key_source"), "env");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_EQ(tarn.chat_log().find(key), std::string::npos);
  EXPECT_EQ(tarn.log().find(key), std::string::npos);

  tarn.quit();
  // Quitting Tarn also ends the engine process.
  EXPECT_TRUE(tarn_test::process_gone(engine));
}

TEST(ChatThroughTarn, StopMidStream) {
  Tarn tarn(json{{"stream", "stall"}});
  // The completion runs on another thread because with this engine setting it returns only once it
  // is stopped.
  auto running = std::async(std::launch::async, [&] { return tarn.ipc("chat_complete", complete_body("s-1", "hello world")); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : tarn.chat_events())
      if (e["kind"] == "delta") return true;
    return false;
  }));
  // The stop answers null at once. The running call then returns what had streamed, "hell", with
  // stopped true.
  auto stop = tarn.ipc("chat_stop", R"({"requestId":"s-1"})");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "null");
  auto r = running.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"content":"hell","toolCalls":[],"stopped":true})");
  const pid_t engine = tarn_test::recorded_pid(tarn.record());
  tarn.quit();
  EXPECT_TRUE(tarn_test::process_gone(engine));
}

// A catalogue of one small chat model that nginx serves from `served`.
json served_chat_catalog(const fs::path& served, const tarn_test::Nginx& nginx) {
  tarn_test::write_gguf(served / "talk.gguf", tarn_test::language_model_kvs());
  // The digest and size are taken from the file as written, so the download's checks match exactly
  // what nginx serves.
  const json artifact = {{"url", nginx.url("/talk.gguf")},
                         {"sha256", tarn_core::runtime::downloader::file_digest(served / "talk.gguf").value()},
                         {"bytes", fs::file_size(served / "talk.gguf")},
                         {"file", "talk.gguf"}};
  return {{"schema", 2},
          {"defaultChatModel", "talk"},
          {"models", json::array({{{"id", "talk"},
                                   {"displayName", "Talk"},
                                   {"family", "talk"},
                                   {"task", "chat"},
                                   {"artifacts", json::array({artifact})}}})}};
}

// The setup objects carried by "setup" chat events, in arrival order.
std::vector<json> setups_of(const Tarn& tarn) {
  std::vector<json> out;
  for (const auto& e : tarn.chat_events())
    if (e["kind"] == "setup") out.push_back(e["setup"]);
  return out;
}

// The first preparation on a machine: the chat model comes from nginx through the real install, and
// the computer's own llama-server serves the reply; no engine package is fetched.
TEST(ChatThroughTarn, PrepareDownloadsTheModelTheSystemEngineServes) {
  tarn_test::TempDir served;
  tarn_test::Nginx nginx(served.path());
  const json catalog = served_chat_catalog(served.path(), nginx);
  const fs::path record = served / "record";
  Tarn tarn(catalog.dump(), record);

  auto setup = tarn.ipc("chat_setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  // With no model in place the setup reports MISSING before anything is prepared.
  EXPECT_EQ(json::parse(setup.body)["state"], "MISSING");
  auto prepared = tarn.ipc("chat_prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // chat_prepare answers null at once; its progress arrives as setup events.
  EXPECT_EQ(prepared.body, "null");
  ASSERT_TRUE(eventually([&] {
    const auto s = setups_of(tarn);
    // Waits up to 60 seconds for the latest setup event to leave DOWNLOADING.
    return !s.empty() && s.back()["state"] != "DOWNLOADING";
  }, 60s)) << tarn.log();
  const auto seen = setups_of(tarn);
  EXPECT_EQ(seen.back()["state"], "READY") << seen.back().dump();
  EXPECT_EQ(seen.back()["progress"], 1.0);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front()["state"], "DOWNLOADING");
  // The first event already carries the artifact's full byte count.
  EXPECT_EQ(seen.front()["bytes"], catalog["models"][0]["artifacts"][0]["bytes"].get<uint64_t>());
  // Progress never goes backwards from one event to the next.
  for (size_t i = 1; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(seen[i]["progress"].get<double>(), seen[i - 1]["progress"].get<double>());
  }
  // Only the model was fetched, once, whole.
  EXPECT_EQ(nginx.access_log(), "200 -\n");
  EXPECT_TRUE(fs::exists(tarn.home() / "models/talk/talk.gguf"));
  // No CPU engine package was installed, because the computer's own llama-server was used.
  EXPECT_FALSE(fs::exists(tarn.home() / "runtime/bin/cpu/installed.json"));
  EXPECT_NE(tarn.log().find("Using llama-server from this computer: " + (tarn.engines() / "llama-server").string()),
            std::string::npos)
      << tarn.log();

  // The preparation starts the computer's engine; the reply goes to it.
  ASSERT_TRUE(eventually([&] { return tarn_test::recorded_pid(record) > 0; }, 60s)) << tarn.log();
  auto reply = tarn.ipc("chat_complete", complete_body("d-1", "from the download"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"content":"from the download","toolCalls":[],"stopped":false})");
  const pid_t engine = tarn_test::recorded_pid(record);
  // The engine's command line names the downloaded model file.
  EXPECT_NE(read_or_empty("/proc/" + std::to_string(engine) + "/cmdline").find("talk.gguf"), std::string::npos);
  tarn.quit();
  EXPECT_TRUE(tarn_test::process_gone(engine));
}

// Without llama-server on the computer the setup fails at once with the sentence that says what to
// install, before a byte of the model is fetched, and a reply gives the same sentence.
TEST(ChatThroughTarn, NoEngineOnTheComputerFailsBeforeAnyDownload) {
  tarn_test::TempDir served;
  tarn_test::Nginx nginx(served.path());
  Tarn tarn(served_chat_catalog(served.path(), nginx).dump(), std::nullopt);
  const std::string sentence =
      "Chat needs llama.cpp's llama-server on this computer, and Tarn found none: put it on PATH or in the folder "
      "that TARN_RS_ENGINES names.";

  auto prepared = tarn.ipc("chat_prepare");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  // Waits for the first setup event, then requires it to be the only one, so the failure arrives
  // without any DOWNLOADING event.
  ASSERT_TRUE(eventually([&] { return !setups_of(tarn).empty(); }, 30s)) << tarn.log();
  const auto seen = setups_of(tarn);
  ASSERT_EQ(seen.size(), 1u) << seen.back().dump();
  EXPECT_EQ(seen[0]["state"], "FAILED");
  EXPECT_EQ(seen[0]["error"], sentence);
  EXPECT_EQ(seen[0]["engineMissing"], true);
  // A later setup query still carries the same sentence.
  auto setup = tarn.ipc("chat_setup");
  EXPECT_EQ(json::parse(setup.body)["error"], sentence);

  auto reply = tarn.ipc("chat_complete", complete_body("n-1", "hello"));
  // A completion is refused with status 400 and the same sentence encoded as a JSON string.
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, json(sentence).dump());
  // nginx saw no request at all, and no model folder was created.
  EXPECT_EQ(nginx.access_log(), "");
  EXPECT_FALSE(fs::exists(tarn.home() / "models/talk"));
}

}  // namespace
