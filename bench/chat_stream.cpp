// A reply of 50,000 content events from the stand-in chat engine, streamed as fast as it can: the
// time of Chat::complete (parse and publish, with a reader on the bus) against `curl -sN` reading
// the same stream, best of fifteen each, in one run. Passes at most 1.2 times curl's time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat.h"
#include "tarn-core/tests/chat/engine_support.h"
#include "rt/task.h"
#include "runtime/manager.h"
#include "runtime/model_registry.h"
#include "ui_events.h"

namespace fs = std::filesystem;
using namespace tarn_core;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int kEvents = 50000;
constexpr int kRounds = 15;
constexpr double kAllowed = 1.2;

constexpr const char* kCatalog = R"({"schema": 2, "defaultChatModel": "talk",
  "models": [{"id": "talk", "family": "talk", "task": "chat", "artifacts": [{"file": "talk.bin"}]}]})";
constexpr const char* kEngines = R"({"components": {"llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S", "backends": {}}, "zell": {"version": "Z", "backends": {}}}})";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  auto runtime = rt::Runtime::create();
  rt::set_current(runtime);
  tarn_test::TempDir home;
  const fs::path engine = home / "engine/llama-server.exe";
  tarn_test::install_llama(engine, json{{"pieces", kEvents}}, home / "record");
  const fs::path model_file = home.path() / "models/talk/talk.bin";
  tarn_test::write_file(model_file, "weights");
  auto catalog = runtime::Catalog::parse(kCatalog);
  if (!runtime::write_side_record(model_file, *catalog->find("talk"), std::nullopt, true).ok()) return 2;
  tarn_test::write_file(home.path() / "runtime/bin/cpu/installed.json", R"({"component": "llama", "version": "L1"})");

  runtime::gpu_inventory::GpuInventory::Options o;
  o.probe = [](const std::string&, const runtime::gpu_inventory::EnginePath&, const rt::CancellationToken&) {
    return runtime::gpu_inventory::ProbeResult{};
  };
  auto parts = runtime::RuntimeParts::load_from(Paths::at(home.path()), kCatalog, kEngines, {},
                                                runtime::gpu_inventory::GpuInventory::create(o));
  if (!parts.ok()) return 2;
  runtime::RuntimeOptions ro;
  ro.backend_preset = runtime::Backend::Cpu;
  ro.engine_override = [engine](runtime::Component, runtime::Backend) { return engine; };
  auto manager = runtime::RuntimeManager::create(std::move(parts).value(), ro);
  auto chat = chat::Chat::create(Paths::at(home.path()), manager);

  // A reader drains the bus the way the window's event bridge does.
  rt::CancellationToken stop_reader;
  std::thread reader([rx = ui_events::subscribe(), &stop_reader]() mutable {
    while (rx.recv(stop_reader).kind != ui_events::Received::Kind::Cancelled) {
    }
  });

  const auto messages = ordered_json::parse(R"([{"role":"user","content":"word "}])");
  // The first reply starts the engine; the rounds time only the stream.
  auto warm = runtime->spawn([&] { return chat->complete("warm", messages, ordered_json::array()); }).join();
  if (!warm || !warm->ok()) {
    std::fprintf(stderr, "the first reply failed: %s\n", warm ? warm->error().full().c_str() : "task lost");
    return 2;
  }
  const std::string requests = tarn_test::read_file(home / "record/requests.jsonl");
  const size_t at = requests.find("Bearer ");
  const std::string key = requests.substr(at + 7, 32);
  const std::string body = json::parse(requests.substr(requests.rfind("{\"method\""))) ["body"];
  const std::string port = tarn_test::read_file(home / "record/args.json");
  const size_t p = port.find("\"--port\", \"") + 11;
  const std::string url = "http://127.0.0.1:" + port.substr(p, port.find('"', p) - p) + "/v1/chat/completions";
  tarn_test::write_file(home / "body.json", body);

  double best_curl = 1e9, best_ours = 1e9;
  size_t content = 0;
  for (int round = 0; round < kRounds; ++round) {
    // curl's own figure for the transfer, so its process start does not count against it.
    const std::string cmd = "curl -sN -o /dev/null -w '%{time_total}' --noproxy '*' -H 'Authorization: Bearer " + key +
                            "' -H 'Content-Type: application/json' --data-binary @'" + (home / "body.json").string() +
                            "' '" + url + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double curl_s = 0;
    if (!pipe || std::fscanf(pipe, "%lf", &curl_s) != 1 || ::pclose(pipe) != 0 || curl_s <= 0) {
      std::fprintf(stderr, "curl failed\n");
      return 2;
    }
    best_curl = std::min(best_curl, curl_s);

    auto t = Clock::now();

    auto r = runtime->spawn([&] { return chat->complete("bench", messages, ordered_json::array()); }).join();
    const double ours = seconds_since(t);
    if (!r || !r->ok()) {
      std::fprintf(stderr, "the reply failed\n");
      return 2;
    }
    content = (*r)->content.size();
    best_ours = std::min(best_ours, ours);
  }
  chat->shutdown();
  stop_reader.cancel();
  reader.join();

  const double ratio = best_ours / best_curl;
  std::printf("chat_stream: %d events, %zu bytes of content; curl %.3f s, Chat::complete %.3f s, ratio %.2f (at most %.1f)\n",
              kEvents, content, best_curl, best_ours, ratio, kAllowed);
  return ratio <= kAllowed ? 0 : 1;
}
