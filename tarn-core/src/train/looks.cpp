#include "train/looks.h"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fsutil.h"

namespace tarn_core::train::looks {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::optional<Look> parse_look(std::string_view text) {
  // The plain parser lets a repeated key overwrite the first; a record holding one is unreadable.
  bool repeated = false;
  std::vector<std::set<std::string>> seen;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: seen.pop_back(); break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) repeated = true;
        break;
      default: break;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (repeated || !doc.is_object()) return std::nullopt;

  auto text_field = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Look look;
  auto slug = text_field("slug");
  auto name = text_field("name");
  auto base = text_field("base");
  auto created = text_field("createdAt");
  if (!slug || !name || !base || !created) return std::nullopt;
  auto strength = doc.find("strength");
  if (strength == doc.end() || !strength->is_number()) return std::nullopt;
  look.slug = std::move(*slug);
  look.name = std::move(*name);
  look.base = std::move(*base);
  look.created_at = std::move(*created);
  look.strength = strength->get<double>();
  if (auto run = doc.find("run"); run != doc.end()) {
    if (run->is_string()) {
      look.run = run->get<std::string>();
    } else if (!run->is_null()) {
      return std::nullopt;
    }
  }
  return look;
}

std::optional<Look> Look::load(const fs::path& record) {
  auto text = fsutil::read_file(record);
  if (!text) return std::nullopt;
  auto look = parse_look(*text);
  if (!look) return std::nullopt;
  fs::path weights = record;
  weights.replace_extension("safetensors");
  std::error_code ec;
  const auto st = fs::symlink_status(weights, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  return look;
}

}  // namespace tarn_core::train::looks
