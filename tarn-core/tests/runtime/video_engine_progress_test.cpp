/*
 * Checks how the sd engine's console output becomes progress reports and log lines. OutputLines
 * takes raw byte chunks split anywhere, cuts them into lines and hands every line to a
 * ProgressParser. It writes only the lines worth keeping to a sink, so a bar redrawn with carriage
 * returns reaches the sink once. ProgressParser reports (stage, done, total) through an optional
 * callback, starting from Loading, moving stages only forward on completion lines and folding
 * several sampling passes into one count. Recorder and Collected hold the callback targets, so
 * they must outlive the parser and reader they feed.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "tarn_core/runtime/video_engine.h"
#include "tarn_core/runtime/video_engine_output.h"

namespace tarn_core::runtime {
namespace {

using Report = std::tuple<Stage, std::uint32_t, std::uint32_t>;

// The callback captures this, so a Recorder must stay in place while its parser can still call it.
struct Recorder {
  std::vector<Report> reports;
  VideoProgress callback() {
    return [this](Stage s, std::uint32_t d, std::uint32_t t) { reports.emplace_back(s, d, t); };
  }
};

// Draws a sampling bar: 20 * done / total '=' signs, a '>' tip while unfinished, padded to 21
// cells. For 3 of 8 that is 7 signs, then '>', then 13 blanks, then " 3/8 - 1.02s/it".
std::string bar(std::uint32_t done, std::uint32_t total) {
  std::string body(20 * done / total, '=');
  if (done < total) body += ">";
  body.resize(21, ' ');
  return "  |" + body + "| " + std::to_string(done) + "/" + std::to_string(total) + " - 1.02s/it";
}

// With 18 expected steps, a pass of 8 then a pass of 10 report 1 to 18 of 18, because the second
// pass starts from the 8 already done. After sampling completes, a bar keeps its own numbers in
// Decoding. Completion lines for a stage already passed report nothing.
TEST(ProgressParserTest, TwoPassesReadAsOne) {
  Recorder rec;
  ProgressParser p(rec.callback());
  p.set_expected(18);
  // Coloured like the real output, yet it still counts as the loading completion that starts
  // sampling.
  p.feed("\x1b[32m[INFO ]\x1b[0m stable-diffusion.cpp:1 - get_learned_condition completed, taking 31 ms");
  for (std::uint32_t d = 1; d <= 8; ++d) p.feed(bar(d, 8));
  for (std::uint32_t d = 1; d <= 10; ++d) p.feed(bar(d, 10));
  p.feed("sampling completed, taking 10.5s");
  p.feed(bar(3, 7));  // a bar after sampling keeps its own numbers
  p.feed("decode_first_stage completed, taking 0.8s");
  p.feed("generate_video completed");
  p.feed("get_learned_condition completed");  // never backwards

  // Each stage change is reported once as 0 of 0 before any bar of that stage.
  std::vector<Report> expected = {{Stage::Loading, 0, 0}, {Stage::Sampling, 0, 0}};
  for (std::uint32_t d = 1; d <= 18; ++d) expected.emplace_back(Stage::Sampling, d, 18);
  expected.emplace_back(Stage::Decoding, 0, 0);
  expected.emplace_back(Stage::Decoding, 3, 7);
  expected.emplace_back(Stage::Saving, 0, 0);
  EXPECT_EQ(rec.reports, expected);
  EXPECT_EQ(p.stage(), Stage::Saving);
}

// A '#' bar reports while loading but not once sampling has begun, and a '=' bar during loading
// first moves to Sampling. Without set_expected, a finished bar followed by a new one adds the
// finished total as a base: 4 of 4 then 1 of 4 reads 5 of 8, while an unfinished 2 of 4 adds
// nothing. "latent images completed" while already decoding reports nothing. A count too large for
// 32 bits reads as 0.
TEST(ProgressParserTest, LinesAndTheirReports) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<Report> expected;  // after the initial (LOADING, 0, 0)
  };
  const std::vector<Case> cases = {
      {"a loading bar only reports while loading",
       {"  |#####     | 5/10 - 100it/s", "get_learned_condition completed", "  |##########| 10/10"},
       {{Stage::Loading, 5, 10}, {Stage::Sampling, 0, 0}}},
      {"a sampling bar moves loading on",
       {bar(1, 4)},
       {{Stage::Sampling, 0, 0}, {Stage::Sampling, 1, 4}}},
      {"without an expected count the bar's own totals",
       {bar(4, 4), bar(1, 4)},
       {{Stage::Sampling, 0, 0}, {Stage::Sampling, 4, 4}, {Stage::Sampling, 5, 8}}},
      {"an unfinished bar followed by a smaller one adds no base",
       {bar(2, 4), bar(1, 4)},
       {{Stage::Sampling, 0, 0}, {Stage::Sampling, 2, 4}, {Stage::Sampling, 1, 4}}},
      {"latent completion goes to decoding, then saving",
       {"generating latent video completed", "latent images completed", "decode_first_stage completed"},
       {{Stage::Decoding, 0, 0}, {Stage::Saving, 0, 0}}},
      {"saving straight from loading", {"generate_video completed"}, {{Stage::Saving, 0, 0}}},
      {"escapes are removed before matching",
       {"\x1b[32mget_learned\x1b[0m_condition completed", "|\x1b[1m==>\x1b[0m| 2/5"},
       {{Stage::Sampling, 0, 0}, {Stage::Sampling, 2, 5}}},
      {"numbers that do not fit read as 0", {"|==| 99999999999/3"}, {{Stage::Sampling, 0, 0}, {Stage::Sampling, 0, 3}}},
      {"other lines change nothing", {"hello", "[INFO ]", "| not a bar |"}, {}},
  };
  // Every case gets a fresh parser, so none starts from another case's stage or base.
  for (const auto& c : cases) {
    Recorder rec;
    ProgressParser p(rec.callback());
    for (const auto& l : c.lines) p.feed(l);
    // The opening Loading report is the same for every case, including the one whose lines match
    // nothing.
    std::vector<Report> expected = {{Stage::Loading, 0, 0}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(rec.reports, expected) << c.name;
  }
}

// A null callback is accepted: only the reporting is skipped, and the stage still follows the
// lines.
TEST(ProgressParserTest, WithoutCallbackTheStateStillMoves) {
  ProgressParser p(nullptr);
  p.feed("get_learned_condition completed");
  EXPECT_EQ(p.stage(), Stage::Sampling);
}

// Members are built in declaration order, so rec and written exist before the parser and reader
// that call into them and are destroyed after them. The reader holds a reference to *parser, which
// the unique_ptr keeps at a fixed address.
struct Collected {
  Recorder rec;
  std::vector<std::string> written;
  std::unique_ptr<ProgressParser> parser;
  std::unique_ptr<OutputLines> lines;
  Collected() {
    parser = std::make_unique<ProgressParser>(rec.callback());
    lines = std::make_unique<OutputLines>(*parser, [this](std::string_view l) { written.emplace_back(l); });
  }
};

// Twenty redraws of one bar joined by carriage returns. The sink gets only the last state, yet the
// parser sees every redraw, which gives 20 sampling reports with done above 0.
TEST(OutputLinesTest, ABarRedrawnTwentyTimesReachesTheLogOnce) {
  Collected c;
  std::string out = "start\n";
  for (std::uint32_t d = 1; d <= 20; ++d) out += "\r" + bar(d, 20);
  out += "\nafter\n";
  // Fed in awkward chunks, as a pipe delivers them.
  for (size_t i = 0; i < out.size(); i += 7) c.lines->push(std::string_view(out).substr(i, 7));
  c.lines->finish();
  EXPECT_EQ(c.written, (std::vector<std::string>{"start", bar(20, 20), "after"}));
  size_t sampling = 0;
  // The comparison's true is added as 1.
  for (auto& [s, d, t] : c.rec.reports) sampling += s == Stage::Sampling && d > 0;
  EXPECT_EQ(sampling, 20u);
}

// A carriage return only replaces a pending bar; a line feed writes it. Empty lines and bare level
// tags such as [INFO ], [WARN] and [?], even padded or coloured, are not written, while [ INFO]
// and [Info] are written as text. A tag keeps a pending bar and a plain line drops it. At finish a
// pending bar is dropped, while an unended plain line is written. Bytes that are not UTF-8 become
// the replacement character.
TEST(OutputLinesTest, LineRules) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> written;
  };
  const std::vector<Case> cases = {
      {"CR after each state, then LF", "|=> | 1/2\r|==| 2/2\r\n", {"|==| 2/2"}},
      {"CR LF line ends", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines are not written", "a\n\n\r\nb\n", {"a", "b"}},
      {"a plain line discards the pending bar", "|=> | 1/2\rerror\n", {"error"}},
      {"a level tag keeps the pending bar", "|=> | 1/2\r[INFO ]\r\n", {"|=> | 1/2"}},
      {"level tags with blanks", "  [INFO ]  \n[WARN]\n[?]\n[ INFO]\n[Info]\n", {"[ INFO]", "[Info]"}},
      {"coloured tags are tags", "\x1b[32m[INFO ]\x1b[0m\nx\n", {"x"}},
      {"the last line without an end", "a\nb", {"a", "b"}},
      {"a last bare tag is dropped", "a\n[ERROR]", {"a"}},
      {"a pending bar at the end is discarded", "a\n|==| 2/2\r", {"a"}},
      {"invalid UTF-8", "a\xff" "b\n", {"a\xef\xbf\xbd" "b"}},
  };
  for (const auto& c : cases) {
    Collected col;
    col.lines->push(c.bytes);
    col.lines->finish();
    EXPECT_EQ(col.written, c.written) << c.name;
  }
}

// 64 chunks of 4096 bytes form one 262144-byte line with no end. The reader must cut it, and
// exactly four pieces of kMaxLineBytes each come out.
TEST(OutputLinesTest, AnEndlessLineIsCut) {
  Collected c;
  std::string chunk(4096, 'x');
  for (int i = 0; i < 64; ++i) c.lines->push(chunk);
  c.lines->finish();
  ASSERT_EQ(c.written.size(), 4u);
  for (auto& w : c.written) EXPECT_EQ(w.size(), OutputLines::kMaxLineBytes);
}

// Only real escape sequences are removed: "[1m" without the ESC byte stays as text.
TEST(StripAnsiTest, RemovesEscapes) {
  EXPECT_EQ(strip_ansi("\x1b[1;32mgreen\x1b[0m \x1b[Kx"), "green x");
  EXPECT_EQ(strip_ansi("plain [1m"), "plain [1m");
}

// The default limit is 7200 s, which the message gives as 120 minutes, and the two-path SdEngine
// constructor uses that default.
TEST(TimedOutMessageTest, InMinutes) {
  EXPECT_EQ(timed_out_message(SdEngine::kDefaultTimeLimit), "Video generation timed out after 120 minutes.");
  EXPECT_EQ(SdEngine("/p", "/l").time_limit(), std::chrono::seconds(7200));
}

}  // namespace
}  // namespace tarn_core::runtime
