/*
 * Checks how log text is read back: tail_lines turns raw bytes into text, normalising CRLF line
 * ends, replacing invalid UTF-8 and dropping the final newline, and log_tail applies it to a file,
 * keeping at most the last lines of the last 65,536 bytes.
 */
#include "tarn_core/train/log_tail.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_support.h"

namespace tarn_core::train {
namespace {

// A CR alone is not a line end, and runs of empty lines survive as they are.
TEST(LogTail, LinesAndEdges) {
  struct Case {
    const char* why;
    std::string bytes;
    std::string tail;
  };
  const Case cases[] = {
      {"CRLF lines", "a\r\nb\r\n", "a\nb"},
      {"a bare CR stays", "a\rb\n", "a\rb"},
      {"empty lines count", "a\n\n\nb", "a\n\n\nb"},
      {"invalid bytes replaced", "ok \xFF\xFE end\n", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(tail_lines(c.bytes), c.tail);
  }
}

TEST(LogTail, KeepsTheLastLinesOfTheLastBytes) {
  tarn_test::TempDir dir;
  std::string three_hundred;
  for (int i = 1; i <= 300; ++i) three_hundred += fmt::format("line {}\n", i);
  tarn_test::write_file(dir / "short.log", three_hundred);
  const std::string tail = log_tail(dir / "short.log");
  EXPECT_EQ(tail.substr(0, 9), "line 101\n");
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 300");

  // 10 MB of long lines: only the tail is read, and a character cut at the edge is replaced.
  std::string big(10'000'000 - 65536 + 1, 'x');
  // The x run is 9,934,465 bytes and the file is 10,000,002, so the last 65,536 bytes start at the
  // second byte of "é"; that lone continuation byte becomes U+FFFD.
  big += "\xC3\xA9";  // "é" straddles the 65,536-byte edge: its first byte falls outside
  big += std::string(65536 - 1 - 6, 'y');
  big += "\nlast\n";
  ASSERT_EQ(big.size(), 10'000'000u + 2);
  tarn_test::write_file(dir / "big.log", big);
  const std::string big_tail = log_tail(dir / "big.log");
  EXPECT_EQ(big_tail.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(big_tail.substr(big_tail.size() - 5), "\nlast");
  // Three bytes of U+FFFD, 65,529 y's and "\nlast"; only two lines, so the line limit does not cut
  // here.
  EXPECT_EQ(big_tail.size(), 3 + (65536 - 1 - 6) + 5);

  // A missing file and a folder both read as empty text, not as an error.
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
  EXPECT_EQ(log_tail(dir.path()), "");
}

}  // namespace
}  // namespace tarn_core::train
