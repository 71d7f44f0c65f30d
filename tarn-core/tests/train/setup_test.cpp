#include "train/setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace tarn_core::train::setup {
namespace {

namespace fs = std::filesystem;

const VideoInstalled kRecord{"0.13.0", "f8a1b03794a49239a3539015075f5123d6c07d66", "2.5.1", true,
                             "2026-10-28T09:14:03Z"};

std::vector<fs::path> tool_files(const fs::path& train) {
  return {python_exe(train), train / "musubi-tuner" / "wan_train_network.py",
          train / "vision" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
          train / "vision" / "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf"};
}

void complete(const fs::path& train, const VideoInstalled& record) {
  tarn_test::write_file(installed_file(train), to_record_text(record));
  for (const auto& f : tool_files(train)) tarn_test::write_file(f, "x");
}

TEST(SetupRecord, PathsKeepTheToolChainsOwnNames) {
  EXPECT_EQ(installed_file("/t"), fs::path("/t/installed-video.json"));
  EXPECT_EQ(python_exe("/t"), fs::path("/t/env-video/Scripts/python.exe"));
  EXPECT_EQ(uv_exe("/t"), fs::path("/t/tools/uv.exe"));
}

TEST(SetupRecord, InstalledNeedsTheRecordAndEveryFile) {
  tarn_test::TempDir dir;
  complete(dir.path(), kRecord);
  EXPECT_EQ(installed(dir.path()), kRecord);
  for (const auto& missing : tool_files(dir.path())) {
    SCOPED_TRACE(missing.string());
    fs::rename(missing, missing.string() + ".away");
    EXPECT_FALSE(installed(dir.path()).has_value());
    // A folder in a file's place is no file either.
    fs::create_directory(missing);
    EXPECT_FALSE(installed(dir.path()).has_value());
    fs::remove(missing);
    fs::rename(missing.string() + ".away", missing);
  }
  VideoInstalled no_card = kRecord;
  no_card.cuda = false;
  complete(dir.path(), no_card);
  EXPECT_EQ(installed(dir.path()), no_card);
}

TEST(SetupRecord, RecordRules) {
  using nlohmann::ordered_json;
  const ordered_json good = ordered_json::parse(to_record_text(kRecord));
  EXPECT_EQ(good.size(), 5u);
  EXPECT_EQ(good.begin().key(), "uv");
  struct Case {
    const char* why;
    std::function<void(ordered_json&)> change;
    bool readable;
  };
  const Case cases[] = {
      {"extra key", [](ordered_json& j) { j["more"] = 1; }, true},
      {"no at", [](ordered_json& j) { j.erase("at"); }, false},
      {"no cuda", [](ordered_json& j) { j.erase("cuda"); }, false},
      {"cuda as text", [](ordered_json& j) { j["cuda"] = "true"; }, false},
      {"torch null", [](ordered_json& j) { j["torch"] = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ordered_json j = good;
    c.change(j);
    EXPECT_EQ(parse_installed(j.dump()).has_value(), c.readable);
  }
  EXPECT_FALSE(parse_installed(R"({"uv":"a","uv":"b","musubi":"m","torch":"t","cuda":true,"at":"x"})"));
  tarn_test::TempDir dir;
  complete(dir.path(), kRecord);
  tarn_test::write_file(installed_file(dir.path()), "{broken");
  EXPECT_FALSE(installed(dir.path()).has_value());
}

TEST(BridgeScript, WrittenByteForByteOverAnOlderCopy) {
  tarn_test::TempDir dir;
  const fs::path train = dir.path() / "train";
  tarn_test::write_file(bridge_script(train), "an older script");
  ASSERT_TRUE(write_bridge_script(train).ok());
  const std::string source =
      tarn_test::read_file(fs::path(TARN_SOURCE_DIR) / "tarn-core" / "src" / "train" / "tarn_train.py");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(tarn_test::read_file(bridge_script(train)), source);
  EXPECT_EQ(bridge_script_text(), source);
  EXPECT_TRUE(std::all_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << "plain ASCII";
}

}  // namespace
}  // namespace tarn_core::train::setup
