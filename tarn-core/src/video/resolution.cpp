// The page's resolution read from its JSON text.
#include "tarn_core/video/resolution.h"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/json_type.h"

namespace tarn_core::video {

Result<Resolution> from_json(const nlohmann::ordered_json& v, std::type_identity<Resolution>) {
  // Any non-string value, such as the number 720, fails with the shared type-mismatch wording.
  if (!v.is_string()) return Error(json_type::invalid_type(v, "a resolution"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto r = resolution_from_text(text)) return *r;
  // Any other string fails here, including "720P" with a capital letter.
  return Error(fmt::format("unknown variant `{}`, expected one of `720p`, `1080p`, `4k`", text));
}

}  // namespace tarn_core::video
