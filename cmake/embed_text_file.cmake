# Writes a C++ source with one function per file returning the file's bytes unchanged.
# Inputs: OUT, IN (one file or a list), FUNCTION (one name per file), HEADER, NAMESPACE.
# Optional: DELIMITER of the raw strings (TARN_TEXT); FROM, the sources as the first line names them
# (IN); VENDOR_HOST, put in place of @TARN_VENDOR_HOST@ in every text.
if(NOT DELIMITER)
  set(DELIMITER TARN_TEXT)
endif()
if(NOT FROM)
  set(FROM "${IN}")
endif()
list(LENGTH IN count)
list(LENGTH FUNCTION names)
if(NOT count EQUAL names)
  message(FATAL_ERROR "${count} files but ${names} function names")
endif()
set(functions "")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET IN ${i} path)
  list(GET FUNCTION ${i} function)
  file(READ "${path}" text)
  if(DEFINED VENDOR_HOST)
    string(REPLACE "@TARN_VENDOR_HOST@" "${VENDOR_HOST}" text "${text}")
  endif()
  string(FIND "${text}" ")${DELIMITER}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw-string delimiter")
  endif()
  if(i GREATER 0)
    string(APPEND functions "\n")
  endif()
  string(APPEND functions "std::string_view ${function}() {
  static constexpr char kText[] = R\"${DELIMITER}(${text})${DELIMITER}\";
  return {kText, sizeof(kText) - 1};
}
")
endforeach()
set(body "// Generated from ${FROM}; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {

${functions}
}  // namespace ${NAMESPACE}
")
# Rewrite only on change, so that a rerun does not rebuild what includes it.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL body)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${body}")
