/*
 * Tests the training bridge. BridgeEvent::parse turns one JSON line into an event, Run::apply
 * folds events into the run record, and read_new_events follows an events file from an offset.
 * explain_failure turns a trainer's log into one message, and bridge_env prepares a command's
 * environment. The parse and apply tables fix how numbers are converted, clamped or dropped, and
 * each applied record must still give text that parse_run reads back. The follow test appends
 * chunks the way a writer would and expects each complete line to be read once.
 */
#include "tarn_core/train/bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/test_support.h"
#include "tarn_core/train/run.h"

namespace tarn_core::train {
namespace {

namespace fs = std::filesystem;
using Kind = BridgeEvent::Kind;
// Inside a test body `Run` names the test's own member.
using RunRecord = Run;

// A Step event with just the fields the apply cases need; loss is absent unless given.
BridgeEvent step(uint32_t n, double at, std::optional<double> loss = std::nullopt) {
  BridgeEvent e;
  e.kind = Kind::Step;
  e.step = n;
  e.at = at;
  e.loss = loss;
  return e;
}

BridgeEvent fetch(uint64_t done, uint64_t total) {
  BridgeEvent e;
  e.kind = Kind::Fetch;
  e.done = done;
  e.total = total;
  return e;
}

TEST(BridgeEventParse, KindsFieldsAndConversions) {
  struct Case {
    const char* line;
    std::optional<BridgeEvent> want;
  };
  // Builds an expected event: its kind, plus whatever the lambda fills in, with every other field
  // left at its default.
  auto ev = [](Kind k, auto fill) {
    BridgeEvent e;
    e.kind = k;
    fill(e);
    return std::optional<BridgeEvent>(e);
  };
  constexpr uint64_t u64max = std::numeric_limits<uint64_t>::max();
  // Numbers are converted rather than refused. A fraction is truncated (2.9 becomes 2, 130.7
  // becomes 130), a negative total is left unset, and values out of range clamp: a start total of
  // 5000000000 becomes 4294967295, and exit code -3000000000 becomes the int32 minimum. A required
  // field that is missing or of the wrong type refuses the whole line. An optional one of the
  // wrong type, such as loss "x", is just absent. Unknown keys and null are ignored, kind is
  // case-sensitive, and an exit without a code means 1.
  const Case cases[] = {
      {R"({"done": 3, "total": 10, "kind": "fetch", "at": 1.5})", ev(Kind::Fetch, [](auto& e) { e.done = 3, e.total = 10; })},
      {R"({"kind": "fetch", "done": 3})", ev(Kind::Fetch, [](auto& e) { e.done = 3; })},
      {R"({"kind": "fetch", "done": "3", "total": 10})", std::nullopt},
      {R"({"kind": "fetch", "total": 10})", std::nullopt},
      {R"({"kind": "fetch", "done": 2.9, "total": -4})", ev(Kind::Fetch, [](auto& e) { e.done = 2; })},
      {R"({"kind": "fetch", "done": 1e30, "total": 18446744073709551615})",
       ev(Kind::Fetch, [&](auto& e) { e.done = u64max, e.total = u64max; })},
      {R"({"kind": "start", "total": 5000000000})", ev(Kind::Start, [](auto& e) { e.total = 4294967295u; })},
      {R"({"kind": "start"})", ev(Kind::Start, [](auto&) {})},
      {R"({"kind": "step", "step": 84, "epoch": null, "loss": 0.0403, "at": 1000.25})",
       ev(Kind::Step, [](auto& e) { e.step = 84, e.loss = 0.0403, e.at = 1000.25; })},
      {R"({"kind": "step", "step": 7, "epoch": 1.5, "gpuMem": "7.1 GB", "loss": "x"})",
       ev(Kind::Step, [](auto& e) { e.step = 7, e.epoch = 1.5, e.gpu_mem = "7.1 GB"; })},
      {R"({"kind": "step", "loss": 0.1})", std::nullopt},
      {R"({"kind": "step", "step": true})", std::nullopt},
      {R"({"kind": "note", "text": "Kept 3 pieces"})", ev(Kind::Note, [](auto& e) { e.text = "Kept 3 pieces"; })},
      {R"({"kind": "note", "text": 3})", std::nullopt},
      {R"({"kind": "error", "text": "boom"})", ev(Kind::Error, [](auto& e) { e.text = "boom"; })},
      {R"({"kind": "exit"})", ev(Kind::Exit, [](auto& e) { e.code = 1; })},
      {R"({"kind": "exit", "code": -3000000000})", ev(Kind::Exit, [](auto& e) { e.code = -2147483647 - 1; })},
      {R"({"kind": "exit", "code": 130.7})", ev(Kind::Exit, [](auto& e) { e.code = 130; })},
      {"  \t{\"kind\": \"exit\", \"code\": 0}\r ", ev(Kind::Exit, [](auto& e) { e.code = 0; })},
      {R"({"kind": "Exit", "code": 0})", std::nullopt},
      {R"({"kind": "other"})", std::nullopt},
      {R"({"kind": 1})", std::nullopt},
      {R"(["kind", "exit"])", std::nullopt},
      {R"({"kind": "exit", "code": 0} trailing)", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe garbage", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(BridgeEvent::parse(c.line), c.want);
  }
}

TEST(RunApply, ProgressStepsLossesAndPacing) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_epoch = [](BridgeEvent e, double epoch) {
    e.epoch = epoch;
    return e;
  };
  // want edits a copy of before into the expected record, so each row names only the fields its
  // events change.
  struct Case {
    const char* why;
    RunRecord before;
    std::vector<BridgeEvent> events;
    std::function<void(RunRecord&)> want;  // applied to `before`
  };
  // A run 10 of 200 steps in, with its pace measured from step 10 at time 1000.
  RunRecord paced;
  paced.total_steps = 200;
  paced.step = 10;
  paced.paced_from = std::pair{1000.0, 10u};
  BridgeEvent start;
  start.kind = Kind::Start;
  start.total = 120;
  BridgeEvent note;
  note.kind = Kind::Note;
  note.text = "n";
  // From paced, step 20 at time 1030 is 10 steps in 30 s, or 3 s a step, so the 180 steps left to
  // 200 give 540 s; the pace start stays at step 10. A step not above the pace start's step, or at
  // the same time, leaves seconds_left unchanged. Past the total it is 0, and 1e308 s for one step
  // saturates at the uint64_t maximum. Fetches keep the latest done, but the later 8 does not
  // replace the total 10.
  const Case cases[] = {
      {"fetch 3 of 10 then 4 of 8", {}, {fetch(3, 10), fetch(4, 8)},
       [](RunRecord& r) { r.fetch_done = 4, r.fetch_total = 10; }},
      {"start sets the total and trains", {}, {start},
       [](RunRecord& r) { r.total_steps = 120, r.status = RunStatus::Training; }},
      {"notes change nothing", {}, {note}, [](RunRecord&) {}},
      {"a step is listed once with its latest loss", {}, {step(84, 1), step(84, 2, 0.0403), step(85, 3, 0.05)},
       [](RunRecord& r) {
         // Step 84 first came without a loss, so its entry holds the loss from its second event.
         // The pace start stays at the first step seen, 84 at time 1.
         r.status = RunStatus::Training, r.step = 85, r.losses = {{84, 0.0403}, {85, 0.05}};
         r.paced_from = std::pair{1.0, 84u}, r.seconds_left = 0;  // no total yet: nothing left
       }},
      {"a lower step keeps the highest", {}, {step(9, 1), step(5, 2)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 9, r.paced_from = std::pair{1.0, 9u}; }},
      {"the first step only sets the pace", {}, {step(3, 50)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 3, r.paced_from = std::pair{50.0, 3u}; }},
      {"540 s left", paced, {step(20, 1030)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 20, r.seconds_left = 540; }},
      {"the same time paces nothing", paced, {step(20, 1000)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 20; }},
      {"an equal step paces nothing", paced, {step(10, 1030)}, [](RunRecord& r) { r.status = RunStatus::Training; }},
      {"past the total: nothing left", paced, {step(250, 1030)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 250, r.seconds_left = 0; }},
      {"non-finite loss and epoch count as missing", {}, {with_epoch(step(4, 1, nan), inf), with_epoch(step(4, 2, inf), 2.0)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 4, r.epoch = 2.0, r.paced_from = std::pair{1.0, 4u}; }},
      {"a non-finite time counts as 0", {}, {step(4, inf)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 4, r.paced_from = std::pair{0.0, 4u}; }},
      {"an endless pace saturates", paced, {step(11, 1e308)},
       [](RunRecord& r) { r.status = RunStatus::Training, r.step = 11, r.seconds_left = std::numeric_limits<uint64_t>::max(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RunRecord got = c.before;
    for (const auto& e : c.events) got.apply(e);
    RunRecord want = c.before;
    c.want(want);
    // Printing both records as compact text makes a mismatch readable field by field.
    EXPECT_EQ(got, want) << to_compact_text(got) << "\n" << to_compact_text(want);
    // Saturated and clamped values included, the record's text must parse again.
    EXPECT_TRUE(parse_run(to_record_text(got)).has_value()) << "run.json must stay readable";
  }
}

// Appends `chunk` to the file and reads what is new, as one follow does.
struct Follower {
  fs::path file;
  // offset and pending are the state one follow carries between read_new_events calls; they
  // persist across every chunk of a case.
  uint64_t offset = 0;
  std::string pending;
  std::vector<BridgeEvent> write_and_read(const std::string& chunk) {
    // The temporary stream is flushed and closed at the end of this statement, so the chunk is in
    // the file before the read.
    std::ofstream(file, std::ios::binary | std::ios::app) << chunk;
    return read_new_events(file, offset, pending);
  }
};

TEST(FollowEvents, ReadsOnlyCompleteNewLines) {
  tarn_test::TempDir dir;
  const std::string old_line = R"({"kind": "fetch", "done": 1, "total": 9})" "\n";
  struct Case {
    const char* why;
    std::vector<std::string> chunks;
    std::vector<std::vector<uint64_t>> done;  // fetch `done` values after each chunk
  };
  // In the first case the first chunk stops mid-key, so nothing is read; the next read returns
  // both lines it completes. CRLF endings are accepted, and lines that do not parse or are empty
  // are skipped without stopping the rest.
  const Case cases[] = {
      {"a half line waits for its end, then counts once",
       {R"({"kind": "fetch", "do)", "ne\": 2}\n{\"kind\": \"fetch\", \"done\": 3}\n"}, {{}, {2, 3}}},
      {"CRLF lines", {"{\"kind\": \"fetch\", \"done\": 4}\r\n{\"kind\": \"fetch\", \"done\": 5}\r\n"}, {{4, 5}}},
      {"garbage lines are skipped", {"not json\n{\"kind\": \"fetch\", \"done\": 6}\n\xff\xff\n\n"}, {{6}}},
      {"a last line without a line end is never applied", {"{\"kind\": \"fetch\", \"done\": 7}"}, {{}}},
      {"a character split across reads stays whole",
       {"{\"kind\": \"note\", \"text\": \"caf\xC3", "\xA9\"}\n{\"kind\": \"fetch\", \"done\": 8}\n"}, {{}, {8}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case gets its own file, so one case's bytes never reach the next.
    Follower f{dir.path() / ("events" + std::to_string(n++) + ".jsonl"), 0, {}};
    // Lines of an earlier command are before the offset.
    std::ofstream(f.file, std::ios::binary) << old_line;
    // Starting past the old line checks that nothing before the offset is read again.
    f.offset = fs::file_size(f.file);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      std::vector<uint64_t> got;
      for (const auto& e : f.write_and_read(c.chunks[i])) {
        if (e.kind == Kind::Fetch) got.push_back(e.done);
        // The only note in the table is the split-character case; its text must arrive with both
        // bytes of the character joined.
        if (e.kind == Kind::Note) {
          EXPECT_EQ(e.text, "caf\xC3\xA9");
        }
      }
      EXPECT_EQ(got, c.done[i]) << "chunk " << i;
    }
  }
  uint64_t offset = 0;
  std::string pending;
  // A missing file yields no events and leaves the offset unchanged.
  EXPECT_TRUE(read_new_events(dir.path() / "missing.jsonl", offset, pending).empty());
  EXPECT_EQ(offset, 0u);
}

TEST(ExplainFailure, KnownTextsThenTheLastLines) {
  const std::string oom = "The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or "
                          "close what else uses the card.";
  std::string boxed;
  for (int i = 1; i <= 14; ++i) boxed += "line " + std::to_string(i) + "\n";
  // Fourteen plain lines, then a traceback drawn in a box, a blank line padded with spaces, a lone
  // Error line, and a last line ending in spaces and CRLF.
  boxed +=
      "\u256D\u2500\u2500\u2500 Traceback \u2500\u2500\u2500\u256E\n"
      "\u2502 trainer.py:12 in main   \u2502\n"
      "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u256F\n"
      "   \n"
      "Error\n"
      "ValueError: bad value  \r\n";
  std::string long_text(3000, 'x');
  long_text += "\u00e9\u00e9";
  struct Case {
    const char* why;
    std::string log;
    std::string want;
  };
  const Case cases[] = {
      {"the table's order wins over the log's", "No space left on device\nCUDA out of memory\n", oom},
      {"out of memory by its error name", "torch.OutOfMemoryError: x", oom},
      {"gated", "Cannot access gated repo for url",
       "That model is gated on Hugging Face: it needs signing in there, which Tarn does not do. Pick another."},
      {"private", "401 Client Error: Unauthorized",
       "Hugging Face refused that model: it is private or gated. Pick another."},
      {"missing model", "RepositoryNotFoundError: nope", "Hugging Face has no model by that name."},
      {"disk full", "There is not enough space on the disk", "The disk is full."},
      {"case matters", "cuda out of memory", "cuda out of memory"},
      {"a boxed traceback: the last twelve lines without frames or Error", boxed,
       "line 8\nline 9\nline 10\nline 11\nline 12\nline 13\nline 14\nTraceback\ntrainer.py:12 in main\n"
       "ValueError: bad value"},
      {"the last 1,200 characters, not bytes", long_text, std::string(1198, 'x') + "\u00e9\u00e9"},
      {"empty", "", "It stopped without saying why."},
      {"only frames and blanks", "\u2502   \u2502\n \n\u2500\u2500\nError\n", "It stopped without saying why."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(explain_failure(c.log), c.want);
  }
}

TEST(BridgeEnv, SetsTheBridgeVariablesAndRemovesFive) {
  tarn_test::TempDir dir;
  process::Command cmd("python");
  cmd.env_set["PYTHONPATH"] = "/elsewhere";
  cmd.env_set["KEEP"] = "1";
  cmd.env_set["LLAMA_API_KEY"] = "the user's own";
  // bridge_env makes the profile folder, points HOME and USERPROFILE at it, and puts the cache
  // under hf. Variables the caller set stay unless they are on the removal list.
  bridge_env(dir.path(), cmd);
  EXPECT_TRUE(fs::is_directory(dir.path() / "profile"));
  const std::string profile = (dir.path() / "profile").string();
  const std::map<std::string, std::string> want = {
      {"COLUMNS", "160"}, {"HF_HOME", (dir.path() / "hf").string()}, {"HF_HUB_DISABLE_PROGRESS_BARS", "1"},
      {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"}, {"HF_HUB_DISABLE_TELEMETRY", "1"}, {"HOME", profile},
      {"KEEP", "1"}, {"NO_COLOR", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"},
      {"PYTHONUTF8", "1"}, {"TERM", "dumb"}, {"TQDM_DISABLE", "1"}, {"USERPROFILE", profile}};
  // PYTHONPATH and LLAMA_API_KEY were set above yet appear only in env_remove, so removal wins
  // over the caller's own setting.
  EXPECT_EQ(cmd.env_set, want);
  // All five names are removed, in this order, whether the caller set them or not.
  EXPECT_EQ(cmd.env_remove,
            (std::vector<std::string>{"PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "CONDA_PREFIX", "LLAMA_API_KEY"}));
}

}  // namespace
}  // namespace tarn_core::train
