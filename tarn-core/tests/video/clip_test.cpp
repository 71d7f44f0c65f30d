/*
 * Checks the clip record in several forms: the JSON sent to callers, the millisecond time, the
 * generated id, the record file that save writes and load_clips reads back, the newest-first order
 * and the list payload. Tests build Clip values by hand or through done_clip and compare to_json
 * output, so that JSON form is the common yardstick. Saving and loading work in temporary folders.
 * Loading a folder of mixed records also captures the log, so the test can count which records are
 * skipped with a warning and which are dropped silently.
 */
#include "tarn_core/video/clip.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/fsutil.h"

namespace tarn_core::video {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::ordered_json;

// Builds a Timestamp from whole nanoseconds since 1970, so tests can give exact sub-millisecond
// and negative instants.
Timestamp at(int64_t ns_since_1970) { return Timestamp(nanoseconds(ns_since_1970)); }

// 2026-12-14T16:47:33.123456789Z
constexpr int64_t kWhen = 1797266853123456789;

// A finished clip with every kept field set to a non-default value, shared by the JSON, save and
// failed-save tests.
Clip done_clip() {
  Clip c;
  c.id = "vid_mjq3k1r9a1b2c3";
  c.prompt = "a heron over the lake";
  c.modelId = "wan2.1-t2v-1.3b";
  c.resolution = Resolution::P1080;
  c.sourceWidth = 832;
  c.sourceHeight = 480;
  c.reconstruction = "tarn-edge-v1";
  c.status = Status::Done;
  c.file = "/home/u/videos/vid_mjq3k1r9a1b2c3.avi";
  c.width = 1920;
  c.height = 1080;
  c.frames = 33;
  c.fps = 16;
  c.seed = 4242424242;
  c.elapsedMs = 91234;
  c.createdAt = at(kWhen);
  // Adding 2,500,000,000 ns puts startedAt 2.5 s later, so it shows as 1797266853123 + 2500 =
  // 1797266855623 ms in the JSON below.
  c.startedAt = at(kWhen + 2'500'000'000);
  return c;
}

// Only a few fields are set on the queued clip, yet every key must still appear in a fixed order:
// null for absent texts and times, 0 for numbers. The dump() text is compared whole, so key order
// matters.
TEST(Clip, JsonFormOfAQueuedAndADoneClip) {
  Clip queued;
  queued.id = "vid_mjq3k1r9ffffff";
  queued.prompt = "rain";
  queued.resolution = Resolution::P720;
  queued.width = 1280;
  queued.height = 720;
  queued.createdAt = at(kWhen);
  // createdAt is whole milliseconds, so the trailing 456789 ns of kWhen are dropped.
  EXPECT_EQ(to_json(queued).dump(),
            R"({"id":"vid_mjq3k1r9ffffff","prompt":"rain","modelId":null,"resolution":"720p","sourceWidth":0,)"
            R"("sourceHeight":0,"reconstruction":null,"status":"QUEUED","stage":null,"done":0,"total":0,"file":null,)"
            R"("width":1280,"height":720,"frames":0,"fps":0,"seed":0,"elapsedMs":0,"error":null,)"
            R"("createdAt":1797266853123,"startedAt":null})");
  EXPECT_EQ(to_json(done_clip()).dump(),
            R"({"id":"vid_mjq3k1r9a1b2c3","prompt":"a heron over the lake","modelId":"wan2.1-t2v-1.3b",)"
            R"("resolution":"1080p","sourceWidth":832,"sourceHeight":480,"reconstruction":"tarn-edge-v1",)"
            R"("status":"DONE","stage":null,"done":0,"total":0,"file":"/home/u/videos/vid_mjq3k1r9a1b2c3.avi",)"
            R"("width":1920,"height":1080,"frames":33,"fps":16,"seed":4242424242,"elapsedMs":91234,)"
            R"("error":null,"createdAt":1797266853123,"startedAt":1797266855623})");
}

// The cases show flooring rather than truncation toward zero: -1 ns gives -1 ms, and -500,000,001
// ns gives -501 ms, while exactly -500,000,000 ns stays -500.
TEST(Clip, TimesAreWholeMillisecondsRoundedDown) {
  struct Case {
    int64_t ns;
    int64_t ms;
  } cases[] = {{0, 0}, {999'999, 0}, {1'000'000, 1}, {-1, -1}, {-500'000'000, -500}, {-500'000'001, -501}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(epoch_millis(at(c.ns)), c.ms);
  }
}

// An id is "vid_", then the milliseconds in lower-case base 36, then six lower-case hex digits.
TEST(Clip, IdsAreTheMillisecondsInBase36AndSixHexDigits) {
  struct Case {
    int64_t ms;
    const char* base36;
  } cases[] = {{0, "0"}, {35, "z"}, {36, "10"}, {1797266853123, "mxnia39f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base36);
    // Adding 999,999 ns must not carry into the next millisecond, so this also checks that the
    // time is rounded down.
    const std::string id = make_clip_id(at(c.ms * 1'000'000 + 999'999));
    ASSERT_EQ(id.rfind(std::string("vid_") + c.base36, 0), 0u) << id;
    const std::string tail = id.substr(4 + std::string(c.base36).size());
    ASSERT_EQ(tail.size(), 6u) << id;
    EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  // Two ids for the same instant must differ, so the hex tail does not come from the time alone.
  EXPECT_NE(make_clip_id(at(0)), make_clip_id(at(0)));
}

// The record uses two-space indents and has no final newline. It stores the model under "model",
// not "modelId", and keeps createdAt as ISO text with all nine fraction digits. It leaves out
// status, stage, progress, file, error and startedAt.
TEST(Clip, RecordTextIsPrettyAndEndsWithTheBrace) {
  tarn_test::TempDir tmp;
  const Clip c = done_clip();
  ASSERT_TRUE(c.save(tmp / "videos").ok());
  EXPECT_EQ(tarn_test::read_file(tmp / "videos" / (c.id + ".json")),
            "{\n"
            "  \"id\": \"vid_mjq3k1r9a1b2c3\",\n"
            "  \"prompt\": \"a heron over the lake\",\n"
            "  \"model\": \"wan2.1-t2v-1.3b\",\n"
            "  \"resolution\": \"1080p\",\n"
            "  \"sourceWidth\": 832,\n"
            "  \"sourceHeight\": 480,\n"
            "  \"reconstruction\": \"tarn-edge-v1\",\n"
            "  \"width\": 1920,\n"
            "  \"height\": 1080,\n"
            "  \"frames\": 33,\n"
            "  \"fps\": 16,\n"
            "  \"seed\": 4242424242,\n"
            "  \"elapsedMs\": 91234,\n"
            "  \"createdAt\": \"2026-12-14T16:47:33.123456789Z\"\n"
            "}");
  // The record reads back as the clip it was, less what records do not keep.
  tarn_test::write_file(tmp / "videos" / (c.id + ".avi"), "avi");
  // A record loads only when the AVI named by its id exists beside it, so the AVI is written
  // first.
  const auto loaded = load_clips(tmp / "videos");
  ASSERT_EQ(loaded.size(), 1u);
  Clip expected = c;
  // The loaded file path is built from the folder and the id, not from the path held by the saved
  // clip.
  expected.file = tmp / "videos" / (c.id + ".avi");
  expected.startedAt.reset();
  EXPECT_EQ(to_json(loaded.at(c.id)), to_json(expected));
}

// Each case makes the write fail: in one a folder sits at the record's path, in the other the
// videos path runs through a regular file, so the folder cannot be created. Either way the error
// chain has two parts, the outer one naming the record path, and no temporary file from
// fsutil::atomic_temp_path may be left behind.
TEST(Clip, AFailedSaveNamesTheRecordAndLeavesNoTemporaryFile) {
  tarn_test::TempDir tmp;
  const Clip c = done_clip();
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // the videos folder
  } cases[] = {
      {"the record's name is taken by a folder",
       [&] {
         fs::create_directories(tmp / "a" / (c.id + ".json"));
         return tmp / "a";
       }},
      {"the videos folder cannot be made",
       [&] {
         tarn_test::write_file(tmp / "b", "a file");
         return tmp / "b" / "videos";
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const fs::path videos = k.prepare();
    const auto saved = c.save(videos);
    ASSERT_FALSE(saved.ok());
    const auto& chain = saved.error().chain();
    ASSERT_EQ(chain.size(), 2u) << saved.error().full();
    EXPECT_EQ(chain[0], "Could not write " + (videos / (c.id + ".json")).string());
    EXPECT_FALSE(fs::exists(fsutil::atomic_temp_path(videos / (c.id + ".json"))));
  }
}

// One folder holds every case; each row is one record file and what loading makes of it.
TEST(Clip, LoadClipsOverAFolderOfRecords) {
  // One record file per row. An empty avi writes no video, and an empty id means the record must
  // not load. expect lists only the keys checked beyond id, status and file.
  struct Row {
    const char* name;
    std::string file;  // the record's file name
    std::string body;
    std::string avi;   // the id whose AVI exists, or none
    std::string id;    // the id it loads under, or none
    ordered_json expect = ordered_json::object();  // keys of the JSON form it must have
  };
  // Worked values from the "nums" row: -5 clamps to 0; the text "640" parses; 8589934592 clamps to
  // 4294967295; true reads as 1; seed -1 clamps to 0; 1.9 is cut to 1; " 640" with a leading space
  // gives 0, while "+12" gives 12. In the offset row, 01:00:01 at +01:00 is one second after 1970,
  // so 1000 ms. The NUL row has a "nul" AVI and still loads nothing, so the id is rejected rather
  // than cut at the NUL.
  const std::vector<Row> rows = {
      {"a full record", "full.json",
       R"({"id":"full","prompt":"p","model":"m","resolution":"1080p","sourceWidth":832,"sourceHeight":480,
           "reconstruction":"tarn-edge-v1","width":1920,"height":1080,"frames":33,"fps":16,"seed":7,
           "elapsedMs":9,"createdAt":"2026-12-14T16:47:33.5Z"})",
       "full", "full",
       {{"prompt", "p"}, {"modelId", "m"}, {"resolution", "1080p"}, {"status", "DONE"}, {"width", 1920},
        {"seed", 7}, {"createdAt", 1797266853500}, {"startedAt", nullptr}, {"error", nullptr}}},
      {"no createdAt is 1970", "plain.json", R"({"id":"plain"})", "plain", "plain",
       {{"createdAt", 0}, {"prompt", ""}, {"modelId", nullptr}, {"resolution", nullptr}, {"reconstruction", nullptr}}},
      {"half a second before 1970", "early.json", R"({"id":"early","createdAt":"1969-12-31T23:59:59.5Z"})",
       "early", "early", {{"createdAt", -500}}},
      {"an offset turned to UTC", "offset.json", R"({"id":"offset","createdAt":"1970-01-01T01:00:01+01:00"})",
       "offset", "offset", {{"createdAt", 1000}}},
      {"an upper-case resolution", "upper.json", R"({"id":"upper","resolution":"4K"})", "upper", "upper",
       {{"resolution", nullptr}}},
      {"numbers from text, clamps and cuts", "nums.json",
       R"({"id":"nums","width":-5,"height":"640","frames":8589934592,"fps":true,"seed":-1,"elapsedMs":1.9,
           "sourceWidth":" 640","sourceHeight":"+12"})",
       "nums", "nums",
       {{"width", 0}, {"height", 640}, {"frames", 4294967295u}, {"fps", 1}, {"seed", 0}, {"elapsedMs", 1},
        {"sourceWidth", 0}, {"sourceHeight", 12}}},
      {"a seed past the signed limit", "big.json", R"({"id":"big","seed":18446744073709551615})", "big", "big",
       {{"seed", 9223372036854775807}}},
      {"texts from other JSON values", "texts.json", R"({"id":"texts","prompt":12.5,"model":false,"reconstruction":[1]})",
       "texts", "texts", {{"prompt", "12.5"}, {"modelId", "false"}, {"reconstruction", ""}}},
      {"a file named otherwise loads under its id", "elsewhere.json", R"({"id":"named"})", "named", "named", {}},
      {"an id with a slash", "slash.json", R"({"id":"a/b"})", "", "", {}},
      {"an id with a backslash", "backslash.json", R"({"id":"a\\b"})", "", "", {}},
      {"an id with a colon", "colon.json", R"({"id":"c:x"})", "", "", {}},
      {"an id with two dots", "dots.json", R"({"id":"..x"})", "", "", {}},
      {"an empty id", "empty.json", R"({"id":""})", "", "", {}},
      {"an id with a NUL", "nul.json", R"({"id":"nul\u0000x"})", "nul", "", {}},
      {"an id with a line break", "lf.json", R"({"id":"lf\nx"})", "", "", {}},
      {"no id", "noid.json", R"({"prompt":"x"})", "", "", {}},
      {"not an object", "array.json", R"([{"id":"array"}])", "array", "", {}},
      {"its video was deleted", "gone.json", R"({"id":"gone"})", "", "", {}},
      {"an upper-case ending", "upper-end.JSON", R"({"id":"shout"})", "shout", "", {}},
      {"a createdAt that is a number", "number-time.json", R"({"id":"numtime","createdAt":12345})", "numtime", "", {}},
      {"text that is not JSON", "broken.json", R"({"id":)", "", "", {}},
  };
  // Every row shares one folder, so rows must not clash on record or AVI names.
  tarn_test::TempDir tmp;
  const fs::path videos = tmp / "videos";
  for (const auto& r : rows) {
    tarn_test::write_file(videos / r.file, r.body);
    if (!r.avi.empty()) tarn_test::write_file(videos / (r.avi + ".avi"), "avi");
  }
  // A video that is a folder is no video; a folder named like a record is unreadable.
  fs::create_directories(videos / "folder.avi");
  tarn_test::write_file(videos / "folder-video.json", R"({"id":"folder"})");
  fs::create_directories(videos / "dir.json");

  // Captures what load_clips logs, for the warning checks at the end.
  tarn_test::LogCapture log;
  const auto clips = load_clips(videos);
  std::set<std::string> expected_ids;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows that must not load are checked by comparing the whole set of loaded ids below, not one
    // by one.
    if (r.id.empty()) continue;
    expected_ids.insert(r.id);
    ASSERT_TRUE(clips.contains(r.id));
    const ordered_json j = to_json(clips.at(r.id));
    EXPECT_EQ(j["id"], r.id);
    EXPECT_EQ(j["status"], "DONE");
    // file always follows the id: "elsewhere.json" still points at named.avi.
    EXPECT_EQ(j["file"], (videos / (r.id + ".avi")).string());
    for (const auto& [key, value] : r.expect.items()) EXPECT_EQ(j[key], value) << key;
  }
  std::set<std::string> loaded_ids;
  for (const auto& [id, clip] : clips) loaded_ids.insert(id);
  EXPECT_EQ(loaded_ids, expected_ids);

  const std::string text = log.text();
  EXPECT_NE(text.find("Skipping unreadable clip number-time.json: bad createdAt 12345: "), std::string::npos) << text;
  EXPECT_NE(text.find("Skipping unreadable clip broken.json: "), std::string::npos) << text;
  EXPECT_NE(text.find("Skipping unreadable clip dir.json: "), std::string::npos) << text;
  size_t warnings = 0;
  // Exactly three warnings: the numeric createdAt, the broken JSON and the dir.json folder. Every
  // other rejected row, including bad ids, arrays, missing videos, the upper-case ending and the
  // folder-as-video, is dropped without a warning.
  for (size_t at = text.find("WARN"); at != std::string::npos; at = text.find("WARN", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 3u) << text;
}

// A record of raw bytes, here one that begins as UTF-16 text does (FF FE), is skipped with a line
// that shows those bytes escaped, so the log stays text.
TEST(Clip, ARecordOfRawBytesLeavesTheLogText) {
  tarn_test::TempDir tmp;
  const fs::path videos = tmp / "videos";
  // The length is given explicitly because the bytes contain NULs, which would end a C-string
  // constructor early.
  tarn_test::write_file(videos / "utf16.json", std::string("\xFF\xFE{\0\"\0", 6));
  tarn_test::LogCapture log;
  EXPECT_TRUE(load_clips(videos).empty());
  const std::string text = log.text();
  // The log must stay valid UTF-8, with the raw first byte written as the escaped text \xFF.
  EXPECT_TRUE(is_utf8(text)) << text;
  EXPECT_NE(text.find("Skipping unreadable clip utf16.json: "), std::string::npos) << text;
  EXPECT_NE(text.find("\\xFF"), std::string::npos) << text;
}

// Neither a missing folder nor a path that is a regular file is logged; each just yields no clips.
TEST(Clip, LoadClipsOfAMissingOrUnlistableFolder) {
  tarn_test::TempDir tmp;
  tarn_test::LogCapture log;
  EXPECT_TRUE(load_clips(tmp / "none").empty());
  tarn_test::write_file(tmp / "file", "x");
  EXPECT_TRUE(load_clips(tmp / "file").empty());
  EXPECT_EQ(log.text(), "");
}

// b and c share createdAt. c comes out ahead of b although b came first in the input, so ties are
// not left in input order.
TEST(Clip, NewestFirstAndThePayloadOfAListThatCannotBeWritten) {
  Clip a, b, c;
  a.id = "a";
  a.createdAt = at(2);
  b.id = "b";
  b.createdAt = at(1);
  c.id = "c";
  c.createdAt = at(1);
  std::vector<Clip> list = {b, a, c};
  sort_newest_first(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "a");
  EXPECT_EQ(list[1].id, "c");
  EXPECT_EQ(list[2].id, "b");
  EXPECT_EQ(clips_payload(list).size(), 3u);
  // A path byte that is not valid UTF-8 makes the whole payload null rather than dropping one
  // entry.
  list[2].file = fs::path(std::string("/videos/\xff.avi"));
  EXPECT_TRUE(clips_payload(list).is_null());
}

}  // namespace
}  // namespace tarn_core::video
