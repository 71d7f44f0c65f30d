// The video commands over a headless shell on a temporary home: argument reading, the refusals in
// their order, the clip file commands and the download commands' look-ups.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "commands/video.h"
#include "shell/shell.h"
#include "shell_support.h"
#include "support/test_support.h"
#include "tarn_core/app.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/usage.h"
#include "tarn_core/usage/stored.h"
#include "tarn_core/video/studio.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Downloads go to a port nothing listens on, so a started one fails at once and nothing leaves the machine.
constexpr const char* kCatalog = R"({"schema": 2, "defaultVideoModel": "wan-small",
  "models": [
    {"id": "wan-small", "displayName": "Wan Small", "family": "wan", "task": "video",
     "artifacts": [{"file": "wan-small.safetensors", "url": "http://127.0.0.1:9/w", "bytes": 10}]}
  ]})";
// Only sd has a backend entry, a 5-byte cpu package. Together with the model's 10-byte file, this
// gives video_setup's downloadBytes of 15.
constexpr const char* kEngines = R"({"components": {
  "llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S2", "backends": {"cpu": [{"name": "sd.zip", "url": "http://127.0.0.1:9/s", "bytes": 5}]}},
  "zell": {"version": "Z3", "backends": {}}}})";

class VideoCommands : public tarn_test::AppCommandsTest {
 protected:
  void SetUp() override {
    tarn_core::app::App::Options o;
    o.catalog_text = kCatalog;
    o.engines_text = kEngines;
    // The CPU preset selects sd's cpu package entry.
    o.backend_preset = tarn_core::runtime::Backend::Cpu;
    serve(std::move(o));
  }
  // The uses counted under models.download in the stored record, 0 when that tool has no entry.
  uint32_t downloads_counted() const {
    const auto counts = core_->usage()->stored().counts;
    auto it = counts.find("models.download");
    return it == counts.end() ? 0 : it->second.uses;
  }
};

TEST_F(VideoCommands, ArgumentsAndRefusals) {
  struct Case {
    std::string command;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"video_submit", R"({"prompt":" \n\t "})", 400, R"("Write what the video should show.")"},
      {"video_submit", R"({"prompt":"a heron"})", 400, R"("No video model is downloaded yet.")"},
      {"video_submit", R"({"prompt":"a heron","resolution":null})", 400, R"("No video model is downloaded yet.")"},
      {"video_submit", R"({"prompt":"a heron","resolution":"1080p"})", 400, R"("No video model is downloaded yet.")"},
      {"video_submit", R"({"prompt":"a heron","resolution":"4K"})", 400,
       R"("invalid args `resolution` for command `video_submit`: unknown variant `4K`, expected one of `720p`, `1080p`, `4k`")"},
      {"video_submit", R"({"prompt":"a heron","resolution":"8k"})", 400,
       R"("invalid args `resolution` for command `video_submit`: unknown variant `8k`, expected one of `720p`, `1080p`, `4k`")"},
      {"video_submit", R"({"prompt":"a heron","resolution":720})", 400,
       R"("invalid args `resolution` for command `video_submit`: invalid type: integer 720, expected a resolution")"},
      {"video_submit", R"({"prompt":"a heron","modelId":3})", 400,
       R"("invalid args `modelId` for command `video_submit`: invalid type: integer 3, expected a string")"},
      {"video_submit", R"({})", 400,
       R"("invalid args `prompt` for command `video_submit`: command video_submit missing required key prompt")"},
      {"video_clips", "{}", 200, "[]"},
      {"video_cancel", R"({"id":"vid_none"})", 200, "null"},
      {"video_cancel", "{}", 400, R"("invalid args `id` for command `video_cancel`: command video_cancel missing required key id")"},
      {"video_delete", R"({"id":"vid_none"})", 200, "false"},
      {"video_open", R"({"id":"vid_none"})", 400, R"("That clip has no video yet.")"},
      {"video_reveal", R"({"id":"vid_none"})", 400, R"("That clip has no video yet.")"},
      {"video_download_state", R"({"modelId":"nope"})", 200,
       R"({"offered":false,"downloading":false,"paused":false,"progress":null,"error":null})"},
      {"video_download", R"({"modelId":"nope"})", 400, R"("Unknown catalog model nope")"},
      {"video_download_pause", R"({"modelId":"nope"})", 200, "null"},
      {"video_download_resume", R"({"modelId":"nope"})", 200, "null"},
      {"video_download_cancel", R"({"modelId":"nope"})", 200, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    const auto r = ipc(c.command, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // None of the refused or empty commands made a clip, counted a download or called the opener.
  EXPECT_TRUE(core_->studio()->clips().empty());
  EXPECT_EQ(downloads_counted(), 0u);
  EXPECT_TRUE(opener_calls().empty());
}

TEST_F(VideoCommands, DownloadEntryFallsBackOnAFreshReading) {
  const tarn_lib::commands::VideoServices services{core_->studio(), core_->runtime(), core_->downloads(), core_->usage()};
  // Nothing has read the library yet: only the fresh reading knows the model.
  ASSERT_TRUE(core_->downloads()->state().availableModels.empty());
  struct Case {
    const char* id;
    bool found;
  } cases[] = {{"wan-small", true}, {"nope", false}, {"Wan-Small", false}};
  // The same look-ups run before and after a synchronous refresh. They must agree, and "Wan-Small"
  // shows the id match is case-sensitive.
  for (bool refreshed : {false, true}) {
    if (refreshed) core_->downloads()->refresh_sync();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.id) + (refreshed ? " after a refresh" : " before any refresh"));
      const auto entry = tarn_lib::commands::download_entry(services, c.id);
      ASSERT_EQ(entry.has_value(), c.found);
      if (entry) {
        EXPECT_EQ(entry->model, c.id);
        // Every entry found is registered under "TARN".
        EXPECT_EQ(entry->modelRegistry, "TARN");
      }
    }
  }
}

// Each download is aimed at port 9 and fails at once. The second call may still overlap the first,
// and both are counted.
TEST_F(VideoCommands, DownloadCountsEachUseAlsoWhileItDownloads) {
  for (int i = 0; i < 2; ++i) {
    const auto r = ipc("video_download", R"({"modelId":"wan-small"})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(downloads_counted(), 2u);
}

TEST_F(VideoCommands, SetupStartsOneRefreshOfAnEmptyLibrary) {
  // Subscribed before the command, so the refresh's publication cannot be missed.
  auto rx = tarn_core::ui_events::subscribe();
  const auto r = ipc("video_setup", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = ordered_json::parse(r.body);
  EXPECT_EQ(j["modelId"], "wan-small");
  EXPECT_EQ(j["problem"], "No video model is downloaded yet.");
  EXPECT_EQ(j["folder"], (home() / "videos").string());
  // 15 bytes: the model's 10 and the sd package's 5.
  EXPECT_EQ(j["downloadBytes"], 15);
  // The refresh the command started publishes the library state.
  EXPECT_TRUE(tarn_test::eventually([&] {
    for (;;) {
      // Drains the queue. An empty queue returns false so eventually polls again, and earlier
      // library states with no models are skipped.
      auto m = rx.try_recv();
      if (m.kind != tarn_core::ui_events::Received::Kind::Message) return false;
      if (m.event.name == "downloads" && !(*m.event.payload)["availableModels"].empty()) return true;
    }
  }));
}

}  // namespace
