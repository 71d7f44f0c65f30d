/*
 * Tests RFC 3339 timestamps. Formatting writes the fewest fraction digits that keep the value, in
 * groups of three, and parsing reads that text back. The parser also takes other offsets, a
 * lower-case t or z, or a space as separator, and refuses incomplete or impossible text.
 * civil_from_unix turns Unix seconds into calendar fields for years -9999 through 9999 and refuses
 * seconds outside them.
 */
#include "tarn_core/time_text.h"

#include <gtest/gtest.h>

namespace tarn_core::time_text {
namespace {

using namespace std::chrono;

// Builds the expected UTC time, exact to the nanosecond, from calendar fields.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                                      nanoseconds{ns});
}

TEST(TimeText, WritesTheFewestFractionDigits) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "2026-03-04T05:06:07Z"},
      {123000000, "2026-03-04T05:06:07.123Z"},
      {123400000, "2026-03-04T05:06:07.123400Z"},
      {1000, "2026-03-04T05:06:07.000001Z"},
      {123456789, "2026-03-04T05:06:07.123456789Z"},
      {1, "2026-03-04T05:06:07.000000001Z"},
  };
  // Each case is checked in both directions, so formatting and parsing must agree at every
  // fraction length.
  for (const auto& [ns, text] : cases) {
    EXPECT_EQ(format_rfc3339(at(2026, 3, 4, 5, 6, 7, ns)), text);
    EXPECT_EQ(parse_rfc3339(text), at(2026, 3, 4, 5, 6, 7, ns)) << text;
  }
}

TEST(TimeText, ReadsOffsetsAndRefusesOtherText) {
  const auto t = at(2026, 3, 4, 5, 6, 7, 0);
  // The offset is subtracted: 07:36:07 at +02:30 is 05:06:07 UTC, and 23:06:07 at -06:00 is
  // 05:06:07 UTC on the following day.
  EXPECT_EQ(parse_rfc3339("2026-03-04T07:36:07+02:30"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-03t23:06:07-06:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-04 05:06:07z"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-04T05:06:07.5+00:00"), at(2026, 3, 4, 5, 6, 7, 500000000));
  // Digits beyond nanoseconds are dropped: .1234567891 reads as 123456789 ns.
  EXPECT_EQ(parse_rfc3339("2026-03-04T05:06:07.1234567891Z"), at(2026, 3, 4, 5, 6, 7, 123456789));
  // Each of these must be refused: no time or no zone, a day past the month's end, month 13, hour
  // 24, a dot with no digits, an offset without its colon, trailing space, or an unknown
  // separator.
  for (const char* bad : {"yesterday", "", "2026-03-04", "2026-03-04T05:06:07", "2026-02-30T05:06:07Z",
                          "2026-13-01T00:00:00Z", "2026-03-04T24:00:00Z", "2026-03-04T05:06:07.Z",
                          "2026-03-04T05:06:07+0200", "2026-03-04T05:06:07Z ", "2026-03-04X05:06:07Z"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
}

TEST(TimeText, CivilTimeOfUnixSeconds) {
  struct Case {
    int64_t seconds;
    std::optional<CivilTime> expected;
  };
  const Case cases[] = {
      {0, CivilTime{1970, 1, 1, 0, 0, 0}},
      {-1, CivilTime{1969, 12, 31, 23, 59, 59}},
      {1793213724, CivilTime{2026, 10, 28, 18, 55, 24}},
      {951782400, CivilTime{2000, 2, 29, 0, 0, 0}},
      {253402300799, CivilTime{9999, 12, 31, 23, 59, 59}},
      {253402300800, std::nullopt},
      {-377705116800, CivilTime{-9999, 1, 1, 0, 0, 0}},
      {-377705116801, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto got = civil_from_unix(c.seconds);
    // ASSERT ends the case when presence differs, so the comparison below never reads an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(std::tie(got->year, got->month, got->day, got->hour, got->minute, got->second),
              std::tie(c.expected->year, c.expected->month, c.expected->day, c.expected->hour, c.expected->minute,
                       c.expected->second));
  }
}

}  // namespace
}  // namespace tarn_core::time_text
