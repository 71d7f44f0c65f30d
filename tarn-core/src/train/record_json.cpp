/*
 * Reads training record text strictly and pulls typed fields out of it. parse_object runs the JSON
 * parser with a callback that keeps one set of seen keys per open object and a depth count across
 * objects and arrays. A repeated key or nesting past 32 levels throws a private type, and both
 * that and the library's own parse errors give none. The field readers share one rule: an absent
 * key gives !required, a wrong type gives false, and anything else stores the value. pretty and
 * compact write records back.
 */
#include "tarn_core/train/record_json.h"

#include <set>
#include <vector>

#include "tarn_core/json_read.h"

namespace tarn_core::train::record_json {

using json_read::member;

namespace {

// No record nests deeper than a few levels; a hostile one must not cost a deep tree.
constexpr int kMaxDepth = 32;

// Thrown only by the parse callback, so catching it cannot swallow other exceptions.
struct Unreadable {};

}  // namespace

std::optional<json> parse_object(std::string_view text) {
  // A stack of key sets, innermost object at the back, so the same key in sibling or nested
  // objects is allowed.
  std::vector<std::set<std::string>> seen;
  int depth = 0;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        [[fallthrough]];
      case json::parse_event_t::array_start:
        // Objects and arrays share one count: opening the 33rd nested level throws.
        if (++depth > kMaxDepth) throw Unreadable{};
        break;
      case json::parse_event_t::object_end:
        seen.pop_back();
        [[fallthrough]];
      case json::parse_event_t::array_end:
        --depth;
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) throw Unreadable{};
        break;
      default:
        break;
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };
  try {
    json doc = json::parse(text.begin(), text.end(), watch);
    // A top-level array or scalar parses but is refused.
    if (!doc.is_object()) return std::nullopt;
    return doc;
  } catch (const Unreadable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

bool read_text(const json& obj, const char* key, std::string& out, bool required) {
  const json* v = member(obj, key);
  if (!v) return !required;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  const json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool read_unsigned(const json& obj, const char* key, uint64_t& out, bool required, uint64_t max) {
  const json* v = member(obj, key);
  if (!v) return !required;
  // A negative literal parses as a signed integer, a fraction or a too-large one as a float.
  if (!v->is_number_unsigned()) return false;
  const uint64_t n = v->get<uint64_t>();
  if (n > max) return false;
  out = n;
  return true;
}

bool read_u32(const json& obj, const char* key, uint32_t& out, bool required) {
  // n starts as out, so when an optional key is absent the store below writes the same value back.
  uint64_t n = out;
  if (!read_unsigned(obj, key, n, required, UINT32_MAX)) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

bool read_float(const json& obj, const char* key, double& out, bool required) {
  const json* v = member(obj, key);
  if (!v) return !required;
  if (!v->is_number()) return false;
  // Integer literals are accepted too: 3 reads as 3.0.
  out = v->get<double>();
  return true;
}

bool read_bool(const json& obj, const char* key, bool& out, bool required) {
  const json* v = member(obj, key);
  if (!v) return !required;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

// Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII text is written as it
// is.
std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace tarn_core::train::record_json
