/*
 * Tests Library, which loads a shared library by name, looks functions up in it and reports
 * through problem() why loading or a lookup failed.
 */
#include "tarn_core/lazy_library.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn_core::lazy {
namespace {

TEST(LazyLibrary, AMissingLibraryFailsEveryLookupAndSaysWhy) {
  const Library missing("libtarn-no-such-library.so.7");
  EXPECT_EQ(missing.find("curl_easy_init"), nullptr);
  const std::string why = missing.problem();
  EXPECT_EQ(why.rfind("libtarn-no-such-library.so.7 could not be loaded: ", 0), 0u) << why;
}

TEST(LazyLibrary, APresentLibraryFindsItsFunctionsAndNotOthers) {
  const Library curl("libcurl.so.4");
  EXPECT_NE(curl.find("curl_easy_init"), nullptr);
  EXPECT_EQ(curl.find("curl_no_such_function"), nullptr);
  // After the failed lookup, problem() names the library and says a needed function is missing.
  EXPECT_STREQ(curl.problem(), "libcurl.so.4 lacks a function Tarn needs");
}

}  // namespace
}  // namespace tarn_core::lazy
