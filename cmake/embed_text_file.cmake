# Writes a C++ source with one function returning a file's bytes unchanged.
# Inputs: OUT, IN, HEADER, NAMESPACE, FUNCTION.
file(READ "${IN}" text)
string(FIND "${text}" ")TARN_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

std::string_view ${FUNCTION}() {
  static constexpr char kText[] = R\"TARN_TEXT(${text})TARN_TEXT\";
  return {kText, sizeof(kText) - 1};
}

}  // namespace ${NAMESPACE}
")
