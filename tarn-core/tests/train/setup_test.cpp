/*
 * Tests the video-training setup layer. It covers where the tool chain's files sit under a train
 * folder, and how the Windows and system ToolLayouts differ in which programs they fetch and what
 * they count toward setup sizes. It also covers how uv's version is read from its own output, and
 * when an install counts as present. A record is written with to_record_text and read back through
 * parse_installed or installed. The tests show installed needs both a well-formed record and every
 * file tool_files lists for the chosen layout. The last test checks that the bridge script written
 * into a train folder matches tarn_train.py in the source tree byte for byte and is plain ASCII.
 */
#include "tarn_core/train/setup.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "train/programs_folder.h"

namespace tarn_core::train::setup {
namespace {

namespace fs = std::filesystem;
using tarn_test::programs_in;

// A complete install record. Tests compare what installed returns against it, so every field must
// round-trip through to_record_text and parse_installed unchanged.
const VideoInstalled kRecord{"0.13.0", "f8a1b03794a49239a3539015075f5123d6c07d66", "2.5.1", true,
                             "2026-10-28T09:14:03Z"};

// Every file besides the record that these tests treat as part of an install: the layout's Python,
// the trainer's entry script and the two captioning model files. The Python path depends on the
// layout, so each layout yields its own list.
std::vector<fs::path> tool_files(const fs::path& train, const ToolLayout& tools = {}) {
  return {tools.python_exe(train), train / "musubi-tuner" / "wan_train_network.py",
          train / "vision" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
          train / "vision" / "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf"};
}

// Writes the record and each of tool_files as a one-byte file, giving a folder installed should
// accept for that layout. Calling it again only overwrites, which the cuda=false check below
// relies on.
void complete(const fs::path& train, const VideoInstalled& record, const ToolLayout& tools = {}) {
  tarn_test::write_file(installed_file(train), to_record_text(record));
  for (const auto& f : tool_files(train, tools)) tarn_test::write_file(f, "x");
}

TEST(SetupRecord, PathsKeepTheToolChainsOwnNames) {
  EXPECT_EQ(installed_file("/t"), fs::path("/t/installed-video.json"));
  EXPECT_EQ(python_exe("/t"), fs::path("/t/env-video/Scripts/python.exe"));
  EXPECT_EQ(uv_exe("/t"), fs::path("/t/tools/uv.exe"));
  EXPECT_EQ(ToolLayout{}.python_exe("/t"), fs::path("/t/env-video/Scripts/python.exe"));
  // The system layout keeps the env-video folder but uses the POSIX bin/python path in place of
  // Scripts/python.exe.
  EXPECT_EQ(ToolLayout::system({}).python_exe("/t"), fs::path("/t/env-video/bin/python"));
}

TEST(SetupRecord, TheComputersUvIsFoundAfreshAndWeighsNothing) {
  tarn_test::TempDir dir;
  const ToolLayout windows;
  const ToolLayout system = ToolLayout::system(programs_in(dir.path()));
  // system_program looks the name up at each call rather than remembering an earlier miss, so the
  // uv written just below is found by the next call on the same layout.
  EXPECT_EQ(windows.system_program("uv"), std::nullopt) << "the Windows layout downloads its uv";
  EXPECT_EQ(system.system_program("uv"), std::nullopt);
  tarn_test::write_file(dir / "uv", "");
  EXPECT_EQ(system.system_program("uv"), dir / "uv") << "put in place meanwhile";
  // A system layout built with an empty program lookup finds nothing, even with a uv present in
  // the temp folder.
  EXPECT_EQ(ToolLayout::system({}).system_program("uv"), std::nullopt) << "no lookup finds nothing";

  // The system layout uses the computer's uv, so the Uv step weighs 0 and its total and every
  // other step's offset drop by exactly kUvBytes. The Windows layout's figures equal the free
  // functions' figures.
  constexpr uint64_t kUvBytes = 15722003;
  EXPECT_EQ(windows.total_bytes(), TOTAL_BYTES);
  EXPECT_EQ(system.total_bytes(), TOTAL_BYTES - kUvBytes);
  // Walks every SetupStep by casting 0..Check, so this loop covers all steps only while the enum
  // stays contiguous from zero with Check last.
  for (int i = 0; i <= static_cast<int>(SetupStep::Check); ++i) {
    const auto step = static_cast<SetupStep>(i);
    SCOPED_TRACE(step_title(step));
    EXPECT_EQ(windows.step_offset(step), step_offset(step));
    EXPECT_EQ(system.step_offset(step), step == SetupStep::Uv ? 0 : step_offset(step) - kUvBytes);
    EXPECT_EQ(system.step_size(step), step == SetupStep::Uv ? 0 : step_size(step));
  }
}

// The cases show uv_version_of only reads a version when the trimmed output begins with the word
// uv and a version. Surrounding spaces, a CRLF and a trailing parenthesised note are dropped.
// Empty text, a bare uv, a warning line before it, or the uvx name all give "?".
TEST(SetupRecord, UvVersionFromItsOwnWords) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"uv 0.5.11 (c4d0caaee 2024-12-19)\n", "0.5.11"},
      {"uv 0.8.22\r\n", "0.8.22"},
      {"  uv 0.9.1 (Homebrew)  ", "0.9.1"},
      {"", "?"},
      {"uv\n", "?"},
      {"warning: something\nuv 0.5.11\n", "?"},
      {"uvx 0.5.11", "?"},
  };
  for (const auto& [output, version] : cases) EXPECT_EQ(uv_version_of(output), version) << output;
}

TEST(SetupRecord, InstalledNeedsTheRecordAndEveryFileOfItsLayout) {
  struct Case {
    const char* why;
    ToolLayout tools;
    ToolLayout other;  // whose Python is not there
  };
  // Each layout is paired with the other, whose Python path differs, so a complete install for one
  // layout never passes as an install of the other.
  const Case cases[] = {{"Windows", ToolLayout{}, ToolLayout::system({})},
                        {"the computer's", ToolLayout::system({}), ToolLayout{}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::TempDir dir;
    complete(dir.path(), kRecord, c.tools);
    EXPECT_EQ(installed(dir.path(), c.tools), kRecord);
    EXPECT_FALSE(installed(dir.path(), c.other).has_value()) << "the other layout's Python is missing";
    // Each listed file is moved aside, then replaced by a same-named folder, and installed must
    // refuse both times. It is then put back, so every file is checked against an otherwise
    // complete install.
    for (const auto& missing : tool_files(dir.path(), c.tools)) {
      SCOPED_TRACE(missing.string());
      fs::rename(missing, missing.string() + ".away");
      EXPECT_FALSE(installed(dir.path(), c.tools).has_value());
      // A folder in a file's place is no file either.
      fs::create_directory(missing);
      EXPECT_FALSE(installed(dir.path(), c.tools).has_value());
      fs::remove(missing);
      fs::rename(missing.string() + ".away", missing);
    }
    // cuda is a stored value rather than a required true: a record saying no card reads back as
    // written.
    VideoInstalled no_card = kRecord;
    no_card.cuda = false;
    complete(dir.path(), no_card, c.tools);
    EXPECT_EQ(installed(dir.path(), c.tools), no_card);
  }
}

TEST(SetupRecord, RecordRules) {
  using nlohmann::ordered_json;
  // Parsed as ordered_json so key order is kept: the record has exactly five keys, with uv first.
  const ordered_json good = ordered_json::parse(to_record_text(kRecord));
  EXPECT_EQ(good.size(), 5u);
  EXPECT_EQ(good.begin().key(), "uv");
  struct Case {
    const char* why;
    std::function<void(ordered_json&)> change;
    bool readable;
  };
  // Unknown extra keys are tolerated. Each known key is required with its own JSON type: a boolean
  // given as text, or null in place of a string, makes the record unreadable.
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
  // A repeated key makes the whole record unreadable rather than letting the first or last value
  // win.
  EXPECT_FALSE(parse_installed(R"({"uv":"a","uv":"b","musubi":"m","torch":"t","cuda":true,"at":"x"})"));
  tarn_test::TempDir dir;
  complete(dir.path(), kRecord);
  // Every tool file is present here, so the broken record alone makes installed fail.
  tarn_test::write_file(installed_file(dir.path()), "{broken");
  EXPECT_FALSE(installed(dir.path()).has_value());
}

TEST(BridgeScript, WrittenByteForByteOverAnOlderCopy) {
  tarn_test::TempDir dir;
  const fs::path train = dir.path() / "train";
  tarn_test::write_file(bridge_script(train), "an older script");
  // write_bridge_script must replace an existing older file rather than keep it.
  ASSERT_TRUE(write_bridge_script(train).ok());
  const std::string source =
      tarn_test::read_file(fs::path(TARN_SOURCE_DIR) / "tarn-core" / "src" / "train" / "tarn_train.py");
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(tarn_test::read_file(bridge_script(train)), source);
  // The embedded text, the written file and the source-tree script must all be equal, so changing
  // tarn_train.py changes what gets written.
  EXPECT_EQ(bridge_script_text(), source);
  EXPECT_TRUE(std::all_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
      << "plain ASCII";
}

}  // namespace
}  // namespace tarn_core::train::setup
