// The detail a JSON reader gives for a value of the wrong type, in the words the page knows.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarn_core::json_type {

// "invalid type: {found}, expected {expected}", e.g. "invalid type: integer 5, expected a string".
std::string invalid_type(const nlohmann::ordered_json& found, std::string_view expected);

}  // namespace tarn_core::json_type
