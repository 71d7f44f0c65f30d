// The train commands inside the real tarn-test, headless over the loopback host: the training state
// over the stand-in nvidia-smi, a seeded runs folder, the "tarn:train" events the page hears, the
// opener calls the tests' record keeps, and thumbnails of real photos.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "shell/tests/http_client.h"
#include "support/test_support.h"
#include "tarn_core/train/run.h"
#include "train/sample_run.h"
#include "train/toolchain_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_test::read_or_empty;

// One tarn-test on a fresh home; ended with SIGTERM. `nvidia_smi` puts a stand-in listing three NVIDIA
// cards on its PATH; `extra` adds to its environment.
class Tarn {
 public:
  explicit Tarn(bool nvidia_smi, const std::function<void(const fs::path& home)>& seed = {},
                std::vector<std::string> extra = {}) {
    if (seed) seed(home());
    std::vector<std::string> env = std::move(extra);
    env.push_back("TARN_TEST_PAGE_WATCHDOG_MS=3600000");
    if (nvidia_smi) {
      env.push_back(tarn_test::path_with_nvidia_smi(temp_ / "bin", {"0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, 41",
                                                                    "1, NVIDIA RTX A2000, 6138, [N/A], 560.94, 8.6, [N/A], [N/A]",
                                                                    "2, Tesla T4, 15360, 15000, 560.94, 7.5, [N/A], [N/A]"}));
    }
    tarn_.emplace(home(), env, temp_ / "out");
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path temp() const { return temp_.path(); }
  tarn_shell_test::Response ipc(const std::string& command, const ordered_json& args = ordered_json::object()) const {
    return tarn_->ipc(command, args.dump());
  }
  // The answer of a command that must succeed, as JSON.
  ordered_json ok(const std::string& command, const ordered_json& args = ordered_json::object()) const {
    auto r = ipc(command, args);
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    return ordered_json::parse(r.body, nullptr, false);
  }
  // The opener calls made so far.
  ordered_json opener_calls() const { return tarn_test::opener_calls(tarn_->session()); }
  tarn_shell_test::SseReader events() const {
    return tarn_shell_test::SseReader(tarn_->session().port, tarn_->session().cookie);
  }

 private:
  tarn_test::TempDir temp_;
  std::optional<tarn_test::HeadlessTarn> tarn_;
};

// The next "tarn:train" payload of the stream.
ordered_json next_train_event(tarn_shell_test::SseReader& events) {
  for (;;) {
    auto [name, data] = events.next();
    if (name == "tarn:train") return ordered_json::parse(data);
  }
}

TEST(TrainCommands, StateAsGoldenJson) {
  // The setup's size leaves out uv: the computer's own is used.
  const char* looks_tail =
      R"("looks":{"installed":false,"installing":null,"setupBytes":6200427728,"baseId":"wan2.1-t2v-1.3b",)"
      R"("baseName":"Wan 2.1 T2V 1.3B","baseInstalled":false,"baseBytes":6023052958,"minVramGb":8,)";
  struct Case {
    const char* name;
    bool nvidia_smi;
    std::string card, fits;
  } cases[] = {
      {"the stand-in lists three NVIDIA cards", true,
       R"("unsupported":null,@"gpuName":"NVIDIA GeForce RTX 4090","gpuGb":23.98828125)", "true"},
      {"no nvidia-smi and no engine", false,
       R"("unsupported":"Training needs an NVIDIA graphics card, and none was found.",@"gpuName":null,"gpuGb":null)",
       "null"},
  };
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tarn tarn(c.nvidia_smi);
    auto state = tarn.ok("train_state");
    ASSERT_TRUE(state.is_object());
    // The free space is this machine's: measured, and then left out of the comparison.
    EXPECT_TRUE(state["freeBytes"].is_number_unsigned()) << state.dump();
    state["freeBytes"] = nullptr;
    const std::string home = tarn.home().string();
    const size_t at = c.card.find('@');
    const std::string golden = "{" + c.card.substr(0, at) + R"("folder":")" + home + R"(/train","freeBytes":null,)" +
                               c.card.substr(at + 1) + R"(,"working":null,)" + looks_tail + R"("fits":)" + c.fits +
                               R"(,"needsBytes":12884901888,"stepSeconds":5,"looks":[],"looksFolder":")" + home +
                               R"(/add-ons/looks"}})";
    EXPECT_EQ(state.dump(), golden);
  }
}

// A runs folder of two readable runs (one left working by a crash), one broken record and a run
// whose folder goes away while Tarn runs.
void seed_runs(const fs::path& home, const fs::path& look_file) {
  using tarn_core::train::RunStatus;
  const fs::path runs = home / "train/runs";
  auto ready = tarn_test::run_named("20260101-100000-00aa", "2026-01-01T10:00:00Z", RunStatus::Ready);
  ready.model_id = "look:sunset";
  ready.model_file = look_file.string();
  tarn_test::write_file(runs / ready.id / "run.json", to_record_text(ready));
  std::string log;
  for (int i = 1; i <= 300; ++i) log += "line " + std::to_string(i) + "\r\n";
  tarn_test::write_file(runs / ready.id / "train.log", log);
  auto crashed = tarn_test::run_named("20260201-100000-00bb", "2026-02-01T10:00:00Z", RunStatus::Training);
  tarn_test::write_file(runs / crashed.id / "run.json", to_record_text(crashed));
  auto gone = tarn_test::run_named("20251201-100000-00cc", "2025-12-01T10:00:00Z", RunStatus::Failed);
  tarn_test::write_file(runs / gone.id / "run.json", to_record_text(gone));
  tarn_test::write_file(runs / "broken" / "run.json", R"({"id": "broken", "id": "again"})");
}

TEST(TrainCommands, RunsFolderThroughTheCommands) {
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  tarn_test::TempDir outside;
  const fs::path look_file = outside / "sunset.safetensors";
  tarn_test::write_file(look_file, "weights");
  Tarn tarn(false, [&](const fs::path& home) { seed_runs(home, look_file); });
  const fs::path runs = tarn.home() / "train/runs";
  const std::string ready = "20260101-100000-00aa", crashed = "20260201-100000-00bb", gone = "20251201-100000-00cc";

  // Newest first; the broken record hides only its own run; the working one was stopped and saved.
  auto listed = tarn.ok("train_runs");
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], crashed);
  EXPECT_EQ(listed[1]["id"], ready);
  EXPECT_EQ(listed[2]["id"], gone);
  EXPECT_EQ(listed[0]["status"], "stopped");
  EXPECT_EQ(listed[0]["error"], "Tarn closed while it was training.");
  auto saved = tarn_core::train::parse_run(read_or_empty(runs / crashed / "run.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, tarn_core::train::RunStatus::Stopped);

  // The log's last 200 lines without their carriage returns; ids that would leave the runs folder
  // read nothing.
  std::string tail;
  for (int i = 101; i <= 300; ++i) tail += (i > 101 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(tarn.ok("train_log", {{"id", ready}}), tail);
  for (const char* id : {"../x", "a.b", "", "a\\b", "nope"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tarn.ok("train_log", {{"id", id}}), "");
  }

  // The opener's record: the run folder opened, the look file revealed.
  EXPECT_EQ(tarn.ok("train_open_folder", {{"id", ready}}), nullptr);
  EXPECT_EQ(tarn.ok("train_reveal_model", {{"id", ready}}), nullptr);
  EXPECT_EQ(tarn.opener_calls().dump(),
            ordered_json::array({{{"command", "plugin:opener|open_path"}, {"args", {{"path", (runs / ready).string()}}}},
                                 {{"command", "plugin:opener|reveal_item_in_dir"},
                                  {"args", {{"path", look_file.string()}}}}})
                .dump());
  fs::remove_all(runs / gone);
  struct Refusal {
    const char* command;
    std::string id, text;
  } refusals[] = {
      {"train_open_folder", "nope", "\"No such run.\""},
      {"train_open_folder", gone, "\"No such file or directory\""},
      {"train_reveal_model", crashed, "\"That run made no look.\""},
      {"train_reveal_model", "nope", "\"That run made no look.\""},
      {"train_delete", "a.b", "\"No such run.\""},
      {"train_delete", "", "\"No such run.\""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string(r.command) + " " + r.id);
    auto answer = tarn.ipc(r.command, {{"id", r.id}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, r.text);
  }
  EXPECT_EQ(tarn.opener_calls().size(), 2u);
  // A different id stops nothing and still answers null.
  EXPECT_EQ(tarn.ok("train_stop", {{"id", "nope"}}), nullptr);

  // The page hears the removal; the folder is gone.
  auto events = tarn.events();
  EXPECT_EQ(tarn.ok("train_delete", {{"id", ready}}), nullptr);
  EXPECT_EQ(next_train_event(events).dump(), ordered_json({{"removed", ready}}).dump());
  EXPECT_FALSE(fs::exists(runs / ready));
  auto after = tarn.ok("train_runs");
  ASSERT_EQ(after.size(), 2u) << after.dump();

  // A relative folder is refused before anything is made; a whole one is trimmed, made and kept,
  // then the state and the runs are read again.
  auto relative = tarn.ipc("train_set_folder", {{"folder", "elsewhere/train"}});
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.body, "\"Choose a whole folder path.\"");
  const fs::path moved = tarn.temp() / "moved train";
  EXPECT_EQ(tarn.ok("train_set_folder", {{"folder", " \u3000" + moved.string() + "\t "}}), nullptr);
  EXPECT_EQ(next_train_event(events).dump(), R"({"kind":"state"})");
  EXPECT_EQ(next_train_event(events).dump(), R"({"kind":"runs"})");
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_EQ(ordered_json::parse(read_or_empty(tarn.home() / "data/settings.json"))["train.folder"], moved.string());
  EXPECT_EQ(tarn.ok("train_state")["folder"], moved.string());
  EXPECT_EQ(tarn.ok("train_runs"), ordered_json::array());
}

TEST(TrainCommands, StartLookWithoutTheToolsIsRefused) {
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  Tarn tarn(false);
  auto r = tarn.ipc("train_start_look", {{"request", {{"name", "A"}, {"files", ordered_json::array()}}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "\"Set up video training first.\"");
  EXPECT_EQ(tarn.ok("train_runs"), ordered_json::array());
}

TEST(TrainCommands, LookThumbsOfRealFiles) {
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  Tarn tarn(false);
  const fs::path dir = tarn.temp() / "photos";
  fs::create_directories(dir);
  const std::string make = "/usr/bin/python3 " TARN_SOURCE_DIR "/tarn-core/tests/data/train/photos.py make '" + dir.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  tarn_test::write_file(dir / "clip.MP4", "not really a clip");
  tarn_test::write_file(dir / "notes.txt", "words");
  const std::vector<std::string> paths = {(dir / "clip.MP4").string(), (dir / "small.jpg").string(),
                                          (dir / "notes.txt").string(), (dir / "missing.jpg").string(),
                                          (dir / "png-named.jpg").string()};
  auto thumbs = tarn.ok("train_look_thumbs", {{"paths", paths}});
  ASSERT_EQ(thumbs.size(), paths.size()) << thumbs.dump();
  const std::string small = thumbs[1]["url"].get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(small.rfind(prefix, 0), 0u);
  thumbs[1]["url"] = "<photo>";
  const auto size = [&](const char* name) { return std::to_string(fs::file_size(dir / name)); };
  auto record = [&](const std::string& path, const char* name, bool video, const char* url, const std::string& bytes,
                    const char* problem) {
    return R"({"path":")" + path + R"(","name":")" + name + R"(","video":)" + (video ? "true" : "false") +
           R"(,"url":)" + url + R"(,"bytes":)" + bytes + R"(,"problem":)" + problem + "}";
  };
  EXPECT_EQ(thumbs.dump(),
            "[" + record(paths[0], "clip.MP4", true, "null", size("clip.MP4"), "null") + "," +
                record(paths[1], "small.jpg", false, R"("<photo>")", size("small.jpg"), "null") + "," +
                record(paths[2], "notes.txt", false, "null", size("notes.txt"),
                       R"("Not a clip or photo Tarn can learn from.")") +
                "," + record(paths[3], "missing.jpg", false, "null", "0", R"("Not found.")") + "," +
                record(paths[4], "png-named.jpg", false, "null", size("png-named.jpg"),
                       R"("Not a photo Tarn can read.")") +
                "]");
  // The small picture is the photo itself, fitted and averaged as PIL's box resize does.
  tarn_test::write_file(dir / "answers.txt", "small.jpg\t" + small.substr(prefix.size()) + "\n");
  const std::string check = "/usr/bin/python3 " TARN_SOURCE_DIR "/tarn-core/tests/data/train/photos.py check '" + dir.string() +
                            "' > '" + (dir / "checked.txt").string() + "'";
  ASSERT_EQ(std::system(check.c_str()), 0);
  const std::string checked = read_or_empty(dir / "checked.txt");
  ASSERT_EQ(checked.rfind("small.jpg 160x80 ", 0), 0u) << checked;
  EXPECT_LE(std::stoi(checked.substr(17)), 24) << checked;
  EXPECT_EQ(tarn.ok("train_look_thumbs", {{"paths", ordered_json::array()}}), ordered_json::array());
  EXPECT_EQ(tarn.ipc("train_look_thumbs").status, 400);
}

}  // namespace

namespace {

// The training setup through its three commands, against the tool chain served over HTTPS: one setup
// stopped in its PyTorch step, cleared, then one that installs; the page hears each change on "tarn:train".
TEST(TrainCommands, TheSetupInstallsThroughItsCommands) {
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
  tarn_core::train::fixture::ToolChainServer server;
  tarn_test::TempDir conf;
  tarn_test::write_file(conf / "sources.json", server.sources_json());
  const std::string sources = "TARN_TEST_TRAIN_SOURCES=" + (conf / "sources.json").string();
  // The computer's uv is the stand-in: nothing of uv is fetched.
  // A link: the stand-in finds its modules beside its real path.
  fs::create_directories(conf / "engines");
  fs::create_symlink(fs::path(TARN_SOURCE_DIR) / "tests/fakes/uv", conf / "engines/uv");
  // The setup asks for the captions' llama-server before anything else.
  fs::create_symlink(fs::path(TARN_SOURCE_DIR) / "tests/fakes/llama-server", conf / "engines/llama-server");
  const std::string engines = tarn_test::engines_setting(conf / "engines");
  auto installing = [](const Tarn& t) { return t.ok("train_state")["looks"]["installing"]; };
  {
    Tarn tarn(true, {}, {sources, engines, "FAKE_UV=hang"});
    auto events = tarn.events();
    EXPECT_EQ(tarn.ok("train_install_video_cancel"), nullptr) << "nothing to stop";
    EXPECT_EQ(tarn.ok("train_install_video"), nullptr);
    EXPECT_EQ(next_train_event(events), ordered_json({{"kind", "state"}}));
    EXPECT_TRUE(tarn_test::eventually(
        [&] { return installing(tarn)["step"] == "Getting PyTorch and the trainer's packages"; }, 120s));
    EXPECT_EQ(tarn.ok("train_install_video"), nullptr) << "a second start changes nothing";
    EXPECT_EQ(tarn.ok("train_install_video_clear"), nullptr) << "a running setup is not cleared";
    EXPECT_TRUE(installing(tarn).is_object());
    EXPECT_EQ(tarn.ok("train_install_video_cancel"), nullptr);
    EXPECT_TRUE(tarn_test::eventually(
        [&] { return installing(tarn)["error"] == "The setup was stopped. Start it again to go on where it was."; },
        60s));
    EXPECT_EQ(tarn.ok("train_install_video_clear"), nullptr);
    EXPECT_EQ(installing(tarn), nullptr);
    EXPECT_EQ(tarn.ok("train_state")["looks"]["installed"], false);
  }
  {
    Tarn tarn(true, {}, {sources, engines});
    auto events = tarn.events();
    EXPECT_EQ(tarn.ok("train_install_video"), nullptr);
    size_t heard = 0;
    for (;;) {
      ASSERT_EQ(next_train_event(events), ordered_json({{"kind", "state"}}));
      ++heard;
      const auto state = tarn.ok("train_state")["looks"];
      if (state["installing"].is_null()) {
        EXPECT_EQ(state["installed"], true);
        break;
      }
      ASSERT_TRUE(state["installing"]["error"].is_null()) << state.dump();
    }
    EXPECT_GE(heard, 3u);
    const auto record = tarn_core::train::setup::installed(tarn.home() / "train", tarn_core::train::setup::ToolLayout::system({}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->musubi, tarn_core::train::fixture::ToolChainServer::kCommit);
  }
}

}  // namespace
