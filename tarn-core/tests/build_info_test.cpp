/*
 * Checks that BuildInfo::make trims its three inputs and turns them into a label, and that the
 * current build's info and its JSON form match the values fixed for this build.
 */
#include "tarn_core/build_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarn_core::build_info {
namespace {

TEST(BuildInfo, LabelsTable) {
  struct Case {
    const char *version, *commit, *time, *label;
  };
  // A blank version becomes 0.0.0, and a blank commit or "unknown" gives "local" with no date. A
  // signed whole number of seconds is read as time since the epoch, so "+0" and "-86400" both give
  // dates. A time with two signs, or one too large for the date, leaves only the commit.
  const Case cases[] = {
      {"0.5.52", "8d3d99c", "1793213724", "0.5.52 (8d3d99c, 2026-10-28)"},
      {"  0.5.52 ", " 8d3d99c ", " 1793213724 ", "0.5.52 (8d3d99c, 2026-10-28)"},
      {"   ", "unknown", "", "0.0.0 (local)"},
      {"1.0", "", "abc", "1.0 (local)"},
      {"1.0", "   ", "12.5", "1.0 (local)"},
      {"1.0", "c", "+0", "1.0 (c, 1970-01-01)"},
      {"1.0", "c", "-86400", "1.0 (c, 1969-12-31)"},
      {"1.0", "c", "++5", "1.0 (c)"},
      {"1.0", "c", "99999999999999999999", "1.0 (c)"},
      {"1.0", "c", "9223372036854775807", "1.0 (c)"},
      {"1.0", " unknown", "", "1.0 (unknown)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildInfo::make(c.version, c.commit, c.time).label(), c.label)
        << c.version << "|" << c.commit << "|" << c.time;
  }
}

TEST(BuildInfo, CurrentAndJson) {
  const auto& b = BuildInfo::current();
  EXPECT_EQ(b.label(), "0.5.52 (8d3d99c, 2026-10-28)");
  EXPECT_EQ(to_json(b).dump(),
            R"({"version":"0.5.52","commit":"8d3d99c","time":"2026-10-28T18:55:24Z"})");
  // An empty time is written as JSON null, not as a string.
  EXPECT_EQ(to_json(BuildInfo::make("1", "c", "")).dump(),
            R"({"version":"1","commit":"c","time":null})");
}

}  // namespace
}  // namespace tarn_core::build_info
