// The download commands inside the real tarn-test, headless over the loopback host, with a catalogue
// of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "shell/tests/http_client.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr const char* kCatalog = R"({"schema": 2, "models": [
  {"id": "only-here", "family": "fam", "task": "video", "artifacts": [{"file": "a.safetensors", "bytes": 10}]}]})";

TEST(DownloadCommands, RefreshPublishesLoadingOnThenOffAndTheQueueIsEmpty) {
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  tarn_test::TempDir temp;
  // No browser loads the page here, so the page watchdog must not hand over meanwhile.
  const pid_t pid = tarn_test::start(tarn_test::program("tarn-test"), temp / "home",
                                     {"TARN_TEST_PAGE_WATCHDOG_MS=3600000", std::string("TARN_TEST_CATALOG=") + kCatalog,
                                      R"(TARN_TEST_ENGINES={"components": {}})"},
                                     temp / "out");
  const auto session = tarn_test::login(temp / "home");
  auto ipc = [&](const std::string& command) {
    return tarn_shell_test::http_request(session.port, "POST", "/__ipc/" + command, {{"Cookie", session.cookie}},
                                         "{}");
  };
  tarn_shell_test::SseReader events(session.port, session.cookie);
  ASSERT_EQ(events.status_line(), "HTTP/1.1 200 OK");

  auto downloads = ipc("runtime_downloads");
  EXPECT_EQ(downloads.status, 200);
  EXPECT_EQ(downloads.body, "{}");

  auto refreshed = ipc("runtime_refresh_models");
  EXPECT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.body, "null");
  // The library's payloads of this refresh: loading on, then the lists, then loading off.
  std::vector<bool> loading;
  std::vector<std::string> offered;
  while (loading.size() < 3) {
    const auto [name, data] = events.next();
    if (name != "tarn:downloads") continue;
    const auto j = ordered_json::parse(data);
    if (j["source"] != "library") continue;
    loading.push_back(j["isLoading"].get<bool>());
    if (j["availableModels"].size() == 1) offered.push_back(j["availableModels"][0]["model"]);
  }
  EXPECT_EQ(loading, (std::vector<bool>{true, true, false}));
  // The catalogue is the test's own.
  EXPECT_FALSE(offered.empty());
  for (const auto& id : offered) EXPECT_EQ(id, "only-here");

  ::kill(pid, SIGTERM);
  EXPECT_EQ(tarn_test::wait_exit(pid, 20s), 0);
}

}  // namespace
