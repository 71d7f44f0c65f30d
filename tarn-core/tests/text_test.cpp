#include "text.h"

#include <gtest/gtest.h>

namespace tarn_core::text {
namespace {

TEST(Text, EachTrimKeepsItsOwnSetOfWhiteSpace) {
  struct Case {
    std::string_view input;
    std::string_view unicode, ascii, line_blanks;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"  \t ", "", "", ""},
      {"plain", "plain", "plain", "plain"},
      {" \t\r\na b\n ", "a b", "a b", "a b"},
      {"\f\va\v\f", "a", "a", "\f\va\v\f"},
      {"\xC2\xA0" "840" "\xE3\x80\x80", "840", "\xC2\xA0" "840" "\xE3\x80\x80", "\xC2\xA0" "840" "\xE3\x80\x80"},
      {"\xE2\x80\xAF x \xE2\x80\xA8", "x", "\xE2\x80\xAF x \xE2\x80\xA8", "\xE2\x80\xAF x \xE2\x80\xA8"},
      // A space sign inside a word stays; a lone lead byte is no space.
      {" a\xC2\xA0" "b \xC2", "a\xC2\xA0" "b \xC2", "a\xC2\xA0" "b \xC2", "a\xC2\xA0" "b \xC2"},
      // U+200B (zero width space) is not White_Space.
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},
      // Read from the end: a space's last bytes after a stray lead byte, a space right after a
      // lead byte that waits for more, a two-byte space whose first byte is a three-byte space's end.
      {"x\xE2\x80" "\xE2\x80\x80", "x\xE2\x80", "x\xE2\x80" "\xE2\x80\x80", "x\xE2\x80" "\xE2\x80\x80"},
      {"x\xE2 ", "x\xE2", "x\xE2", "x\xE2"},
      {"x\xE2\x80\xC2\xA0", "x\xE2\x80", "x\xE2\x80\xC2\xA0", "x\xE2\x80\xC2\xA0"},
      {"\xC2\xA0\xE3\x80\x80", "", "\xC2\xA0\xE3\x80\x80", "\xC2\xA0\xE3\x80\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(trim(c.input), c.unicode);
    EXPECT_EQ(trim_ascii(c.input), c.ascii);
    EXPECT_EQ(trim_line_blanks(c.input), c.line_blanks);
  }
}

TEST(Text, UnicodeWhiteSpaceIsExactlyTheWhiteSpaceClass) {
  struct Case {
    std::string_view bytes;
    size_t length;
  };
  const Case cases[] = {
      {"\t", 1}, {"\n", 1}, {"\v", 1}, {"\f", 1}, {"\r", 1}, {" ", 1},
      {"\xC2\x85", 2}, {"\xC2\xA0", 2}, {"\xE1\x9A\x80", 3},
      {"\xE2\x80\x80", 3}, {"\xE2\x80\x8A", 3}, {"\xE2\x80\xA8", 3}, {"\xE2\x80\xA9", 3},
      {"\xE2\x80\xAF", 3}, {"\xE2\x81\x9F", 3}, {"\xE3\x80\x80", 3},
      {"\x08", 0}, {"\x0E", 0}, {"a", 0}, {"\xC2\xA1", 0}, {"\xE2\x80\x8B", 0}, {"\xE2\x80\xAA", 0},
      {"\xE2\x81\xA0", 0}, {"\xEF\xBB\xBF", 0}, {"\xE2\x80", 0}, {"\xC2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(unicode_space_at(c.bytes, 0), c.length);
    const std::string framed = "x" + std::string(c.bytes) + "y";
    EXPECT_EQ(unicode_space_at(framed, 1), c.length);
  }
}

TEST(Text, SplitOnUnicodeWhiteSpace) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"", {}},
      {" \xE3\x80\x80 ", {}},
      {"--a  b\t\xC2\xA0" "c", {"--a", "b", "c"}},
      {" one ", {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(split_unicode_space(c.input), c.pieces);
  }
}

TEST(Text, AsciiLetterCase) {
  EXPECT_EQ(ascii_lower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(ascii_upper("MiXeD-\xC3\xA9z{"), "MIXED-\xC3\xA9Z{");
  EXPECT_TRUE(equal_ignoring_ascii_case("Vulkan", "vULKAN"));
  EXPECT_FALSE(equal_ignoring_ascii_case("cuda", "cud"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

}  // namespace
}  // namespace tarn_core::text
