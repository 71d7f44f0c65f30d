/*
 * Turns the build's compile-time texts into a BuildInfo and formats it as a label, an RFC 3339
 * time or JSON. Each macro defaults to an empty text, so make's fallbacks apply when the build
 * supplies none.
 */
#include "tarn_core/build_info.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tarn_core/text.h"
#include "tarn_core/time_text.h"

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

BuildInfo BuildInfo::make(std::string_view version, std::string_view commit, std::string_view time) {
  BuildInfo b;
  b.version = std::string(text::trim_ascii(version));
  if (b.version.empty()) b.version = "0.0.0";
  const auto c = text::trim_ascii(commit);
  // An empty commit, or exactly "unknown", becomes "local".
  b.commit = (c.empty() || commit == "unknown") ? "local" : std::string(c);
  // The time is kept only if it parses as a decimal (a leading plus is allowed) and
  // civil_from_unix accepts it. That is why label and time_rfc3339 dereference the conversion
  // unchecked. For example, " 0 " keeps time 0.
  if (auto t = text::parse_decimal<int64_t>(text::trim_ascii(time), text::Plus::Allowed); t && time_text::civil_from_unix(*t)) b.time = t;
  return b;
}

const BuildInfo& BuildInfo::current() {
  // Built once, on the first call.
  static const BuildInfo info = make(TARN_BUILD_VERSION, TARN_BUILD_COMMIT, TARN_BUILD_TIME);
  return info;
}

std::string BuildInfo::label() const {
  std::string out = version + " (" + commit;
  if (time) {
    const auto c = *time_text::civil_from_unix(*time);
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
  const auto c = *time_text::civil_from_unix(*time);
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
    // An absent time is written as an explicit null, so the key is always present.
    j["time"] = nullptr;
  }
  return j;
}

}  // namespace tarn_core::build_info
