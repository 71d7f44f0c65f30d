#include "build_info.h"

#include <charconv>
#include <cstdio>

#include <nlohmann/json.hpp>

#ifndef TARN_BUILD_VERSION
#define TARN_BUILD_VERSION ""
#endif
#ifndef TARN_BUILD_COMMIT
#define TARN_BUILD_COMMIT ""
#endif
#ifndef TARN_BUILD_TIME
#define TARN_BUILD_TIME ""
#endif

namespace tarn_core::build_info {

namespace {

std::string_view trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<int64_t> parse_i64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Years the program shows as a date (the RFC 3339 range).
constexpr int64_t kMinYear = -9999;
constexpr int64_t kMaxYear = 9999;

}  // namespace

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
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  return CivilTime{y, static_cast<unsigned>(m), static_cast<unsigned>(d),
                   static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
                   static_cast<unsigned>(rem % 60)};
}

BuildInfo BuildInfo::make(std::string_view version, std::string_view commit, std::string_view time) {
  BuildInfo b;
  b.version = std::string(trim(version));
  if (b.version.empty()) b.version = "0.0.0";
  const auto c = trim(commit);
  b.commit = (c.empty() || commit == "unknown") ? "local" : std::string(c);
  if (auto t = parse_i64(trim(time)); t && civil_from_unix(*t)) b.time = t;
  return b;
}

const BuildInfo& BuildInfo::current() {
  static const BuildInfo info = make(TARN_BUILD_VERSION, TARN_BUILD_COMMIT, TARN_BUILD_TIME);
  return info;
}

std::string BuildInfo::label() const {
  std::string out = version + " (" + commit;
  if (time) {
    const auto c = *civil_from_unix(*time);
    char buf[32];
    std::snprintf(buf, sizeof buf, ", %04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                  c.day);
    out += buf;
  }
  out += ")";
  return out;
}

std::optional<std::string> BuildInfo::time_rfc3339() const {
  if (!time) return std::nullopt;
  const auto c = *civil_from_unix(*time);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return std::string(buf);
}

nlohmann::ordered_json to_json(const BuildInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  j["commit"] = info.commit;
  if (auto t = info.time_rfc3339()) {
    j["time"] = *t;
  } else {
    j["time"] = nullptr;
  }
  return j;
}

}  // namespace tarn_core::build_info
