/*
 * Tests how a run record is read and written. Golden files with 23, 24 and 25 keys must read and
 * then write back byte for byte. Floats must follow a shortest-text rule. A missing required key
 * or a value of the wrong kind makes the record read as nothing, and unknown keys are dropped on
 * the next write. Most cases start from minimal(), a record holding only the required keys, and
 * break or add one value, so each outcome traces to that one change. The last test uses is_working
 * to split the statuses into working and finished.
 */
#include "tarn_core/train/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace tarn_core::train {
namespace {

using nlohmann::ordered_json;

// Builds the path from TARN_SOURCE_DIR, so the golden file is found no matter which folder the
// test runs in.
std::string golden(int keys) {
  return tarn_test::read_file(std::string(TARN_SOURCE_DIR) + "/tarn-core/tests/data/train/run-" +
                              std::to_string(keys) + ".json");
}

// A record with every required key and nothing else, for cases that add or break one value.
ordered_json minimal() {
  // Parsed as ordered_json, so the keys keep this order when dumped. The options object has its
  // five keys because dropping one of them (fourBit, below) makes the whole record unreadable.
  return ordered_json::parse(R"({"id": "r1", "name": "n", "base": "b", "baseName": "B", "examples": 1,
    "source": "s", "options": {"epochs": 1, "learningRate": 0.5, "rank": 2, "maxLength": 3, "fourBit": false},
    "status": "ready", "createdAt": "2026-01-01T00:00:00Z"})");
}

TEST(RunRecord, GoldenFilesReadAndWriteBackByteForByte) {
  // The 23-key file matches a record without a look part, the same count the last test gets from a
  // record whose look is null.
  for (int keys : {23, 24, 25}) {
    SCOPED_TRACE(keys);
    const std::string text = golden(keys);
    auto run = parse_run(text);
    ASSERT_TRUE(run.has_value());
    // The writer must reproduce the file exactly, so it fixes key order, spacing and number text.
    EXPECT_EQ(to_record_text(*run), text);
    EXPECT_EQ(to_json(*run).size(), static_cast<size_t>(keys));
    // The compact text only has to parse to the same JSON, not match byte for byte, and it must
    // hold no line break.
    EXPECT_EQ(ordered_json::parse(to_compact_text(*run)), ordered_json::parse(text));
    EXPECT_EQ(to_compact_text(*run).find('\n'), std::string::npos);
  }
  // The 25-key file holds both pacedFrom and look, so their contents can be checked here.
  auto full = parse_run(golden(25));
  ASSERT_TRUE(full && full->paced_from && full->look);
  EXPECT_EQ(full->paced_from->second, 2u);
  EXPECT_EQ(full->look->stage, looks::LookStage::Train);
  // Losses read as pairs of numbers, and the file's two pairs come back in their order.
  EXPECT_EQ(full->losses, (std::vector<std::pair<double, double>>{{1.0, 0.31}, {2.0, 0.29}}));
}

TEST(RunRecord, FloatsAreShortestWithPointZeroOnlyOnPlainWholeNumbers) {
  struct Case {
    double value;
    const char* written;
  };
  // Each value is written as the shortest text that reads back to it. A plain whole number such as
  // 12.0 keeps ".0" so it stays a float. 1e21 and 2.5e-8 take exponent form, with a sign and at
  // least two exponent digits (2.5e-08).
  const Case cases[] = {{12.0, "12.0"}, {0.0002, "0.0002"}, {0.1, "0.1"}, {1e21, "1e+21"}, {2.5e-8, "2.5e-08"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    train::Run run;
    run.epoch = c.value;
    const std::string text = to_compact_text(run);
    // The comma in the searched text pins the whole number, so a shorter text cannot match as the
    // prefix of a longer one.
    EXPECT_NE(text.find(std::string("\"epoch\":") + c.written + ","), std::string::npos) << text;
    // Reading the text back must give the very same double, not a near one.
    EXPECT_EQ(parse_run(text)->epoch, c.value);
  }
}

TEST(RunRecord, UnreadableRecordsGiveNothing) {
  struct Case {
    const char* why;
    std::function<void(ordered_json&)> change;
  };
  // Each case breaks one thing in a copy of minimal(). The breaks are: a required key removed; an
  // unsigned number that is negative, fractional or beyond 32 bits; text where a number belongs; a
  // null required text; an unknown enum word; a look part lacking files or strength; a loss that
  // is not two numbers; or a bad pacing step.
  const Case cases[] = {
      {"no createdAt", [](ordered_json& j) { j.erase("createdAt"); }},
      {"no examples", [](ordered_json& j) { j.erase("examples"); }},
      {"no options", [](ordered_json& j) { j.erase("options"); }},
      {"option missing", [](ordered_json& j) { j["options"].erase("fourBit"); }},
      {"negative unsigned", [](ordered_json& j) { j["examples"] = -1; }},
      {"fractional unsigned", [](ordered_json& j) { j["fetchDone"] = 1.5; }},
      {"u32 too large", [](ordered_json& j) { j["step"] = 4294967296ull; }},
      {"text in a number", [](ordered_json& j) { j["modelBytes"] = "1"; }},
      {"null in a required text", [](ordered_json& j) { j["name"] = nullptr; }},
      {"unknown status", [](ordered_json& j) { j["status"] = "paused"; }},
      {"unknown kind", [](ordered_json& j) { j["kind"] = "picture"; }},
      {"unknown stage", [](ordered_json& j) { j["look"] = {{"files", 1}, {"strength", 1.0}, {"stage", "done"}}; }},
      {"look part without strength", [](ordered_json& j) { j["look"] = {{"files", 1}}; }},
      {"look part without files", [](ordered_json& j) { j["look"] = {{"strength", 1.0}}; }},
      {"loss of three numbers", [](ordered_json& j) { j["losses"] = {{1.0, 0.3, 2.0}}; }},
      {"loss of one number", [](ordered_json& j) { j["losses"] = {{1.0}}; }},
      {"loss with a text", [](ordered_json& j) { j["losses"] = {{1.0, "x"}}; }},
      {"pacing step fractional", [](ordered_json& j) { j["pacedFrom"] = {1.0, 2.5}; }},
      {"pacing step too large", [](ordered_json& j) { j["pacedFrom"] = {1.0, 4294967296ull}; }},
  };
  // minimal() must read on its own, so each failure below comes from its one change.
  ASSERT_TRUE(parse_run(minimal().dump()).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ordered_json j = minimal();
    c.change(j);
    // One broken value makes the whole record unreadable; it is not replaced by a default.
    EXPECT_FALSE(parse_run(j.dump()).has_value());
  }
}

TEST(RunRecord, TextRulesAroundTheRecord) {
  const std::string body = minimal().dump();
  struct Case {
    std::string text;
    bool readable;
  };
  // Whitespace around the record is accepted. The record is refused for any of: text after it, an
  // array around it, a repeated key at top level or inside an unknown value, an unknown value
  // nested 100 arrays deep, or a body cut short with other text appended.
  const Case cases[] = {
      {" \n" + body + "\t\n", true},
      {body + " x", false},
      {"[" + body + "]", false},
      {body.substr(0, body.size() - 1) + R"(, "id": "again"})", false},
      {body.substr(0, body.size() - 1) + R"(, "extra": {"a": 1, "a": 2}})", false},
      {body.substr(0, body.size() - 1) + R"(, "extra": )" + std::string(100, '[') + std::string(100, ']') + "}", false},
      {body.substr(0, body.size() - 2) + R"(, "options": {"epochs": 1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    EXPECT_EQ(parse_run(c.text).has_value(), c.readable);
  }
}

TEST(RunRecord, DefaultsOldKindAndUnknownKeys) {
  ordered_json j = minimal();
  // "text" reads as RunKind::Look and is written back as "look".
  j["kind"] = "text";
  // The look part gives no stage, so its stage takes Base. Its unknown nested key is read past
  // without failing.
  j["look"] = {{"files", 4}, {"strength", 0.75}, {"later", {{"deep", {1, 2}}}}};
  j["options"]["beta"] = 1;
  j["extra"] = "gone after a save";
  auto run = parse_run(j.dump());
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->kind, RunKind::Look);
  EXPECT_FALSE(run->finished_at.has_value());
  EXPECT_TRUE(run->losses.empty());
  EXPECT_EQ(run->fetch_done, 0u);
  EXPECT_EQ(run->model_bytes, 0u);
  ASSERT_TRUE(run->look.has_value());
  EXPECT_EQ(run->look->stage, looks::LookStage::Base);
  EXPECT_EQ(run->look->strength, 0.75);

  // Writing drops unknown keys at top level, in options and in look. Keys without a value, such as
  // secondsLeft and gpuMem, are written as null, not left out. Though three keys were given, the
  // look part comes out with 9.
  const ordered_json written = ordered_json::parse(to_record_text(*run));
  EXPECT_EQ(written["kind"], "look");
  EXPECT_FALSE(written.contains("extra"));
  EXPECT_FALSE(written["options"].contains("beta"));
  EXPECT_FALSE(written["look"].contains("later"));
  EXPECT_TRUE(written["secondsLeft"].is_null());
  EXPECT_TRUE(written["gpuMem"].is_null());
  EXPECT_EQ(written["look"].size(), 9u);

  j = minimal();
  // A null look reads as no look part, and the record then writes 23 keys.
  j["look"] = nullptr;
  auto without = parse_run(j.dump());
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->look.has_value());
  EXPECT_EQ(to_json(*without).size(), 23u);
}

TEST(RunRecord, StatusOrderSplitsWorkingFromFinished) {
  // These five statuses count as working and the three below as finished. to_text names any status
  // that fails the check.
  for (auto s : {RunStatus::Waiting, RunStatus::Fetching, RunStatus::Loading, RunStatus::Training,
                 RunStatus::Exporting}) {
    EXPECT_TRUE(is_working(s)) << to_text(s);
  }
  for (auto s : {RunStatus::Ready, RunStatus::Failed, RunStatus::Stopped}) EXPECT_FALSE(is_working(s)) << to_text(s);
}

}  // namespace
}  // namespace tarn_core::train
