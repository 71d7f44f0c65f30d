// Pictures and conversations inside the real tarn-test, headless over the loopback host, with the
// stand-in sd program as the processor's sd package and the catalogue's picture model in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "process_support.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_test::builtin;
using tarn_test::read_or_empty;

// What a command printed; its exit status through `status`.
std::string run(const std::string& command, int* status) {
  std::string out;
  // The pipe is read in 4096-byte chunks until fread returns 0. The stored status is pclose's wait
  // status, which is 0 only when the command exited with 0.
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

class PicturesThroughTarn : public ::testing::Test {
 protected:
  // `fake_sd`: the stand-in's misbehaviour switches for every picture of this run.
  void start(const std::string& fake_sd = "") {
    // The default picture model is named by the catalogue's "defaultImageModel". The catalogue is
    // dumped and parsed again to get the typed model and its artifacts.
    const ordered_json catalog = builtin<ordered_json>("catalog.json");
    auto parsed = tarn_core::runtime::Catalog::parse(catalog.dump());
    const auto* model = parsed->find(catalog["defaultImageModel"].get<std::string>());
    ASSERT_NE(model, nullptr);
    // Every artifact is written with placeholder content plus its side record. The last argument
    // is true only for the first artifact.
    for (size_t i = 0; i < model->artifacts.size(); ++i) {
      const fs::path file = home() / "models" / model->family / model->artifacts[i].file;
      tarn_test::write_file(file, "weights");
      ASSERT_TRUE(tarn_core::runtime::write_side_record(file, *model, std::nullopt, i == 0).ok());
    }
    tarn_test::put_sd_cli(temp_ / "engines");
    std::vector<std::string> env = {"TARN_RS_BACKEND=CPU", tarn_test::engines_setting(temp_ / "engines")};
    if (!fake_sd.empty()) env.push_back("FAKE_SD=" + fake_sd);
    tarn_.emplace(home(), env, temp_ / "out");
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path temp() const { return temp_.path(); }
  tarn_shell_test::Response ipc(const std::string& command, const std::string& body = "{}") const {
    return tarn_->ipc(command, body);
  }


  tarn_test::TempDir temp_;
  std::optional<tarn_test::HeadlessTarn> tarn_;
};

TEST_F(PicturesThroughTarn, APictureIsMadeOpenedAndAConversationKept) {
  REQUIRE_PROGRAM("tarn-test");
  start();
  const std::string id = "0b6a2c9e-7d3f-4e1a-9c55-2f8e6d1b4a70";
  // The prompt carries a leading ideographic space and a trailing newline; the answer must hold it
  // trimmed to "a red fox in snow".
  auto made = ipc("picture_make", ordered_json{{"id", id}, {"prompt", " \u3000a red fox in snow \n"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const auto picture = ordered_json::parse(made.body);
  const fs::path png = home() / "pictures" / (id + ".png");
  EXPECT_EQ(picture["id"], id);
  EXPECT_EQ(picture["prompt"], "a red fox in snow");
  EXPECT_EQ(picture["file"], png.string());
  // The catalogue model's size.
  EXPECT_EQ(picture["width"], 1024);
  EXPECT_EQ(picture["height"], 1024);
  EXPECT_TRUE(picture["elapsedMs"].is_number_unsigned()) << made.body;
  int status = 0;
  // Python's PIL opens and verifies the saved file, so it must be a real PNG of 1024 by 1024, not
  // just a file of that name.
  const std::string verified =
      run("/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.verify(); "
          "print(im.format, im.size)' '" + png.string() + "' 2>&1",
          &status);
  EXPECT_EQ(status, 0) << verified;
  EXPECT_EQ(verified, "PNG (1024, 1024)\n");

  auto opened = ipc("picture_open", ordered_json{{"id", id}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  // Opening goes through the opener plugin, recorded rather than run. Exactly one open_path call
  // carrying the picture's path is expected.
  const auto calls = tarn_test::opener_calls(tarn_->session());
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["command"], "plugin:opener|open_path");
  EXPECT_EQ(calls[0]["args"]["path"], png.string()) << calls.dump();

  // The conversation comes back byte for byte, and jq reads the stored file as the same JSON.
  const std::string chat = R"({"id":"c-1","title":"Fox","updatedAt":1765000000000,)"
                           R"("messages":[{"role":"user","content":"draw a fox é\n"},{"z":1,"a":[true,null]}]})";
  auto saved = ipc("chat_save", R"({"chat":)" + chat + "}");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto got = ipc("chat_get", R"({"id":"c-1"})");
  ASSERT_EQ(got.status, 200) << got.body;
  // The answer must match the saved text exactly, keeping key order ("z" before "a"), the raw é
  // and the escaped newline.
  EXPECT_EQ(got.body, chat);
  // jq -c prints the stored file compactly with a trailing newline; matching `chat` shows the file
  // on disk holds the same JSON.
  EXPECT_EQ(run("jq -c . '" + (home() / "chats/c-1.json").string() + "'", &status), chat + "\n");
  // The list carries only id, title and updatedAt.
  EXPECT_EQ(ipc("chat_list").body, R"([{"id":"c-1","title":"Fox","updatedAt":1765000000000}])");
}

TEST_F(PicturesThroughTarn, ACancelledPictureStopsItsEngineAndLeavesNoFile) {
  REQUIRE_PROGRAM("tarn-test");
  const fs::path pids = temp() / "sd.pids";
  start("hang,pidfile=" + pids.string());
  const std::string id = "5e0c1f7a-2b3d-4c8e-9f60-1a2b3c4d5e6f";
  // picture_make blocks until the picture ends, so it runs on another thread while the test
  // cancels it.
  auto made = std::async(std::launch::async, [&] {
    return ipc("picture_make", ordered_json{{"id", id}, {"prompt", "an owl"}}.dump());
  });
  const fs::path png = home() / "pictures" / (id + ".png");
  // The stand-in has written its partial picture and waits for ever.
  ASSERT_TRUE(tarn_test::eventually([&] { return fs::exists(png) && !read_or_empty(pids).empty(); }, 60s));
  const pid_t engine = std::stoi(read_or_empty(pids));
  auto busy = ipc("app_quit_check");
  EXPECT_NE(busy.body.find("a picture is being made"), std::string::npos) << busy.body;
  EXPECT_EQ(ipc("picture_cancel", ordered_json{{"id", id}}.dump()).body, "null");
  const auto answer = made.get();
  // A cancelled picture answers 400 with the JSON string "Stopped.".
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"("Stopped.")");
  EXPECT_FALSE(fs::exists(png));
  // alive_after must list no pid within 20000 ms, so the engine process has to end.
  EXPECT_TRUE(tarn_test::alive_after({engine}, std::chrono::milliseconds(20000)).empty());
  busy = ipc("app_quit_check");
  EXPECT_EQ(busy.body.find("a picture is being made"), std::string::npos) << busy.body;
}

}  // namespace
