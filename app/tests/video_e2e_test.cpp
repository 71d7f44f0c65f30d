// Clips inside the real tarn-test, headless over the loopback host, on a home prepared as a download
// leaves it: the stand-in sd program as the processor's sd package and the default video model's files.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "support/engine_runs.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tarn_test::eventually;
using tarn_test::builtin;
using tarn_test::read_or_empty;

void prepare_home(const fs::path& home) {
  // The built-in catalog's default video model is installed as a finished download would leave it.
  const json catalog = builtin("catalog.json");
  auto parsed = tarn_core::runtime::Catalog::parse(catalog.dump());
  ASSERT_TRUE(parsed.ok());
  const auto* model = parsed->find(catalog["defaultVideoModel"].get<std::string>());
  ASSERT_NE(model, nullptr);
  tarn_test::install_model(home / "models", *model);
  // The sd program goes into the engines folder beside the home, matching engines_setting in
  // environment.
  tarn_test::put_sd_cli(home.parent_path() / "engines");
}

// The home's engines folder lies beside it.
std::vector<std::string> environment(const fs::path& home, const std::string& fake_sd = "") {
  // The page watchdog is set to an hour, so it does not fire during a render, and the CPU backend
  // is chosen.
  std::vector<std::string> env = {"TARN_TEST_PAGE_WATCHDOG_MS=3600000", "TARN_RS_BACKEND=CPU",
                                  tarn_test::engines_setting(home.parent_path() / "engines")};
  if (!fake_sd.empty()) env.push_back("FAKE_SD=" + fake_sd);
  return env;
}

// The clip `id` in each "tarn:video" payload, up to the first in which it has finished.
std::vector<json> clip_until_finished(tarn_shell_test::SseReader& events, const std::string& id) {
  std::vector<json> out;
  for (;;) {
    // Blocks for the next event. The loop returns only when the clip reaches DONE, FAILED or
    // CANCELLED.
    auto [name, data] = events.next();
    if (name != "tarn:video") continue;
    // Each payload lists clips; only entries with this id are kept.
    for (const auto& c : json::parse(data)) {
      if (c["id"] != id) continue;
      out.push_back(c);
      const std::string status = c["status"];
      if (status == "DONE" || status == "FAILED" || status == "CANCELLED") return out;
    }
  }
}

bool native_folders_left(const fs::path& videos) {
  std::error_code ec;
  // With an error_code, a missing folder gives no entries and the function returns false instead
  // of throwing.
  for (const auto& e : fs::directory_iterator(videos, ec)) {
    // rfind from position 0 tests for the ".tarn-native-" prefix.
    if (e.path().filename().string().rfind(".tarn-native-", 0) == 0) return true;
  }
  return false;
}

TEST(ClipsThroughTarn, RenderedReconstructedOpenedAndDeleted) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  prepare_home(home);
  tarn_test::HeadlessTarn tarn(home, environment(home), temp / "out");
  tarn_shell_test::SseReader events(tarn.session().port, tarn.session().cookie, 120s);

  // The folder is made when it is asked for before any clip.
  ASSERT_FALSE(fs::exists(home / "videos"));
  EXPECT_EQ(tarn.ipc("video_open_folder").status, 200);
  EXPECT_TRUE(fs::is_directory(home / "videos"));

  // The prompt is stored trimmed of surrounding spaces and newlines.
  auto submitted = tarn.ipc("video_submit", R"({"prompt":"  a heron over the lake \n"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const json queued = json::parse(submitted.body);
  EXPECT_EQ(queued["status"], "QUEUED");
  EXPECT_EQ(queued["prompt"], "a heron over the lake");
  EXPECT_EQ(queued["resolution"], "720p");
  EXPECT_EQ(queued["modelId"], "wan2.1-t2v-1.3b");
  // 720p gives a 1280-wide clip, although the finished clip reports sourceWidth 832.
  EXPECT_EQ(queued["width"], 1280);
  const std::string id = queued["id"];

  const auto seen = clip_until_finished(events, id);
  std::vector<std::string> road;
  std::vector<std::string> rebuilt;
  for (const auto& c : seen) {
    // Each step is the status plus the stage when there is one. Consecutive repeats are collapsed,
    // so road lists every stage once.
    const std::string step = c["status"].get<std::string>() + (c["stage"].is_null() ? "" : " " + c["stage"].get<std::string>());
    if (road.empty() || road.back() != step) road.push_back(step);
    // Records done/total while reconstructing. With 33 frames, this runs from "0/33" to "33/33".
    if (c["stage"] == "RECONSTRUCTING") rebuilt.push_back(c["done"].dump() + "/" + c["total"].dump());
  }
  ASSERT_EQ(road, (std::vector<std::string>{"QUEUED", "RUNNING LOADING", "RUNNING SAMPLING", "RUNNING DECODING",
                                            "RUNNING RECONSTRUCTING", "RUNNING SAVING", "DONE"}))
      << seen.back().dump() << "\n" << read_or_empty(home / "logs/tarn.log");
  ASSERT_FALSE(rebuilt.empty());
  EXPECT_EQ(rebuilt.front(), "0/33");
  EXPECT_EQ(rebuilt.back(), "33/33");

  const json done = seen.back();
  const fs::path avi = home / "videos" / (id + ".avi");
  EXPECT_EQ(done["file"], avi.string());
  EXPECT_EQ(done["sourceWidth"], 832);
  EXPECT_EQ(done["frames"], 33);
  const std::string probe = tarn_test::probe(avi);
  // Each fact is a whole line in the probe output, so "width=1280" cannot match a longer value.
  for (const char* fact : {"codec_name=mjpeg\n", "width=1280\n", "height=720\n", "r_frame_rate=16/1\n", "nb_read_frames=33\n"}) {
    EXPECT_NE(probe.find(fact), std::string::npos) << fact << " in " << probe;
  }
  EXPECT_TRUE(fs::is_regular_file(home / "videos" / (id + ".json")));
  EXPECT_FALSE(native_folders_left(home / "videos"));

  EXPECT_EQ(tarn.ipc("video_open", json{{"id", id}}.dump()).status, 200);
  EXPECT_EQ(tarn.ipc("video_reveal", json{{"id", id}}.dump()).status, 200);
  const json calls = opener_calls(tarn.session());
  // Three opener calls: the folder opened before the clip, then open and reveal on the avi.
  ASSERT_EQ(calls.size(), 3u) << calls.dump();
  EXPECT_EQ(calls[0]["command"], "plugin:opener|open_path");
  EXPECT_NE(calls[0]["args"].dump().find((home / "videos").string()), std::string::npos) << calls.dump();
  EXPECT_EQ(calls[1]["command"], "plugin:opener|open_path");
  EXPECT_NE(calls[1]["args"].dump().find(avi.string()), std::string::npos) << calls.dump();
  EXPECT_EQ(calls[2]["command"], "plugin:opener|reveal_item_in_dir");
  EXPECT_NE(calls[2]["args"].dump().find(avi.string()), std::string::npos) << calls.dump();

  auto deleted = tarn.ipc("video_delete", json{{"id", id}}.dump());
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "true");
  EXPECT_FALSE(fs::exists(avi));
  EXPECT_FALSE(fs::exists(home / "videos" / (id + ".json")));
  // Deleting removes both files and the clip from the list.
  EXPECT_EQ(tarn.ipc("video_clips").body, "[]");
}

TEST(ClipsThroughTarn, CancelAHangingClipThenQuitWithClipsQueued) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  prepare_home(home);
  // A clip kept from an earlier run.
  const std::string kept = "vid_kept000abc123";
  tarn_test::write_file(home / "videos" / (kept + ".avi"), "avi");
  tarn_test::write_file(home / "videos" / (kept + ".json"),
                        R"({"id": ")" + kept + R"(", "prompt": "kept", "createdAt": "2026-01-02T03:04:05Z"})");
  const fs::path pids = temp / "pids";

  const pid_t pid = tarn_test::start(tarn_test::program("tarn-test"), home, environment(home, "hang,pidfile=" + pids.string()),
                                     temp / "out");
  const auto session = tarn_test::login(home);
  tarn_shell_test::SseReader events(session.port, session.cookie, 120s);

  // A hanging render is stopped by its cancel: no engine left, no files left.
  auto [status, clip] = tarn_test::invoke(session, "video_submit", R"({"prompt":"hangs"})");
  ASSERT_EQ(status, 200) << clip.dump();
  const std::string hanging = clip["id"];
  // Cancels only once an engine is running, so the cancel meets a live process.
  ASSERT_TRUE(eventually([&] { return !tarn_test::read_pids(pids).empty(); }, 60s));
  EXPECT_EQ(tarn_test::invoke(session, "video_cancel", json{{"id", hanging}}.dump()).first, 200);
  const auto seen = clip_until_finished(events, hanging);
  EXPECT_EQ(seen.back()["status"], "CANCELLED");
  EXPECT_TRUE(seen.back()["error"].is_null());
  EXPECT_TRUE(tarn_test::all_gone(tarn_test::read_pids(pids)));
  EXPECT_FALSE(fs::exists(home / "videos" / (hanging + ".avi")));
  EXPECT_FALSE(fs::exists(home / "videos" / (hanging + ".json")));
  EXPECT_FALSE(native_folders_left(home / "videos"));

  // Quitting with one clip running and two queued ends the program well within the studio's bound.
  fs::remove(pids);
  std::vector<std::string> ids;
  for (const char* prompt : {"one", "two", "three"}) {
    auto [s, c] = tarn_test::invoke(session, "video_submit", json{{"prompt", prompt}}.dump());
    ASSERT_EQ(s, 200) << c.dump();
    ids.push_back(c["id"]);
  }
  ASSERT_TRUE(eventually([&] { return !tarn_test::read_pids(pids).empty(); }, 60s));
  const auto running = tarn_test::read_pids(pids);
  EXPECT_EQ(tarn_test::invoke(session, "app_quit").first, 200);
  // Quitting with one clip running and two queued must end with exit code 0 within 60 s, and leave
  // no engine behind.
  EXPECT_EQ(tarn_test::wait_exit(pid, 60s), 0);
  EXPECT_TRUE(tarn_test::all_gone(running));

  // A new program on that home lists only the kept clip.
  tarn_test::HeadlessTarn again(home, environment(home), temp / "out2");
  const json listed = json::parse(again.ipc("video_clips").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], kept);
  EXPECT_EQ(listed[0]["status"], "DONE");
}

// A card of compute capability 8.9 gets "--sage-attn"; an sd built without SageAttention refuses it as
// an unknown argument above its long usage text, and the clip is made on the one rerun without it.
TEST(ClipsThroughTarn, AnSdWithoutSageAttentionMakesTheClipOnItsRerun) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  prepare_home(home);
  // The CUDA backend and a single card line with capability 8.9, so the first run gets
  // "--sage-attn".
  const std::vector<std::string> env = {
      "TARN_TEST_PAGE_WATCHDOG_MS=3600000", "TARN_RS_BACKEND=CUDA", "FAKE_SD=sage-unknown",
      tarn_test::engines_setting(temp / "engines"),
      tarn_test::path_with_nvidia_smi(temp / "bin", {"0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, 41"})};
  tarn_test::HeadlessTarn tarn(home, env, temp / "out");
  tarn_shell_test::SseReader events(tarn.session().port, tarn.session().cookie, 120s);

  auto submitted = tarn.ipc("video_submit", R"({"prompt":"a heron over the lake"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  const std::string id = json::parse(submitted.body)["id"];
  const json done = clip_until_finished(events, id).back();
  const std::string sd_log = read_or_empty(home / "runtime/logs/sd-video.log");
  ASSERT_EQ(done["status"], "DONE") << done.dump() << "\n" << sd_log;
  EXPECT_TRUE(fs::is_regular_file(home / "videos" / (id + ".avi")));

  // The log shows both runs: the first with the option and its refusal, the second without it.
  std::vector<std::string> headers;
  // Each run's header line starts right after a newline with "=== ". The substring runs from that
  // line's start to its end.
  for (size_t at = sd_log.find("\n=== "); at != std::string::npos; at = sd_log.find("\n=== ", at + 1)) {
    headers.push_back(sd_log.substr(at + 1, sd_log.find('\n', at + 1) - at - 1));
  }
  ASSERT_EQ(headers.size(), 2u) << sd_log;
  EXPECT_NE(headers[0].find(" --sage-attn"), std::string::npos) << headers[0];
  EXPECT_EQ(headers[1].find("--sage-attn"), std::string::npos) << headers[1];
  // The refusal must lie after the first header and before the second, showing it came from the
  // first run.
  const size_t refused = sd_log.find("error: unknown argument: --sage-attn\n");
  EXPECT_GT(refused, sd_log.find(headers[0]));
  EXPECT_LT(refused, sd_log.find(headers[1])) << sd_log;
  EXPECT_NE(read_or_empty(home / "logs/tarn.log").find("SageAttention refused, making the clip without it: "),
            std::string::npos);
}

}  // namespace
