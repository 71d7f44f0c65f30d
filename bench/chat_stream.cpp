// A reply of 10,000,000 content events from the stand-in chat engine, streamed as fast as it can: the
// time of Chat::complete (parse and publish, with a reader on the bus) against `curl -sN` reading
// the same stream, the two back to back in each of seven rounds, in turn first. Passes when the
// median of the rounds' ratios is at most 1.2. The processor time of each side is shown beside its
// wall time: on a busy machine it is the steadier figure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarn-core/tests/chat/engine_support.h"
#include "tarn_core/chat.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/ui_events.h"

namespace fs = std::filesystem;
using namespace tarn_core;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Long enough that each side takes more than kLongEnoughSeconds even on an idle machine, so a
// scheduling hiccup of a few milliseconds does not move the figure.
constexpr int kEvents = 10000000;
constexpr int kRounds = 7;
constexpr double kAllowed = 1.2;
// Shorter than this, a side's time says more about the machine than about the reader.
constexpr double kLongEnoughSeconds = 0.3;

constexpr const char* kCatalog = R"({"schema": 2, "defaultChatModel": "talk",
  "models": [{"id": "talk", "family": "talk", "task": "chat", "artifacts": [{"file": "talk.bin"}]}]})";
constexpr const char* kEngines = R"({"components": {"llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S", "backends": {}}, "zell": {"version": "Z", "backends": {}}}})";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User and system time of this process (every thread) or of its waited-for children.
double processor_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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

  // curl's own figure for the transfer, so its process start does not count against it.
  const std::string cmd = "curl -sN -o /dev/null -w '%{time_total}' --noproxy '*' -H 'Authorization: Bearer " + key +
                          "' -H 'Content-Type: application/json' --data-binary @'" + (home / "body.json").string() +
                          "' '" + url + "'";
  struct Side {
    double wall = 0;
    double processor = 0;
  };
  auto run_curl = [&]() -> std::optional<Side> {
    const double before = processor_seconds(RUSAGE_CHILDREN);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    double curl_s = 0;
    const bool read = pipe && std::fscanf(pipe, "%lf", &curl_s) == 1;
    if (!pipe || ::pclose(pipe) != 0 || !read || curl_s <= 0) return std::nullopt;
    return Side{curl_s, processor_seconds(RUSAGE_CHILDREN) - before};
  };
  size_t content = 0;
  auto run_ours = [&]() -> std::optional<Side> {
    // Timed inside the task: handing the reply back out of it is the benchmark's copy, not Chat's work.
    auto r = runtime
                 ->spawn([&] {
                   const double before = processor_seconds(RUSAGE_SELF);
                   const auto t = Clock::now();
                   auto reply = chat->complete("bench", messages, ordered_json::array());
                   const Side side{seconds_since(t), processor_seconds(RUSAGE_SELF) - before};
                   const size_t size = reply.ok() ? reply->content.size() : 0;
                   return std::make_pair(reply.ok() ? std::optional<Side>(side) : std::nullopt, size);
                 })
                 .join();
    if (!r || !r->first) return std::nullopt;
    content = r->second;
    return r->first;
  };

  std::vector<double> ratios;
  Side best_curl{1e9, 1e9}, best_ours{1e9, 1e9};
  for (int round = 0; round < kRounds; ++round) {
    // Each side goes first in turn, so a drift in the machine's load falls on both alike.
    std::optional<Side> curl, ours;
    if (round % 2 == 0) {
      curl = run_curl();
      if (curl) ours = run_ours();
    } else {
      ours = run_ours();
      if (ours) curl = run_curl();
    }
    if (!curl || !ours) {
      std::fprintf(stderr, "%s\n", curl ? "the reply failed" : "curl failed");
      return 2;
    }
    ratios.push_back(ours->wall / curl->wall);
    best_curl.wall = std::min(best_curl.wall, curl->wall);
    best_curl.processor = std::min(best_curl.processor, curl->processor);
    best_ours.wall = std::min(best_ours.wall, ours->wall);
    best_ours.processor = std::min(best_ours.processor, ours->processor);
    std::printf("round %d: curl %.3f s (processor %.3f s), Chat::complete %.3f s (processor %.3f s), ratio %.2f\n",
                round + 1, curl->wall, curl->processor, ours->wall, ours->processor, ratios.back());
    std::fflush(stdout);
  }
  chat->shutdown();
  stop_reader.cancel();
  reader.join();

  const double ratio = median(ratios);
  std::printf("chat_stream: %d events, %zu bytes of content, %d rounds; median ratio %.2f (at most %.1f); best round "
              "%.2f; best times: curl %.3f s, Chat::complete %.3f s (processor %.3f s and %.3f s)\n",
              kEvents, content, kRounds, ratio, kAllowed, *std::min_element(ratios.begin(), ratios.end()),
              best_curl.wall, best_ours.wall, best_curl.processor, best_ours.processor);
  if (std::min(best_curl.wall, best_ours.wall) < kLongEnoughSeconds) {
    std::printf("chat_stream: a side took less than %.1f s: the figure is mostly noise\n", kLongEnoughSeconds);
  }
  return ratio <= kAllowed ? 0 : 1;
}
