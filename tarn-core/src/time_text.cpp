/*
 * Converts between nanosecond system-clock timestamps and RFC 3339 text, and turns Unix seconds
 * into a civil UTC date and time. format_rfc3339 splits a timestamp into a day and a time of day
 * with chrono calendar types. parse_rfc3339 walks the text with one position that digits and
 * expect advance, then checks the fields and applies the offset. civil_from_unix works out the
 * date with integer arithmetic and refuses years outside kMinYear to kMaxYear. The functions share
 * no state.
 */
#include "tarn_core/time_text.h"

#include <cstdio>

namespace tarn_core::time_text {

namespace {

// Years the program shows as a date (the RFC 3339 range).
constexpr int64_t kMinYear = -9999;
constexpr int64_t kMaxYear = 9999;

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // On failure neither pos nor out changes. Fields are fixed width: a year needs exactly four
  // digits, so "999-01-01" fails.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Timestamp now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

std::string format_rfc3339(Timestamp t) {
  using namespace std::chrono;
  // Flooring toward the past keeps in_day non-negative for times before 1970, so the hours,
  // minutes and seconds printed are never negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto in_day = t - day;
  const auto secs = duration_cast<seconds>(in_day);
  const long long nanos = (in_day - secs).count();
  const hh_mm_ss<seconds> hms{secs};
  char buf[64];
  // The year uses %04d, so a negative year keeps its sign inside the width; -5 prints as "-005".
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // The shortest exact group is chosen. For example, 500000000 ns gives ".500", 1500000 ns gives
    // ".001500", and 1500 ns gives ".000001500".
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", nanos / 1000000);
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", nanos / 1000);
    else std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    out += frac;
  }
  out += "Z";
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, pos, 4, y) || !expect(s, pos, '-') || !digits(s, pos, 2, mo) || !expect(s, pos, '-') ||
      !digits(s, pos, 2, d))
    return std::nullopt;
  // Date and time may be joined by "T", "t" or a blank, and by nothing else.
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, h) || !expect(s, pos, ':') || !digits(s, pos, 2, mi) || !expect(s, pos, ':') ||
      !digits(s, pos, 2, sec))
    return std::nullopt;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are below a nanosecond.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    // A dot needs at least one digit after it, so "12:00:00.Z" fails.
    if (n == 0) return std::nullopt;
    // Short fractions are scaled up to nanoseconds: ".5" reads 5 with n 1, then eight
    // multiplications make 500000000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  // A zone is required, so a time that ends after its seconds or fraction fails.
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // For example, "+05:30" gives 330 minutes, and the return subtracts them, so 10:00+05:30
    // becomes 04:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses impossible dates such as February 30. A second of 60 passes and rolls into the
  // next minute through the addition below.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  return time_point_cast<nanoseconds>(local - minutes{offset_minutes});
}

std::optional<CivilTime> civil_from_unix(int64_t seconds) {
  // Days since 1970 and the time of day, flooring toward the past.
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Howard Hinnant's civil_from_days.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March (mp 0 gives m 3), so January and February belong to the following
  // calendar year, which the next line adds.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // Only the year is checked; the month, day and time come from the arithmetic and are always in
  // range.
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  return CivilTime{y, static_cast<unsigned>(m), static_cast<unsigned>(d),
                   static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
                   static_cast<unsigned>(rem % 60)};
}

}  // namespace tarn_core::time_text
