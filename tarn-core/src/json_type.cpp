// The detail a JSON reader gives for a value of the wrong type.
#include "tarn_core/json_type.h"

#include <nlohmann/json.hpp>

namespace tarn_core::json_type {

using nlohmann::ordered_json;

namespace {

// What the reader found, as the type-mismatch detail names it.
std::string found_text(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "boolean true" : "boolean false";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return "integer " + v.dump();
    case ordered_json::value_t::number_float:
      return "floating point " + v.dump();
    case ordered_json::value_t::string:
      return "string " + v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "a value";
  }
}

}  // namespace

std::string invalid_type(const ordered_json& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

}  // namespace tarn_core::json_type
