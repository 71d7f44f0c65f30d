// Reading JSON texts: a parse whose failure reads cleanly, members of objects, and string quoting.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::json_read {

// The JSON library's message without its "[json.exception.<kind>.<id>] " tag, which is no text for
// a person.
std::string clean_message(std::string_view what);

// The whole text as one JSON document; a failure carries the clean message and no context.
Result<nlohmann::ordered_json> parse(std::string_view text);

// The member `key` of an object; null when `value` is no object or has no such member.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& value, const char* key);

// `text` as a JSON string literal; bytes that are not UTF-8 become U+FFFD, so the result is always
// valid JSON.
std::string quote(std::string_view text);

}  // namespace tarn_core::json_read
