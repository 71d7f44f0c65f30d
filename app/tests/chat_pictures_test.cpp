// The picture commands and the conversation store's commands over a headless shell: what a picture
// needs on this computer, the picture file behind open and reveal, and the store's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "commands/chat_pictures.h"
#include "runtime/scripted_cards.h"
#include "shell_support.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/app.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Bytes in one GiB, used to turn card sizes given in GiB into byte totals.
constexpr uint64_t kGiB = 1ull << 30;

// One picture model needing 6 GB, of three files; the engine package for the processor has two.
constexpr const char* kCatalog = R"({"schema": 2, "defaultImageModel": "pic",
  "models": [{"id": "pic", "displayName": "Pic", "family": "pic", "task": "image", "minVramGb": 6,
    "artifacts": [{"file": "pic.gguf", "bytes": 1000}, {"file": "ae.safetensors", "bytes": 200},
                  {"file": "llm.gguf", "bytes": 30}]}]})";
// A catalogue with only a chat model, whose single artifact is 5 bytes.
constexpr const char* kNoPictureModel = R"({"schema": 2,
  "models": [{"id": "talk", "family": "talk", "task": "chat", "artifacts": [{"file": "talk.bin", "bytes": 5}]}]})";
// Only "sd" has CPU packages: two, of 4 and 5 bytes. llama and zell have none.
constexpr const char* kEngines = R"({"components": {
  "llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S1", "backends": {"cpu": [{"name": "sd.zip", "url": "http://127.0.0.1:9/sd.zip", "bytes": 4},
                                               {"name": "more.zip", "url": "http://127.0.0.1:9/m.zip", "bytes": 5}]}},
  "zell": {"version": "Z1", "backends": {}}}})";

// Each test builds its App through serve after preparing the home, so the App starts up finding
// exactly what the test placed there.
class PictureAndStoreCommands : public tarn_test::AppCommandsTest {
 protected:
  // Scripts the GPU inventory with `devices` before the App starts, and fixes the backend to CPU
  // with the engines text above.
  void serve(const char* catalog, std::vector<tarn_core::runtime::gpu_inventory::GpuDevice> devices) {
    cards_->set(std::move(devices), {}, tarn_core::runtime::gpu_inventory::InventorySource::NvidiaSmi);
    tarn_core::app::App::Options o;
    o.catalog_text = catalog;
    o.engines_text = kEngines;
    o.backend_preset = tarn_core::runtime::Backend::Cpu;
    o.inventory = tarn_test::scripted_inventory(cards_);
    AppCommandsTest::serve(std::move(o));
  }
  // Runs a command that must succeed and returns its parsed body. An unparsable body becomes a
  // discarded JSON value rather than an exception.
  ordered_json ok(const std::string& command, const ordered_json& args = ordered_json::object()) {
    auto r = ipc(command, args.dump());
    EXPECT_EQ(r.status, 200) << command << ": " << r.body;
    return ordered_json::parse(r.body, nullptr, false);
  }
  // Returns the refusal message of a command that is expected to fail.
  std::string refusal(const std::string& command, const ordered_json& args) {
    return AppCommandsTest::refusal(command, args.dump());
  }
  // Writes every artifact of "pic" under home/models/pic with a side record. Only the first
  // artifact is passed true.
  void install_picture_model() {
    auto catalog = tarn_core::runtime::Catalog::parse(kCatalog);
    const auto* m = catalog->find("pic");
    for (size_t i = 0; i < m->artifacts.size(); ++i) {
      const fs::path file = home() / "models/pic" / m->artifacts[i].file;
      tarn_test::write_file(file, "weights");
      ASSERT_TRUE(tarn_core::runtime::write_side_record(file, *m, std::nullopt, i == 0).ok());
    }
  }

  std::shared_ptr<tarn_test::Cards> cards_ = std::make_shared<tarn_test::Cards>();
};

// A card of `gib` GiB, truncated to whole bytes; for example, 5.5 gives 5905580032 bytes.
tarn_core::runtime::gpu_inventory::GpuDevice card_of(double gib) {
  auto d = tarn_test::card(0, 0);
  d.total_bytes = static_cast<uint64_t>(gib * static_cast<double>(kGiB));
  return d;
}

TEST_F(PictureAndStoreCommands, PictureSetupOnAFreshHome) {
  // downloadBytes adds the model's files to the sd package: 1000 + 200 + 30 + 4 + 5 = 1239. With
  // no picture model, only the package's 4 + 5 = 9 remains. With two cards, the 5.5 GiB card's
  // size is reported rather than the 2 GiB one. A card of zero bytes answers like no card at all,
  // with null for fits and gpuGb.
  struct Case {
    const char* what;
    const char* catalog;
    std::vector<tarn_core::runtime::gpu_inventory::GpuDevice> devices;
    ordered_json expected;
  } cases[] = {
      {"an 8 GiB card", kCatalog, {card_of(8)},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", "pic"}, {"modelName", "Pic"},
        {"downloadBytes", 1239}, {"minVramGb", 6}, {"fits", true}, {"gpuGb", 8.0}}},
      {"5.5 GiB is enough for 6 GB", kCatalog, {card_of(2), card_of(5.5)},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", "pic"}, {"modelName", "Pic"},
        {"downloadBytes", 1239}, {"minVramGb", 6}, {"fits", true}, {"gpuGb", 5.5}}},
      {"5.4 GiB is not", kCatalog, {card_of(5.4)},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", "pic"}, {"modelName", "Pic"},
        {"downloadBytes", 1239}, {"minVramGb", 6}, {"fits", false},
        {"gpuGb", static_cast<double>(card_of(5.4).total_bytes) / static_cast<double>(kGiB)}}},
      {"no card", kCatalog, {},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", "pic"}, {"modelName", "Pic"},
        {"downloadBytes", 1239}, {"minVramGb", 6}, {"fits", nullptr}, {"gpuGb", nullptr}}},
      {"a card of no memory", kCatalog, {card_of(0)},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", "pic"}, {"modelName", "Pic"},
        {"downloadBytes", 1239}, {"minVramGb", 6}, {"fits", nullptr}, {"gpuGb", nullptr}}},
      {"no picture model in the catalogue", kNoPictureModel, {card_of(8)},
       {{"problem", "No picture model is downloaded yet."}, {"modelId", nullptr}, {"modelName", "No picture model"},
        {"downloadBytes", 9}, {"minVramGb", 0}, {"fits", true}, {"gpuGb", 8.0}}},
  };
  // Each case starts from an empty home and a new App, so no case sees another case's inventory or
  // files.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's App is stopped before its home is removed.
    TearDown();
    fs::remove_all(home());
    serve(c.catalog, c.devices);
    const ordered_json got = ok("picture_setup");
    EXPECT_EQ(got.dump(), c.expected.dump());
  }
}

// With every model file and the sd package record in place, nothing is left to download and no
// problem is reported.
TEST_F(PictureAndStoreCommands, PictureSetupWithTheModelAndEngineInPlace) {
  install_picture_model();
  tarn_test::write_package_record(home() / "runtime/bin/cpu/sd", "sd", "S1");
  serve(kCatalog, {card_of(8)});
  const ordered_json expected = {{"problem", nullptr}, {"modelId", "pic"}, {"modelName", "Pic"}, {"downloadBytes", 0},
                                 {"minVramGb", 6}, {"fits", true}, {"gpuGb", 8.0}};
  EXPECT_EQ(ok("picture_setup").dump(), expected.dump());
}

TEST_F(PictureAndStoreCommands, OpenAndRevealReachTheOpenerOnlyForAPictureFile) {
  serve(kCatalog, {});
  const fs::path pictures = home() / "pictures";
  tarn_test::write_file(pictures / "p-1.png", "png");
  // A directory and a symlink pointing outside the pictures folder, both named like pictures, are
  // answered as gone.
  fs::create_directories(pictures / "folder.png");
  tarn_test::write_file(temp_.path() / "elsewhere.png", "png");
  fs::create_symlink(temp_.path() / "elsewhere.png", pictures / "link.png");
  // A 65-character id is refused as not a picture id.
  const std::string long_id(65, 'a');
  struct Case {
    std::string id;
    std::string refusal;  // empty: reaches the opener
  } cases[] = {
      {"p-1", ""},
      {"gone", "That picture is gone."},
      {"folder", "That picture is gone."},
      {"link", "That picture is gone."},
      {long_id, "Not a picture id: " + long_id},
      {"../p-1", "Not a picture id: ../p-1"},
  };
  // Each case is tried with both commands. A refusal must leave the shell's recorded calls
  // unchanged. The one good id makes exactly one opener call, carrying the picture's full path.
  for (const Case& c : cases) {
    for (const char* command : {"picture_open", "picture_reveal"}) {
      SCOPED_TRACE(std::string(command) + " " + c.id);
      const size_t before = shell_->recorded_calls().size();
      if (!c.refusal.empty()) {
        EXPECT_EQ(refusal(command, {{"id", c.id}}), c.refusal);
        EXPECT_EQ(shell_->recorded_calls().size(), before);
        continue;
      }
      EXPECT_EQ(ok(command, {{"id", c.id}}), nullptr);
      const auto calls = shell_->recorded_calls();
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().command, std::string("plugin:opener|") +
                                          (std::string(command) == "picture_open" ? "open_path" : "reveal_item_in_dir"));
      EXPECT_EQ(ordered_json::parse(calls.back().args)["path"], (pictures / "p-1.png").string());
    }
  }
}

TEST_F(PictureAndStoreCommands, PictureMakeAndCancelAnswers) {
  serve(kCatalog, {});
  EXPECT_EQ(refusal("picture_make", {{"id", "p 1"}, {"prompt", "fox"}}), "Not a picture id: p 1");
  EXPECT_EQ(refusal("picture_make", {{"id", "p-1"}, {"prompt", "  \n "}}), "Write what the picture should show.");
  // The outermost message only.
  EXPECT_EQ(refusal("picture_make", {{"id", "p-1"}, {"prompt", "fox"}}), "No picture model is downloaded yet.");
  // A missing prompt is refused by argument decoding, before the command itself runs.
  EXPECT_EQ(refusal("picture_make", {{"id", "p-1"}}),
            "invalid args `prompt` for command `picture_make`: command picture_make missing required key prompt");
  // Cancelling an unknown id is accepted and answers null, and nothing is left marked busy.
  EXPECT_EQ(ok("picture_cancel", {{"id", "not an id at all"}}), nullptr);
  EXPECT_EQ(core_->busy()->busy_reasons(), std::vector<std::string>{});
}

TEST_F(PictureAndStoreCommands, StoreCommands) {
  serve(kCatalog, {});
  EXPECT_EQ(ok("chat_list"), ordered_json::array());
  EXPECT_EQ(ok("chat_get", {{"id", "c-1"}}), nullptr);
  const std::string chat = R"({"id":"c-1","title":"Boats","updatedAt":5,"messages":[{"role":"user","content":"hi"}]})";
  // chat_save goes through handle_ipc directly, so the saved text can be compared byte for byte
  // with chat_get's body.
  auto saved = shell_->handle_ipc("chat_save", R"({"chat":)" + chat + "}");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "null");
  EXPECT_EQ(shell_->handle_ipc("chat_get", R"({"id":"c-1"})").body, chat);
  // The list gives only id, title and updatedAt for each conversation.
  EXPECT_EQ(ok("chat_list").dump(), R"([{"id":"c-1","title":"Boats","updatedAt":5}])");
  // Deleting answers whether a conversation was removed: true the first time, then false.
  EXPECT_EQ(ok("chat_delete", {{"id", "c-1"}}), true);
  EXPECT_EQ(ok("chat_delete", {{"id", "c-1"}}), false);

  EXPECT_EQ(refusal("chat_save", {{"chat", nullptr}}), "A conversation needs an id.");
  EXPECT_EQ(refusal("chat_save", ordered_json::object()),
            "invalid args `chat` for command `chat_save`: command chat_save missing required key chat");
  EXPECT_EQ(refusal("chat_get", {{"id", "a.b"}}), "Not a conversation id: a.b");
  // A failure answers its whole chain.
  tarn_test::write_file(home() / "chats/broken.json", "{");
  // The refusal begins with the file's path and " is not a conversation: ", followed by the cause
  // beneath it.
  const std::string broken = refusal("chat_get", {{"id", "broken"}});
  EXPECT_EQ(broken.rfind((home() / "chats/broken.json").string() + " is not a conversation: ", 0), 0u) << broken;
}

}  // namespace
