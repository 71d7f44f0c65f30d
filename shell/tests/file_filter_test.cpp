#include "shell/file_filter.h"

#include <gtest/gtest.h>

namespace {

// "All files" must not hide names without a dot; every other extension keeps its dot.
TEST(FileFilter, ExtensionPatterns) {
  struct Case {
    const char* extension;
    const char* pattern;
  } cases[] = {
      {"*", "*"},
      {"mp4", "*.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(tarn_shell::extension_pattern(c.extension), c.pattern);
  }
}

}  // namespace
