// tarn-test: Tarn with the shell's test-control endpoints, shorter watchdogs and schedules, and the
// catalogue, feeds and sources the browser tests point it at; `tarn` itself never has any of them.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib.h"
#include "release_test_key.h"
#include "shell/hooks/test_hooks.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/update/source.h"
#include "tarn_core/usage.h"

int main() {
  // Only the test-hooks build takes shorter watchdogs; the plain build never reads these.
  tarn_lib::RunOptions options;
  // The shell's routes, and POST /__test/publish {topic, payload}, which puts a message on the bus
  // as a service would.
  options.test_routes = [shell_routes = tarn_shell::test_hook_routes()](
                            tarn_shell::Shell& shell, const std::string& method, const std::string& path,
                            const std::string& body) -> std::optional<std::pair<int, std::string>> {
    if (method != "POST" || path != "/publish") return shell_routes(shell, method, path, body);
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("topic") || !j["topic"].is_string()) {
      return std::pair{400, std::string(R"("topic missing")")};
    }
    tarn_core::ui_events::publish(j["topic"].get<std::string>(),
                                  j.contains("payload") ? j["payload"] : nlohmann::ordered_json(nullptr));
    return std::pair{200, std::string("null")};
  };
  auto millis = [](const char* name, std::chrono::milliseconds fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::chrono::milliseconds(std::stoll(v)) : fallback;
  };
  options.watchdogs.window_show = millis("TARN_TEST_WINDOW_WATCHDOG_MS", options.watchdogs.window_show);
  options.watchdogs.page_load = millis("TARN_TEST_PAGE_WATCHDOG_MS", options.watchdogs.page_load);
  auto usage = std::make_shared<tarn_core::usage::UsageOptions>();
  usage->first_wait = millis("TARN_TEST_USAGE_FIRST_MS", usage->first_wait);
  usage->every_wait = millis("TARN_TEST_USAGE_EVERY_MS", usage->every_wait);
  options.usage = std::move(usage);
  // The browser tests download from a local server through a catalogue and manifest of their own.
  auto text = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  // A window's page loads without the load counting, so the page watchdog acts as on a page that
  // never loaded.
  if (text("TARN_TEST_PAGE_LOADS_UNCOUNTED")) options.page_load = [](const std::string&, tarn_shell::PageLoad) {};
  // The device query's limit: a test that means the stand-in to answer waits for it, however busy
  // the machine, and one that makes it hang decides itself when the hang ends.
  if (text("TARN_TEST_NVIDIA_SMI_LIMIT_MS")) {
    tarn_core::runtime::gpu_inventory::GpuInventory::Options inventory;
    inventory.limits.nvidia_smi = millis("TARN_TEST_NVIDIA_SMI_LIMIT_MS", inventory.limits.nvidia_smi);
    options.inventory = tarn_core::runtime::gpu_inventory::GpuInventory::create(std::move(inventory));
  }
  options.catalog_text = text("TARN_TEST_CATALOG");
  options.engines_text = text("TARN_TEST_ENGINES");
  // Only this build trusts the test feeds' key, and only it takes a shorter update schedule.
  options.update.release_keys = std::string(tarn_core::update::source::builtin_release_keys()) +
                                std::string(tarn_test_keys::kReleaseTestKeyLine);
  options.update.first_check = millis("TARN_TEST_UPDATE_FIRST_MS", std::chrono::milliseconds(90000));
  options.update.check_every = millis("TARN_TEST_UPDATE_EVERY_MS", std::chrono::milliseconds(60000));
  // The training setup fetches from a local server: its sources, and the certificate to trust ("caFile").
  if (auto file = text("TARN_TEST_TRAIN_SOURCES")) {
    auto body = tarn_core::fsutil::read_file(*file);
    auto sources = body ? tarn_core::train::setup::parse_sources(*body) : tarn_core::Result<tarn_core::train::setup::Sources>(body.error());
    if (!sources) {
      std::fprintf(stderr, "TARN_TEST_TRAIN_SOURCES: %s\n", sources.error().full().c_str());
      return 2;
    }
    auto trainer = std::make_shared<tarn_core::train::TrainerOptions>();
    trainer->sources = std::move(*sources);
    const auto doc = nlohmann::ordered_json::parse(*body, nullptr, false);
    if (const auto* ca = tarn_core::json_read::member(doc, "caFile"); ca && ca->is_string()) {
      tarn_core::runtime::downloader::ClientSettings client;
      client.ca_file = ca->get<std::string>();
      trainer->download_client = std::make_shared<tarn_core::runtime::downloader::Client>(client);
    }
    options.trainer = std::move(trainer);
  }
  tarn_lib::run(options);
  return 0;
}
