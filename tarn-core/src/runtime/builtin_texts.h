// The catalogue and engine manifest compiled into the program from the source tree's runtime folder.
#pragma once

#include <string_view>

namespace tarn_core::runtime {

std::string_view builtin_catalog_text();
std::string_view builtin_engines_text();

}  // namespace tarn_core::runtime
