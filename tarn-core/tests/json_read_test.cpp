/*
 * Tests the JSON helpers. parse reports library failures without the library's exception tag, and
 * clean_message strips that tag. member looks up object members, and quote makes a JSON string
 * literal. SaxReader subclasses read one document event by event and stop when a handler returns
 * false.
 */
#include "tarn_core/json_read.h"
#include "tarn_core/json_read_sax.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarn_core::json_read {
namespace {

TEST(JsonRead, ParseFailuresReadWithoutTheLibrarysTag) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // Cases are empty input, a missing value, an unclosed array, text after a complete document and
  // a lone high surrogate escape; each message must start "parse error at " and keep the library's
  // own description.
  const Case cases[] = {
      {"", "syntax error while parsing value"},
      {"{\"a\": }", "syntax error while parsing value"},
      {"[1, 2", "syntax error while parsing array"},
      {"{} trailing", "syntax error while parsing value"},
      {"\"\\ud800\"", "syntax error while parsing value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok());
    const std::string m = r.error().message();
    EXPECT_EQ(m.find("parse error at "), 0u) << m;
    EXPECT_NE(m.find(c.message_start), std::string::npos) << m;
    EXPECT_EQ(m.find("json.exception"), std::string::npos) << m;
  }
  auto good = parse(" {\"b\": 1, \"a\": [true]} ");
  ASSERT_TRUE(good.ok());
  // Compact output with b before a shows the parsed object keeps document order instead of sorting
  // keys.
  EXPECT_EQ(good->dump(), "{\"b\":1,\"a\":[true]}") << "members keep their order";
}

TEST(JsonRead, CleanMessageOnlyDropsTheLibrarysTag) {
  // A leading tag is dropped only when it has the library's form and a space follows it; other
  // bracketed text and empty input come back unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[json.exception.parse_error.101] parse error at line 1", "parse error at line 1"},
      {"[json.exception.type_error.302] type must be string", "type must be string"},
      {"[json.exception.parse_error.101]no space", "[json.exception.parse_error.101]no space"},
      {"[not a tag] plain", "[not a tag] plain"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& [what, clean] : cases) {
    SCOPED_TRACE(std::string(what));
    EXPECT_EQ(clean_message(what), clean);
  }
}

TEST(JsonRead, MembersOfObjectsOnly) {
  const auto doc = nlohmann::ordered_json::parse(R"({"a": 1, "n": null, "o": {"x": "y"}})");
  ASSERT_NE(member(doc, "a"), nullptr);
  EXPECT_EQ(*member(doc, "a"), 1);
  ASSERT_NE(member(doc, "n"), nullptr) << "a null member is still a member";
  EXPECT_TRUE(member(doc, "n")->is_null());
  EXPECT_EQ(member(doc, "missing"), nullptr);
  EXPECT_EQ(member(*member(doc, "o"), "x")->get<std::string>(), "y");
  // Non-objects such as an array or a string give nullptr even when they contain the looked-up
  // text.
  EXPECT_EQ(member(nlohmann::ordered_json::array({1}), "a"), nullptr);
  EXPECT_EQ(member(nlohmann::ordered_json("a"), "a"), nullptr);
}

TEST(JsonRead, QuoteAlwaysGivesValidJson) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak\t", "\"line\\nbreak\\t\""},
      {"\x01", "\"\\u0001\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(quote(text), quoted);
  }
}

// Takes every event except a string that reads "no".
class EveryEvent : public SaxReader<EveryEvent> {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  // Returning false stops reading, which makes read() return false for ["no"].
  bool string(string_t& s) { return s != "no"; }
  bool start_object(std::size_t) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool key(string_t&) { return true; }
};

TEST(JsonRead, AnEventReaderTakesExactlyOneDocument) {
  // read() accepts one document with surrounding whitespace; it rejects empty input, a second
  // document, trailing text, comments and a trailing comma.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"a": [1, -2, 3.5, true, null, "x"]})", true},
      {" 7 \n", true},
      {"", false},
      {"{} {}", false},
      {"[1] trailing", false},
      {"/* note */ {}", false},
      {"{} // note", false},
      {"[1,]", false},
      {R"(["no"])", false},
  };
  for (const auto& [text, taken] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(EveryEvent().read(text), taken);
  }
}

}  // namespace
}  // namespace tarn_core::json_read
