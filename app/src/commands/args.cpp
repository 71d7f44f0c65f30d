/*
 * Parses a request body once, at construction, into a JSON root plus notes of every repeated key,
 * then serves typed reads by key. Every reader goes through lookup, which turns an unreadable
 * body, a repeat under the asked top-level key, or a missing required key into one error worded by
 * invalid. Parse failures are stored, not thrown, so they surface only when a key is read.
 */
#include "commands/args.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "tarn_core/json_read.h"
#include "tarn_core/json_type.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;
using tarn_core::json_type::invalid_type;

std::string json_reader_text(const std::exception& e) { return tarn_core::json_read::clean_message(e.what()); }

struct Args::Parsed {
  // Stays an empty object when the body is empty or unreadable.
  ordered_json root = ordered_json::object();
  // Why the body could not be read, when it could not.
  std::optional<std::string> unreadable;
  // Every repeated key, in the body's order, with the top-level key it lies under (the repeated key
  // itself at the top).
  struct Repeat {
    std::string top;
    std::string key;
    // Examples: {"a":{"b":1,"b":2}} records top a, key b, inside; {"a":1,"a":2} records top a, key
    // a; {"a":{"c":{"b":1,"b":2}}} records top a, key b, not inside.
    bool inside = false;  // directly inside the top key's object, not at the top or deeper
  };
  std::vector<Repeat> repeated;
};

Args::Args(std::string command, std::string_view body)
    : command_(std::move(command)), parsed_(std::make_unique<Parsed>()) {
  // The JSON parser rejects empty input, so an empty body skips it.
  if (body.empty()) return;
  // A parsed object keeps one value per key, so repeats are caught while reading.
  std::vector<std::set<std::string>> open;
  // top_key is the body's own key whose value is being read; the open stack beside it holds one
  // key set per object being read, so its size is the object depth.
  std::string top_key;
  // `depth` counts the containers around the event: 1 for the body's own keys, 2 for the keys of
  // an object that is one of its values.
  ordered_json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t event, ordered_json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        const std::string key = parsed.get<std::string>();
        // Set before the repeat check, so a repeated top-level key records itself as its own top.
        if (open.size() == 1) top_key = key;
        if (!open.empty() && !open.back().insert(key).second) {
          // inside needs both tests: in {"a":[{"b":1,"b":2}]} the object is the second open one
          // but sits at depth 3 behind the array, so that repeat is not inside.
          parsed_->repeated.push_back({open.size() == 1 ? key : top_key, key, open.size() == 2 && depth == 2});
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    parsed_->root = ordered_json::parse(body.begin(), body.end(), cb);
  } catch (const ordered_json::exception& e) {
    parsed_->unreadable = json_reader_text(e);
    parsed_->root = ordered_json::object();
  }
}

Args::~Args() = default;
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;

Error Args::invalid(std::string_view key, std::string_view detail) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail));
}

bool Args::is_null_or_missing(const ordered_json* v) { return !v || v->is_null(); }

Result<const ordered_json*> Args::lookup(std::string_view key, bool required, bool inner_repeats) const {
  if (parsed_->unreadable) return invalid(key, *parsed_->unreadable);
  for (const auto& r : parsed_->repeated) {
    // Repeats under other top keys don't fail this read. With inner_repeats, those directly inside
    // are left to the record reader, but the key itself repeated or a deeper repeat still fails.
    if (r.top == key && !(inner_repeats && r.inside)) return invalid(key, "duplicate key " + r.key);
  }
  const ordered_json& root = parsed_->root;
  const ordered_json* v = nullptr;
  // A body that is valid JSON but not an object, such as [1], makes every key missing.
  if (root.is_object()) {
    if (auto it = root.find(key); it != root.end()) v = &*it;
  }
  if (!v && required) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  return v;
}

std::vector<std::string> Args::repeated_inside(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& r : parsed_->repeated) {
    if (r.top == key && r.inside) out.push_back(r.key);
  }
  return out;
}

Result<std::string> Args::string(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, false));
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

Result<int64_t> Args::integer(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  // Non-negative integers are parsed as unsigned, so 9223372036854775808 (2^63) lands here and is
  // rejected instead of wrapping negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return invalid(key, "invalid value: integer " + v->dump() + ", expected a 64-bit integer");
    }
    return static_cast<int64_t>(u);
  }
  // A float such as 2.0 is not number_integer, so it fails here.
  if (!v->is_number_integer()) return invalid(key, invalid_type(*v, "an integer"));
  return v->get<int64_t>();
}

Result<double> Args::number(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_number()) return invalid(key, invalid_type(*v, "a number"));
  return v->get<double>();
}

Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_array()) return invalid(key, invalid_type(*v, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    // The first non-string item fails the whole read; no partial list is answered.
    if (!item.is_string()) return invalid(key, invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<ordered_json> Args::value(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  return *v;
}

}  // namespace tarn_lib::commands
