// The file dialog's filters: the page names extensions, the toolkit takes glob patterns.
#pragma once

#include <string>
#include <string_view>

namespace tarn_shell {

// The pattern for one extension of a filter: "*" stands for every file, names without a dot
// included; any other extension for the names that end in it.
inline std::string extension_pattern(std::string_view extension) {
  if (extension == "*") return "*";
  return "*." + std::string(extension);
}

}  // namespace tarn_shell
