// The download commands inside the real tarn-test, headless over the loopback host, with a catalogue
// of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "runtime/http_servers.h"
#include "shell/tests/http_client.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_test::eventually;

// A catalogue of one video model: any model the refresh offers can only come from here, which the
// end of the first test checks by its id.
constexpr const char* kCatalog = R"({"schema": 2, "models": [
  {"id": "only-here", "family": "fam", "task": "video", "artifacts": [{"file": "a.safetensors", "bytes": 10}]}]})";

TEST(DownloadCommands, RefreshPublishesLoadingOnThenOffAndTheQueueIsEmpty) {
  // The same skip that REQUIRE_PROGRAM gives, written out.
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  tarn_test::TempDir temp;
  // No browser loads the page here, so the page watchdog must not hand over meanwhile.
  const pid_t pid = tarn_test::start(tarn_test::program("tarn-test"), temp / "home",
                                     {"TARN_TEST_PAGE_WATCHDOG_MS=3600000", std::string("TARN_TEST_CATALOG=") + kCatalog,
                                      R"(TARN_TEST_ENGINES={"components": {}})"},
                                     temp / "out");
  // login waits for the home's host file, then trades its token for the session cookie.
  const auto session = tarn_test::login(temp / "home");
  // Posts an empty JSON object to one command and returns the whole response; unlike
  // HeadlessTarn::ipc it sends no Content-Type header.
  auto ipc = [&](const std::string& command) {
    return tarn_shell_test::http_request(session.port, "POST", "/__ipc/" + command, {{"Cookie", session.cookie}},
                                         "{}");
  };
  // The event stream is opened before the refresh, so none of the refresh's payloads can be
  // missed.
  tarn_shell_test::SseReader events(session.port, session.cookie);
  ASSERT_EQ(events.status_line(), "HTTP/1.1 200 OK");

  auto downloads = ipc("runtime_downloads");
  EXPECT_EQ(downloads.status, 200);
  // Before any refresh the downloads answer is an empty object.
  EXPECT_EQ(downloads.body, "{}");

  auto refreshed = ipc("runtime_refresh_models");
  EXPECT_EQ(refreshed.status, 200);
  // The refresh answers null at once; what it does shows only in events.
  EXPECT_EQ(refreshed.body, "null");
  // The library's payloads of this refresh: loading on, then the lists, then loading off.
  std::vector<bool> loading;
  std::vector<std::string> offered;
  // Exactly three library payloads are collected. Events of other names or sources are skipped, so
  // next() keeps blocking until the third one arrives.
  while (loading.size() < 3) {
    const auto [name, data] = events.next();
    if (name != "tarn:downloads") continue;
    const auto j = ordered_json::parse(data);
    if (j["source"] != "library") continue;
    loading.push_back(j["isLoading"].get<bool>());
    // Only a payload offering exactly one model records an id; an empty or longer list adds
    // nothing.
    if (j["availableModels"].size() == 1) offered.push_back(j["availableModels"][0]["model"]);
  }
  // The second payload carries the lists and still reports loading, so the expected order holds
  // two trues before the false.
  EXPECT_EQ(loading, (std::vector<bool>{true, true, false}));
  // The catalogue is the test's own.
  EXPECT_FALSE(offered.empty());
  for (const auto& id : offered) EXPECT_EQ(id, "only-here");

  ::kill(pid, SIGTERM);
  // The program must exit with 0 within 20 s of SIGTERM. wait_exit answers -1 after killing a
  // child that outlasts the limit, and -2 for a child ended by a signal.
  EXPECT_EQ(tarn_test::wait_exit(pid, 20s), 0);
}

// Without sd-cli on the computer a video model that is in cannot render, and neither a video nor a
// picture model is fetched: each page reads the sentence that says what to install, and nginx sees
// no request at all.
TEST(DownloadCommands, WithoutSdCliNothingDownloadsAndEachPageSaysWhatToInstall) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  // nginx serves these two files; a correct run never requests either of them.
  tarn_test::write_file(temp / "served/clip.safetensors", "clip weights");
  tarn_test::write_file(temp / "served/pic.safetensors", "picture weights");
  tarn_test::Nginx nginx(temp / "served");
  // Each fetched artifact gets a url on nginx and a stated size of 12 bytes.
  auto artifact = [&](const std::string& file) {
    return ordered_json{{"file", file}, {"url", nginx.url("/" + file)}, {"bytes", 12}};
  };
  // in-place has no url, since the test lays its weights into the home itself, while clip and pic
  // could only be fetched from nginx.
  const ordered_json catalog = {
      {"schema", 2},
      {"defaultVideoModel", "in-place"},
      {"defaultImageModel", "pic"},
      {"models", ordered_json::array({
                     {{"id", "in-place"}, {"family", "wan"}, {"task", "video"},
                      {"artifacts", ordered_json::array({{{"file", "in.safetensors"}, {"bytes", 5}}})}},
                     {{"id", "clip"}, {"family", "wan"}, {"task", "video"},
                      {"artifacts", ordered_json::array({artifact("clip.safetensors")})}},
                     {{"id", "pic"}, {"family", "pic"}, {"task", "image"},
                      {"artifacts", ordered_json::array({artifact("pic.safetensors")})}},
                 })}};
  const fs::path home = temp / "home";
  // Parsed here only to get the in-place entry for its side record.
  auto parsed = tarn_core::runtime::Catalog::parse(catalog.dump());
  ASSERT_TRUE(parsed.ok());
  const fs::path in_place = home / "models/wan/in.safetensors";
  tarn_test::write_file(in_place, "weights");
  // The weights and a side record written from the in-place entry are in the home before the
  // program starts, so the model is present from the first command.
  ASSERT_TRUE(tarn_core::runtime::write_side_record(in_place, *parsed->find("in-place"), std::nullopt, true).ok());

  // engines_setting names a folder the test creates and leaves empty, so no engine program is
  // found in it.
  tarn_test::HeadlessTarn tarn(home,
                               {"TARN_TEST_PAGE_WATCHDOG_MS=3600000", "TARN_RS_BACKEND=CPU",
                                "TARN_TEST_CATALOG=" + catalog.dump(), tarn_test::engines_setting(temp / "engines")},
                               temp / "out");
  // The two expected sentences differ only in naming the video engine or the picture engine.
  const std::string video =
      "The video engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder "
      "that TARN_RS_ENGINES names.";
  const std::string picture =
      "The picture engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder "
      "that TARN_RS_ENGINES names.";

  auto init = ordered_json::parse(tarn.ipc("runtime_init").body);
  EXPECT_EQ(init["systemEngines"], true) << init.dump();
  auto setup = tarn.ipc("video_setup", R"({"modelId":"in-place"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  // The setup answers 200 and reports the missing engine in its body rather than through an error
  // status.
  EXPECT_EQ(ordered_json::parse(setup.body)["problem"], video);
  auto status = ordered_json::parse(tarn.ipc("runtime_status").body);
  // All three programs are reported null: none was found.
  EXPECT_EQ(status["programs"], ordered_json::parse(R"({"llama-server":null,"sd-cli":null,"uv":null})"))
      << status.dump();
  EXPECT_EQ(status["videoEngineInstalled"], false);

  const struct {
    const char* model;
    // A reference to the sentences above, which outlive the loop that reads it.
    const std::string& sentence;
  } refused[] = {{"clip", video}, {"pic", picture}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.model);
    const std::string args = ordered_json{{"modelId", c.model}}.dump();
    // Starting the download itself succeeds; the refusal shows only later as the state's error.
    auto started = tarn.ipc("video_download", args);
    ASSERT_EQ(started.status, 200) << started.body;
    // Polls for up to 30 s until the download is no longer running and has an error string.
    ASSERT_TRUE(eventually([&] {
      const auto state = ordered_json::parse(tarn.ipc("video_download_state", args).body);
      return !state["downloading"].get<bool>() && state["error"].is_string();
    }, 30s));
    EXPECT_EQ(ordered_json::parse(tarn.ipc("video_download_state", args).body)["error"], c.sentence);
  }
  // The picture model is still reported as needing its 12 bytes, because nothing was fetched.
  auto picture_setup = ordered_json::parse(tarn.ipc("picture_setup").body);
  EXPECT_EQ(picture_setup["downloadBytes"], 12) << picture_setup.dump();
  // An empty access log, no clip file in the home and no engine_installed line in the log together
  // show that nothing was requested, written or installed.
  EXPECT_EQ(nginx.access_log(), "");
  EXPECT_FALSE(fs::exists(home / "models/wan/clip.safetensors"));
  EXPECT_EQ(tarn_test::read_or_empty(home / "logs/tarn.log").find("engine_installed"), std::string::npos);
}

}  // namespace
