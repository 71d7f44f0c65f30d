// The release manifest read strictly into a Release, and the order of version numbers.
#include "tarn_core/update/source_manifest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/json_read.h"
#include "tarn_core/text.h"

using nlohmann::ordered_json;

namespace tarn_core::update::source {

namespace {

using text::trim;

// A member as text: texts unchanged, booleans and numbers as written, anything else empty.
std::string text_member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Example: "version": 1.5 reads as "1.5" through dump, so a version written as a number still
  // works.
  if (it->is_number()) return it->dump();
  // Null, arrays and objects read as empty, which parse_release refuses for each required member.
  return {};
}

// The size as the manifest gives it: a number (saturated to the signed range, fractions cut) or a
// decimal text; 0 when it is neither.
int64_t size_member(const ordered_json& j) {
  auto it = j.find("size");
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) {
    // Unsigned values above the int64 maximum are clamped to it instead of wrapping negative.
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    // Example: 1234.9 gives 1234, and values at or beyond the int64 range are clamped to its ends.
    const double v = std::trunc(it->get<double>());
    if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  if (it->is_string()) {
    // Text such as " +4096 " parses after trimming; text that does not parse gives 0, which
    // parse_release refuses.
    return text::parse_decimal<int64_t>(trim(it->get_ref<const std::string&>()), text::Plus::Allowed).value_or(0);
  }
  return 0;
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<uint64_t> version_parts(std::string_view text) {
  std::string_view t = trim(text);
  // The version ends at the first space, tab, plus or minus, so "1.4.2-beta+abc" compares as
  // 1.4.2; a text that starts with one of these gives no parts at all.
  const size_t cut = t.find_first_of(" \t+-");
  if (cut == 0) return {};
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  std::vector<uint64_t> parts;
  size_t at = 0;
  for (;;) {
    const size_t dot = t.find('.', at);
    const std::string_view piece = trim(t.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    // A piece that is not a decimal counts as 0: "1.x.3" gives 1, 0, 3.
    parts.push_back(text::parse_decimal<uint64_t>(piece, text::Plus::Allowed).value_or(0));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

}  // namespace

std::string Release::title() const { return commit.empty() ? version : fmt::format("{} ({})", version, commit); }

bool Release::is_newer_than(const build_info::BuildInfo& build, std::string_view channel) const {
  const auto order = compare_versions(version, build.version);
  // A different version number decides alone; commit and publish time matter only when the
  // versions are equal.
  if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
  // Only the dev channel moves to a later build of the same version.
  if (!text::equal_ignoring_ascii_case(channel, "dev")) return false;
  // A release with no commit, or with this build's commit, counts as this same build.
  if (commit.empty() || text::equal_ignoring_ascii_case(commit, build.commit)) return false;
  // Without both times there is no telling which build is later, so nothing is offered.
  if (!published || !build.time) return false;
  return *published > std::chrono::sys_seconds(std::chrono::seconds(*build.time));
}

ordered_json Release::serialize() const {
  ordered_json out = ordered_json::object();
  out["channel"] = channel;
  out["version"] = version;
  out["file"] = file;
  out["url"] = url;
  out["sha256"] = sha256;
  out["size"] = size;
  out["commit"] = commit;
  out["notes"] = notes;
  // A missing publish time is written as null rather than left out, so every serialized release
  // has the same members.
  out["published"] = published ? ordered_json(time_text::format_rfc3339(*published)) : ordered_json(nullptr);
  out["title"] = title();
  return out;
}

void to_json(ordered_json& out, const Release& release) { out = release.serialize(); }

std::optional<Release> parse_release(std::string_view manifest) {
  auto parsed = json_read::parse(manifest);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const ordered_json& j = *parsed;
  Release r;
  r.channel = text_member(j, "channel");
  r.version = text_member(j, "version");
  r.file = text_member(j, "file");
  r.url = text_member(j, "url");
  r.sha256 = text::ascii_lower(text_member(j, "sha256"));
  const int64_t size = size_member(j);
  r.commit = text_member(j, "commit");
  r.notes = text_member(j, "notes");
  // size <= 0 covers a missing, unparsable or non-positive size; the digest must be 64 characters
  // long, counted as code points.
  if (r.channel.empty() || r.version.empty() || r.file.empty() || r.url.empty() || size <= 0 ||
      code_points(r.sha256) != 64)
    return std::nullopt;
  r.size = static_cast<uint64_t>(size);
  if (const std::string published = text_member(j, "published"); !published.empty()) {
    r.published = time_text::parse_rfc3339(published);
    // A publish time that is present but does not parse as RFC 3339 rejects the whole manifest.
    if (!r.published) return std::nullopt;
  }
  return r;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a), pb = version_parts(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // Missing parts count as 0 and parts compare as numbers, so 1.2 equals 1.2.0 and 1.10 is above
    // 1.9.
    const uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

}  // namespace tarn_core::update::source
