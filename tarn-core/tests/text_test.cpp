/*
 * Checks the byte-level text helpers against tables of cases: three trims that each drop a
 * different set of white space, finding and splitting on Unicode white space in UTF-8, line
 * splitting under each caller's choice of edge rules, letter case that touches only ASCII, and
 * decimal parsing held to each integer type's range. Each row runs through every variant of a
 * function at once, so a single input shows where the variants differ. SCOPED_TRACE prints the
 * input with every failure, so the failing row can be found.
 */
#include "tarn_core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarn_core::text {
namespace {

TEST(Text, EachTrimKeepsItsOwnSetOfWhiteSpace) {
  struct Case {
    std::string_view input;
    // These are the expected results of trim, trim_ascii and trim_line_blanks.
    std::string_view unicode, ascii, line_blanks;
  };
  // Only trim drops multibyte spaces, and trim_line_blanks keeps form feed and vertical tab, which
  // trim_ascii drops. Malformed UTF-8 bytes are never taken for space.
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
  // Every case goes through all three trims, so each row shows where they disagree.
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
    // The byte count unicode_space_at reports for a space at the position. It is 0 for anything
    // else, including a sequence cut short: a lead byte without all of its continuation bytes.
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
    // Placing the bytes between x and y tests a position inside a longer text. It also shows that
    // a following ASCII byte does not complete a truncated sequence.
    const std::string framed = "x" + std::string(c.bytes) + "y";
    EXPECT_EQ(unicode_space_at(framed, 1), c.length);
  }
}

TEST(Text, SplitOnUnicodeWhiteSpace) {
  struct Case {
    std::string_view input;
    std::vector<std::string_view> pieces;
  };
  // A run of mixed spaces is one separator, and spaces at either end make no empty pieces, so a
  // text of only spaces gives no pieces. Hyphens are not separators.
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

// Each caller picks how a final line feed and an empty text read; the rest is the same for all.
TEST(Text, LinesEndAtLineFeedsWithTheCallersChoiceAtTheEdges) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view input;
    V ends_no_lines;     // the defaults: the GPU probes' output, the bridge's events and log
    V ends_one_empty;    // the training log's tail
    V starts_one_empty;  // the release key list
  };
  // Only the edge choices change results. "a\n" gives {"a"} by default and {"a", ""} when the
  // final line feed starts a line. "" gives {} by default and {""} with OneEmptyLine. "\n" gives
  // one empty line, or two under StartsAnEmptyLine.
  const Case cases[] = {
      {"", {}, {""}, {""}},
      {"\n", {""}, {""}, {"", ""}},
      {"a", {"a"}, {"a"}, {"a"}},
      {"a\n", {"a"}, {"a"}, {"a", ""}},
      {"a\r\n", {"a"}, {"a"}, {"a", ""}},
      {"a\n\n", {"a", ""}, {"a", ""}, {"a", "", ""}},
      {"a\r\nb", {"a", "b"}, {"a", "b"}, {"a", "b"}},
      {"\r\n\r\n", {"", ""}, {"", ""}, {"", "", ""}},
      // A carriage return stays unless a line feed follows it at once.
      {"a\rb\r", {"a\rb\r"}, {"a\rb\r"}, {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}, {"a\r"}, {"a\r", ""}},
      {"\n\r", {"", "\r"}, {"", "\r"}, {"", "\r"}},
      {" a \n\tb", {" a ", "\tb"}, {" a ", "\tb"}, {" a ", "\tb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    // The call without options must match the explicit EndsTheLastLine and NoLines, which fixes
    // those two as the defaults.
    EXPECT_EQ(split_lines(c.input), c.ends_no_lines);
    EXPECT_EQ(split_lines(c.input, FinalLineFeed::EndsTheLastLine, EmptyText::NoLines), c.ends_no_lines);
    EXPECT_EQ(split_lines(c.input, FinalLineFeed::EndsTheLastLine, EmptyText::OneEmptyLine), c.ends_one_empty);
    EXPECT_EQ(split_lines(c.input, FinalLineFeed::StartsAnEmptyLine, EmptyText::OneEmptyLine), c.starts_one_empty);
  }
}

TEST(Text, AsciiLetterCase) {
  // Only ASCII letters change case, and multibyte letters pass through as they are. The comparison
  // also checks length, so a prefix is not equal, and two multibyte letters that differ are never
  // equal.
  EXPECT_EQ(ascii_lower("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(ascii_upper("MiXeD-\xC3\xA9z{"), "MIXED-\xC3\xA9Z{");
  EXPECT_TRUE(equal_ignoring_ascii_case("Vulkan", "vULKAN"));
  EXPECT_FALSE(equal_ignoring_ascii_case("cuda", "cud"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
}

// The limits of each width, both signs and the optional "+" in one table: the callers' own rules
// (white space, empty texts) are theirs.
TEST(Text, DecimalNumbersHoldTheirTypesRange) {
  // Each optional holds the expected result for its type. nullopt means parse_decimal refuses the
  // text.
  struct Case {
    std::string_view input;
    Plus plus;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
    std::optional<uint8_t> u8;
    std::optional<int8_t> i8;
  };
  constexpr auto R = Plus::Refused;
  constexpr auto A = Plus::Allowed;
  // Rows probe each type's bounds and one past them. 255 fits uint8_t but 256 does not, and -128
  // fits int8_t but -129 does not. "-0" is 0 for signed types but refused by unsigned ones. Only
  // one sign is read, and a plus only under Plus::Allowed. White space, exponents, hex prefixes
  // and non-ASCII digits are all refused.
  const Case cases[] = {
      {"0", R, 0, 0u, 0, 0},
      {"007", R, 7, 7u, 7, 7},
      {"-0", R, 0, std::nullopt, std::nullopt, 0},
      {"255", R, 255, 255u, 255, std::nullopt},
      {"256", R, 256, 256u, std::nullopt, std::nullopt},
      {"127", R, 127, 127u, 127, 127},
      {"-128", R, -128, std::nullopt, std::nullopt, -128},
      {"-129", R, -129, std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775807", R, INT64_MAX, 9223372036854775807u, std::nullopt, std::nullopt},
      {"-9223372036854775808", R, INT64_MIN, std::nullopt, std::nullopt, std::nullopt},
      {"9223372036854775808", R, std::nullopt, 9223372036854775808u, std::nullopt, std::nullopt},
      {"18446744073709551615", R, std::nullopt, UINT64_MAX, std::nullopt, std::nullopt},
      {"18446744073709551616", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+5", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+5", A, 5, 5u, 5, 5},
      {"+-5", A, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"++5", A, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-+5", A, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"--5", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"+", A, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"-", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", A, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {" 5", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"5 ", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"1e3", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"0x10", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"\xD9\xA5", R, std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // an Arabic-Indic five
  };
  for (const auto& c : cases) {
    // "+5" appears under both plus settings, so the trace says which setting failed.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)) + (c.plus == A ? " with a plus" : ""));
    EXPECT_EQ(parse_decimal<int64_t>(c.input, c.plus), c.i64);
    EXPECT_EQ(parse_decimal<uint64_t>(c.input, c.plus), c.u64);
    EXPECT_EQ(parse_decimal<uint8_t>(c.input, c.plus), c.u8);
    EXPECT_EQ(parse_decimal<int8_t>(c.input, c.plus), c.i8);
  }
}

}  // namespace
}  // namespace tarn_core::text
