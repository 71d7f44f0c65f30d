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
#include "runtime/catalog.h"
#include "runtime/gguf_writer.h"
#include "runtime/model_registry.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tarn_test::eventually;
using tarn_test::read_or_empty;

json builtin(const char* name) {
  return json::parse(read_or_empty(fs::path(TARN_SOURCE_DIR) / "runtime" / name));
}

class Tarn {
 public:
  explicit Tarn(const json& engine_conf) {
    const json catalog = builtin("catalog.json");
    const std::string id = catalog["defaultChatModel"];
    auto parsed = tarn_core::runtime::Catalog::parse(catalog.dump());
    const auto* model = parsed->find(id);
    const fs::path file = home() / "models" / model->family / model->artifacts.front().file;
    // The registry reads a chat model's GGUF header.
    tarn_test::write_gguf(file, tarn_test::language_model_kvs());
    EXPECT_TRUE(tarn_core::runtime::write_side_record(file, *model, std::nullopt, true).ok());
    const fs::path bin = home() / "runtime/bin/cpu";
    tarn_test::write_file(bin / "installed.json",
                          json{{"component", "llama"}, {"version", builtin("engines.json")["components"]["llama"]["version"]}}
                              .dump());
    tarn_test::install_llama(bin / "llama-server.exe", engine_conf, record());
    pid_ = tarn_test::start(tarn_test::program("tarn-test"), home(), {"TARN_RS_BACKEND=CPU"}, temp_ / "out");
    session_ = tarn_test::login(home());
    events_ = temp_ / "events";
    // curl is the peer that reads the page's event stream, into a file.
    const std::string url = "http://127.0.0.1:" + std::to_string(session_.port) + "/__events";
    const std::string cookie = "Cookie: " + session_.cookie;
    const std::string out = events_.string();
    std::vector<std::string> argv{"curl", "-sN", "-o", out, "-H", cookie, url};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&curl_, "curl", nullptr, nullptr, args.data(), environ), 0);
    EXPECT_TRUE(eventually([&] { return fs::exists(events_); }, 10s));
  }
  ~Tarn() {
    if (pid_ > 0) quit();
    ::kill(curl_, SIGTERM);
    int st = 0;
    ::waitpid(curl_, &st, 0);
  }
  void quit() {
    const auto r = ipc("app_quit");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(tarn_test::wait_exit(pid_, 30s), 0);
    pid_ = -1;
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path record() const { return temp_ / "record"; }
  std::string log() const { return read_or_empty(home() / "logs/tarn.log"); }
  std::string chat_log() const { return read_or_empty(home() / "runtime/logs/chat.log"); }
  // The "tarn:chat" payloads seen so far.
  std::vector<json> chat_events() const {
    std::vector<json> out;
    const std::string text = read_or_empty(events_);
    size_t at = 0;
    while ((at = text.find("event: tarn:chat\n", at)) != std::string::npos) {
      const size_t data = text.find("data: ", at);
      const size_t end = text.find('\n', data);
      if (data == std::string::npos || end == std::string::npos) break;
      out.push_back(json::parse(text.substr(data + 6, end - data - 6)));
      at = end;
    }
    return out;
  }

  tarn_shell_test::Response ipc(const std::string& command, const std::string& body = "{}") const {
    return tarn_shell_test::http_request(session_.port, "POST", "/__ipc/" + command,
                                         {{"Cookie", session_.cookie}, {"Content-Type", "application/json"}}, body);
  }

 private:
  tarn_test::TempDir temp_;
  fs::path events_;
  pid_t pid_ = -1;
  pid_t curl_ = -1;
  tarn_test::Session session_;
};

std::string complete_body(const std::string& id, const std::string& text, const json& tools = json::array()) {
  return json{{"requestId", id}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}, {"tools", tools}}
      .dump();
}

TEST(ChatThroughTarn, SetupRepliesToolsAndQuit) {
  Tarn tarn(json::object());
  auto setup = tarn.ipc("chat_setup");
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(json::parse(setup.body)["state"], "READY");
  ASSERT_TRUE(eventually([&] { return tarn.chat_events().size() == 1; }));
  EXPECT_EQ(tarn.chat_events()[0]["kind"], "setup");

  auto reply = tarn.ipc("chat_complete", complete_body("r-1", "hello there world"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"content":"hello there world","toolCalls":[],"stopped":false})");
  ASSERT_TRUE(eventually([&] { return tarn.chat_events().size() >= 7; }));
  std::string joined;
  for (const auto& e : tarn.chat_events()) {
    if (e["kind"] == "delta" && e["requestId"] == "r-1") joined += e["text"].get<std::string>();
  }
  EXPECT_EQ(joined, "hello there world");

  const json tools = json::parse(R"([{"type":"function","function":{"name":"make_video","parameters":{}}}])");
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
  const std::string key = requests.substr(at + auth.size(), 32);
  EXPECT_EQ(read_or_empty(tarn.record() / "key_source"), "env");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_EQ(tarn.chat_log().find(key), std::string::npos);
  EXPECT_EQ(tarn.log().find(key), std::string::npos);

  tarn.quit();
  EXPECT_TRUE(tarn_test::process_gone(engine));
}

TEST(ChatThroughTarn, StopMidStream) {
  Tarn tarn(json{{"stream", "stall"}});
  auto running = std::async(std::launch::async, [&] { return tarn.ipc("chat_complete", complete_body("s-1", "hello world")); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : tarn.chat_events())
      if (e["kind"] == "delta") return true;
    return false;
  }));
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

}  // namespace
