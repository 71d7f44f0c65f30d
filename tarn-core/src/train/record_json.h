// Strict reading of the training records: a key given twice at any level, or nesting deeper than
// any record needs, makes the whole text unreadable; typed field readers refuse near misses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn_core::train::record_json {

using json = nlohmann::ordered_json;

// The JSON object the text holds (white space around it allowed), or none.
std::optional<json> parse_object(std::string_view text);

// Field readers: `out` is set when the key is present with the right type. Each gives false for a
// wrong type; an absent key leaves `out` untouched and gives true unless `required`.
bool read_text(const json& obj, const char* key, std::string& out, bool required);
bool read_optional_text(const json& obj, const char* key, std::optional<std::string>& out);
// Only whole, non-negative integer literals; `max` bounds the value.
bool read_unsigned(const json& obj, const char* key, uint64_t& out, bool required, uint64_t max = UINT64_MAX);
bool read_u32(const json& obj, const char* key, uint32_t& out, bool required);
bool read_float(const json& obj, const char* key, double& out, bool required);
bool read_bool(const json& obj, const char* key, bool& out, bool required);

// Pretty form of the records kept as files: two spaces, no newline at the end.
std::string pretty(const json& value);
std::string compact(const json& value);

}  // namespace tarn_core::train::record_json
