// Times as text: RFC 3339 in UTC, and the civil date of Unix seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn_core::time_text {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock's time now, in nanoseconds.
Timestamp now();

// UTC, "T" between date and time, "Z" at the end; the seconds carry 3, 6 or 9 fraction digits,
// the fewest that hold the time exactly, and none for a whole second.
std::string format_rfc3339(Timestamp t);
// Date, "T"/"t"/blank, time with an optional fraction, then "Z" or a numeric offset; turned to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// Civil date and time of Unix seconds (UTC); none outside the years -9999 to 9999.
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};
std::optional<CivilTime> civil_from_unix(int64_t seconds);

}  // namespace tarn_core::time_text
