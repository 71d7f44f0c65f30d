/*
 * Turns the catalogue's JSON text into Catalog, CatalogModel and Artifact values without rejecting
 * any value of the wrong type. Catalog::parse parses the text and hands each element of "models"
 * to read_model. read_model reads each field through text_or, text_list, text_map, params_b and
 * read_artifact, and each of these falls back to a default when the member is missing or unusable.
 * value_as_text and value_as_whole_number are the shared conversions underneath. n_ctx later reads
 * a number back out of the text-valued defaults map through parse_unsigned.
 */
#include "tarn_core/runtime/catalog.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_core/json_read.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

using json = nlohmann::ordered_json;

namespace {

// n_ctx returns this when "nCtx" is absent, does not parse, or exceeds the uint32_t range.
constexpr uint32_t kDefaultContext = 8192;

using json_read::member;

// The fallback applies only to a missing or null member. An array or object gives the empty text
// from value_as_text, so "id": [] yields "".
std::string text_or(const json& obj, const char* key, std::string fallback) {
  auto v = value_as_text(member(obj, key));
  return v ? std::move(*v) : std::move(fallback);
}

// JSON numbers pass through unchanged. Strings are trimmed and must parse whole as a finite
// decimal, so " +7.5 " gives 7.5, while "7B", "inf" and "+-3" give 0.0, as does any other type.
double params_b(const json* v) {
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    auto s = text::trim_ascii(v->get_ref<const std::string&>());
    // from_chars takes no leading "+", which a written-out decimal may carry.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double out = 0.0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The end check rejects trailing text: for "7B", from_chars stops at 'B', p falls short of the
    // end, and the result is 0.0.
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty() && std::isfinite(out)) return out;
  }
  return 0.0;
}

// Texts of an array; a null element becomes the empty text.
std::vector<std::string> text_list(const json* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  // Numbers and booleans become their printed text here too, so [3, true] gives {"3", "true"}. A
  // non-array gives an empty list.
  for (const auto& e : *v) out.push_back(value_as_text(&e).value_or(""));
  return out;
}

std::map<std::string, std::string> text_map(const json* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  // Values go through value_as_text, so "nCtx": 4096 is stored as "4096" and n_ctx parses it back.
  // Null, arrays and objects all store "".
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = value_as_text(&it.value()).value_or("");
  return out;
}

Artifact read_artifact(const json& a) {
  Artifact out;
  out.file = text_or(a, "file", "");
  out.url = text_or(a, "url", "");
  out.sha256 = value_as_text(member(a, "sha256"));
  // Only a positive whole number is kept; zero, negatives and unparsable values leave bytes at 0.
  if (auto n = value_as_whole_number(member(a, "bytes")); n && *n > 0) out.bytes = static_cast<uint64_t>(*n);
  out.format = text_or(a, "format", "gguf");
  const json* opt = member(a, "optional");
  // Only a JSON true counts; the string "true" leaves optional false.
  out.optional = opt && opt->is_boolean() && opt->get<bool>();
  return out;
}

CatalogModel read_model(const json& m) {
  CatalogModel out;
  out.id = text_or(m, "id", "");
  // The id has already been read, so a model without a display name shows its id.
  out.displayName = text_or(m, "displayName", out.id);
  out.family = text_or(m, "family", "");
  out.task = text_or(m, "task", "chat");
  out.paramsB = params_b(member(m, "paramsB"));
  out.description = text_or(m, "description", "");
  out.capabilities = text_list(member(m, "capabilities"));
  if (const json* arts = member(m, "artifacts"); arts && arts->is_array()) {
    for (const auto& a : *arts) out.artifacts.push_back(read_artifact(a));
  }
  out.defaults = text_map(member(m, "defaults"));
  out.backends = text_map(member(m, "backends"));
  out.license = text_or(m, "license", "");
  // A missing or unparsable value gives 0, and a fractional number such as 8.9 becomes 8.
  out.minVramGb = value_as_whole_number(member(m, "minVramGb")).value_or(0);
  return out;
}

}  // namespace

std::optional<std::string> value_as_text(const json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return v->dump();
  return std::string();
}

std::optional<int64_t> value_as_whole_number(const json* v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // An unsigned value beyond int64_t's range saturates at the maximum instead of wrapping
    // negative.
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return std::nullopt;
    // As a double, the literal rounds to 2^63, so every value below it converts without overflow.
    // Infinities land in one of these two branches.
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(d);
  }
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    return text::parse_decimal<int64_t>(text::trim_ascii(v->get_ref<const std::string&>()), text::Plus::Allowed);
  }
  return std::nullopt;
}

// n_ctx passes uint32_t's maximum as max, so "5000000000" gives nothing while "0" passes.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  const auto n = text::parse_decimal<uint64_t>(text::trim_ascii(text), text::Plus::Allowed);
  if (!n || *n > max) return std::nullopt;
  return n;
}

uint32_t CatalogModel::n_ctx() const {
  auto it = defaults.find("nCtx");
  if (it == defaults.end()) return kDefaultContext;
  auto n = parse_unsigned(it->second, std::numeric_limits<uint32_t>::max());
  // A stored "0" is returned as 0. Only a missing, unparsable or too large value falls back to
  // 8192.
  return n ? static_cast<uint32_t>(*n) : kDefaultContext;
}

Result<Catalog> Catalog::parse(std::string_view text) {
  // Text that is not JSON returns the parse error from here; nothing after this line fails.
  const json doc = TARN_TRY(json_read::parse(text));
  Catalog out;
  // A missing or non-array "models" leaves the list empty.
  if (const json* models = member(doc, "models"); models && models->is_array()) {
    for (const auto& m : *models) {
      CatalogModel model = read_model(m);
      // A repeated id keeps the first entry's place and takes the later entry's content.
      auto same = std::find_if(out.models.begin(), out.models.end(),
                               [&](const CatalogModel& c) { return c.id == model.id; });
      if (same != out.models.end()) {
        *same = std::move(model);
      } else {
        out.models.push_back(std::move(model));
      }
    }
  }
  out.defaultVideoModel = value_as_text(member(doc, "defaultVideoModel"));
  out.defaultChatModel = value_as_text(member(doc, "defaultChatModel"));
  out.defaultImageModel = value_as_text(member(doc, "defaultImageModel"));
  return out;
}

// A linear scan that returns the first match. After parse, each id appears only once.
const CatalogModel* Catalog::find(std::string_view id) const {
  for (const auto& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace tarn_core::runtime
