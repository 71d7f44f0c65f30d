/*
 * Gives callers an error value instead of a thrown exception. parse catches the library's
 * exceptions and strips their tags with clean_message. member looks up an object key without
 * throwing, and quote renders text as a JSON string literal.
 */
#include "tarn_core/json_read.h"

#include <nlohmann/json.hpp>

namespace tarn_core::json_read {

std::string clean_message(std::string_view what) {
  constexpr std::string_view kTagStart = "[json.exception.";
  if (what.substr(0, kTagStart.size()) == kTagStart) {
    const auto close = what.find("] ");
    // Drops everything up to and including the first "] "; a message that starts with the tag but
    // has no "] " comes back unchanged.
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

Result<nlohmann::ordered_json> parse(std::string_view text) {
  try {
    return nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::ordered_json::exception& e) {
    return Error(clean_message(e.what()));
  }
}

const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string quote(std::string_view text) {
  return nlohmann::ordered_json(std::string(text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarn_core::json_read
