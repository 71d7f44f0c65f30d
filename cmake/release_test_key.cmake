# A release key pair for the test feeds, made once per build folder and never committed. Only the
# test programs carry its public half and sign feeds with its private half; `tarn` knows nothing of it.
find_program(TARN_OPENSSL openssl REQUIRED)
set(TARN_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
set(TARN_TEST_KEY_PEM ${TARN_TEST_KEY_DIR}/release-test.pem)
if(NOT EXISTS ${TARN_TEST_KEY_PEM})
  file(MAKE_DIRECTORY ${TARN_TEST_KEY_DIR})
  execute_process(COMMAND ${TARN_OPENSSL} genpkey -algorithm ed25519 -out ${TARN_TEST_KEY_PEM}
    RESULT_VARIABLE tarn_key_rc)
  if(tarn_key_rc)
    message(FATAL_ERROR "openssl could not make the test release key")
  endif()
endif()
# The raw public key is the last 32 bytes of its DER form.
execute_process(
  COMMAND sh -c "'${TARN_OPENSSL}' pkey -in '${TARN_TEST_KEY_PEM}' -pubout -outform DER | tail -c 32 | '${TARN_OPENSSL}' base64 -A"
  OUTPUT_VARIABLE tarn_test_key RESULT_VARIABLE tarn_key_rc)
if(tarn_key_rc OR NOT tarn_test_key)
  message(FATAL_ERROR "openssl could not read the test release key")
endif()
string(REPLACE "+" "-" tarn_test_key "${tarn_test_key}")
string(REPLACE "/" "_" tarn_test_key "${tarn_test_key}")
string(REPLACE "=" "" tarn_test_key "${tarn_test_key}")
file(CONFIGURE OUTPUT ${TARN_TEST_KEY_DIR}/release_test_key.h CONTENT [[
// Made by the build from release-test.pem beside this file; only the test programs include it.
#pragma once

#include <string_view>

namespace tarn_test_keys {

// The key line the test programs add to the built-in release key list.
inline constexpr std::string_view kReleaseTestKeyLine = "@tarn_test_key@  # made by this build; signs the test feeds\n";
// The private half, for signing test feeds.
inline constexpr const char* kReleaseTestKeyPem = "@TARN_TEST_KEY_PEM@";

}  // namespace tarn_test_keys
]] @ONLY)
add_library(tarn-release-test-key INTERFACE)
target_include_directories(tarn-release-test-key INTERFACE ${TARN_TEST_KEY_DIR})
