# Writes a C++ source holding the licence and notices pages as string literals.
# Inputs: OUT, LICENCE, NOTICES.
function(tarn_embed var path)
  file(READ "${path}" text)
  string(FIND "${text}" ")TARN_HTML\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()
tarn_embed(licence "${LICENCE}")
tarn_embed(notices "${NOTICES}")
set(body "// Generated from resources/licence.html and resources/notices.html; do not edit.
#include \"commands/app.h\"

namespace tarn_lib::commands {

std::string_view licence_page() {
  static constexpr char kText[] = R\"TARN_HTML(${licence})TARN_HTML\";
  return {kText, sizeof(kText) - 1};
}

std::string_view notices_page() {
  static constexpr char kText[] = R\"TARN_HTML(${notices})TARN_HTML\";
  return {kText, sizeof(kText) - 1};
}

}  // namespace tarn_lib::commands
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL body)
  file(WRITE "${OUT}" "${body}")
endif()
