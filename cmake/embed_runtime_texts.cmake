# Writes a C++ source holding the built-in catalogue and engine manifest as string literals.
# Inputs: OUT, CATALOG, ENGINES, VENDOR_HOST.
function(tarn_embed var path)
  file(READ "${path}" text)
  string(REPLACE "@TARN_VENDOR_HOST@" "${VENDOR_HOST}" text "${text}")
  string(FIND "${text}" ")TARN_JSON\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
tarn_embed(catalog "${CATALOG}")
tarn_embed(engines "${ENGINES}")
set(body "// Generated from runtime/catalog.json and runtime/engines.json; do not edit.
#include \"runtime/builtin_texts.h\"

namespace tarn_core::runtime {

std::string_view builtin_catalog_text() {
  static constexpr char kText[] = R\"TARN_JSON(${catalog})TARN_JSON\";
  return {kText, sizeof(kText) - 1};
}

std::string_view builtin_engines_text() {
  static constexpr char kText[] = R\"TARN_JSON(${engines})TARN_JSON\";
  return {kText, sizeof(kText) - 1};
}

}  // namespace tarn_core::runtime
")
# Rewrite only on change, so that a rerun does not rebuild the library.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
