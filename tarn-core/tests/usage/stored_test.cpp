/*
 * Tests for the stored usage record: the strict reader of the file's JSON, the text it is written
 * as, which install id forms count as a UUID, how new ids are made, and how counts are cleaned.
 * The reader cases separate damage that rejects the whole file from what is tolerated. The golden
 * also checks that written text reads back equal.
 */
#include "tarn_core/usage/stored.h"

#include <gtest/gtest.h>

#include <set>

#include "tarn_core/time_text.h"

namespace tarn_core::usage {
namespace {

// A canonical lower-case version 4 id used wherever a valid install id is needed.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One leading byte-order mark is skipped and trailing white space is allowed, but the text must be
// exactly one JSON object. A known key given twice rejects the file, while unknown keys of any
// shape are skipped even when repeated. install, counts and lastSent must each have their own
// type, and null is accepted only for lastSent. A tool named twice keeps the later entry, but a
// repeated uses or failed rejects the file.
TEST(UsageStored, StrictReaderTable) {
  struct Case {
    std::string name;
    std::string text;
    // Empty: the file is rejected.
    std::optional<Stored> want;
  };
  const Stored empty{};
  // The expected record for cases that only set counts: no install and no last send.
  auto with_counts = [](Counts c) { return Stored{"", std::move(c), std::nullopt}; };
  // Expected times go through the same RFC 3339 parser, so an offset time is compared as an
  // instant: +01:00 equals the Z form an hour earlier.
  auto at = [](std::string_view t) { return time_text::parse_rfc3339(t); };
  // A count needs both uses and failed as non-negative integers up to 4294967295. 4294967296, 1.0
  // and "1" are all refused, and other members inside a count are skipped whatever their shape.
  const std::vector<Case> cases = {
      {"empty object", "{}", empty},
      {"all three", R"({"install":"x","counts":{"video.clip":{"uses":3,"failed":1}},"lastSent":null})",
       Stored{"x", {{"video.clip", {3, 1}}}, std::nullopt}},
      {"byte-order mark skipped", "\xEF\xBB\xBF{\"install\":\"x\"}", Stored{"x", {}, std::nullopt}},
      {"a second mark is no JSON", "\xEF\xBB\xBF\xEF\xBB\xBF{}", std::nullopt},
      {"white space after", "{} \n\t\r ", empty},
      {"text after", "{} x", std::nullopt},
      {"a second value after", "{}{}", std::nullopt},
      {"array", "[]", std::nullopt},
      {"string", "\"{}\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"nothing", "", std::nullopt},
      {"cut short", R"({"install":"x")", std::nullopt},
      {"install twice", R"({"install":"a","install":"a"})", std::nullopt},
      {"counts twice", R"({"counts":{},"counts":{}})", std::nullopt},
      {"lastSent twice", R"({"lastSent":null,"lastSent":null})", std::nullopt},
      {"unknown key twice", R"({"x":1,"x":[1]})", empty},
      {"unknown members of every shape",
       R"({"a":{"install":5,"counts":[{"uses":-1}]},"b":[[{}],null],"c":true,"d":-2.5,"install":"x"})",
       Stored{"x", {}, std::nullopt}},
      {"install not text", R"({"install":5})", std::nullopt},
      {"install null", R"({"install":null})", std::nullopt},
      {"counts not an object", R"({"counts":[]})", std::nullopt},
      {"counts null", R"({"counts":null})", std::nullopt},
      {"a count not an object", R"({"counts":{"video.clip":5}})", std::nullopt},
      {"a count as an array", R"({"counts":{"video.clip":[1,0]}})", std::nullopt},
      {"tool twice: the later stands",
       R"({"counts":{"video.clip":{"uses":1,"failed":0},"video.clip":{"uses":7,"failed":2}}})",
       with_counts({{"video.clip", {7, 2}}})},
      {"uses twice", R"({"counts":{"video.clip":{"uses":1,"uses":1,"failed":0}}})", std::nullopt},
      {"failed twice", R"({"counts":{"video.clip":{"uses":1,"failed":0,"failed":0}}})", std::nullopt},
      {"count without failed", R"({"counts":{"video.clip":{"uses":1}}})", std::nullopt},
      {"count without uses", R"({"counts":{"video.clip":{"failed":0}}})", std::nullopt},
      {"other members of a count skipped",
       R"({"counts":{"video.clip":{"note":{"uses":[]},"uses":4,"x":[1,{"failed":2}],"failed":1}}})",
       with_counts({{"video.clip", {4, 1}}})},
      {"negative", R"({"counts":{"video.clip":{"uses":-1,"failed":0}}})", std::nullopt},
      {"largest 32-bit", R"({"counts":{"x":{"uses":4294967295,"failed":4294967295}}})",
       with_counts({{"x", {4294967295u, 4294967295u}}})},
      {"above 32 bits", R"({"counts":{"x":{"uses":4294967296,"failed":0}}})", std::nullopt},
      {"a fraction", R"({"counts":{"x":{"uses":1.0,"failed":0}}})", std::nullopt},
      {"a number as text", R"({"counts":{"x":{"uses":"1","failed":0}}})", std::nullopt},
      {"lastSent exact", R"({"lastSent":"2026-12-14T16:05:33.1234567Z"})",
       Stored{"", {}, at("2026-12-14T16:05:33.1234567Z")}},
      {"lastSent with an offset turns to UTC", R"({"lastSent":"2026-12-14T17:05:33+01:00"})",
       Stored{"", {}, at("2026-12-14T16:05:33Z")}},
      {"lastSent not a time", R"({"lastSent":"yesterday"})", std::nullopt},
      {"lastSent a number", R"({"lastSent":1765728333})", std::nullopt},
      {"text that is not UTF-8", "{\"install\":\"\xFF\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_stored(c.text);
    // Acceptance is checked first, so a case meant to be rejected fails here before an empty want
    // is dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// stored_text writes two-space indented JSON with install, counts and lastSent in that order and
// tools ordered by name. lastSent gets nine fractional digits, so .1234567 becomes .123456700.
TEST(UsageStored, FileTextGolden) {
  Stored s{kId, {{"video.clip", {3, 1}}, {"models.download", {2, 0}}}, time_text::parse_rfc3339("2026-12-14T16:05:33.1234567Z")};
  EXPECT_EQ(stored_text(s),
            "{\n"
            "  \"install\": \"" + kId + "\",\n"
            "  \"counts\": {\n"
            "    \"models.download\": {\n"
            "      \"uses\": 2,\n"
            "      \"failed\": 0\n"
            "    },\n"
            "    \"video.clip\": {\n"
            "      \"uses\": 3,\n"
            "      \"failed\": 1\n"
            "    }\n"
            "  },\n"
            "  \"lastSent\": \"2026-12-14T16:05:33.123456700Z\"\n"
            "}");
  // An empty record still writes counts as {} and lastSent as null rather than leaving them out.
  EXPECT_EQ(stored_text(Stored{kId, {}, std::nullopt}),
            "{\n  \"install\": \"" + kId + "\",\n  \"counts\": {},\n  \"lastSent\": null\n}");
  // What is written reads back the same.
  EXPECT_EQ(parse_stored(stored_text(s)), s);
}

// Accepted forms: 36 characters with hyphens in either case, 32 bare hex digits, the hyphenated
// form in braces, and the hyphenated form after a lower-case urn:uuid: prefix. Refused: braces or
// the prefix around bare digits, a misplaced hyphen, parentheses, a short id, a non-hex digit and
// an upper-case prefix.
TEST(UsageStored, UuidFormsTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kId, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", true},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"abc", false},
      {"", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)", false},
      {"{0f8fad5bd9cb469fa16570867728950e}", false},
      {"urn:uuid:0f8fad5bd9cb469fa16570867728950e", false},
      {"URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e", false},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(is_uuid_text(id), want);
  }
}

TEST(UsageStored, NewInstallIdsAreLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_install_id();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(is_uuid_text(id));
    // Only lower-case hex digits may appear.
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    // Index 14 opens the third group, which holds the version digit 4.
    EXPECT_EQ(id[14], '4');
    // Index 19 opens the fourth group; 8, 9, a or b there marks the standard variant.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  // All 64 calls must give distinct ids.
  EXPECT_EQ(seen.size(), 64u);
}

// Cleaning drops unknown tools, holds uses at 100000 and then holds failed at the held uses. It
// removes entries with no uses even if they name failures. Example: 4294967295 uses and failures
// become 100000 uses, and failed is then held at that 100000.
TEST(UsageStored, CleaningTable) {
  struct Case {
    std::string name;
    Counts in, want;
  };
  const std::vector<Case> cases = {
      {"unknown tool dropped", {{"pdf.save", {5, 0}}, {"train.run", {1, 0}}}, {{"train.run", {1, 0}}}},
      {"uses held at 100000", {{"video.clip", {250000, 3}}}, {{"video.clip", {100000, 3}}}},
      {"failed held at uses", {{"video.clip", {4, 9}}}, {{"video.clip", {4, 4}}}},
      {"failed held at the held uses", {{"models.download", {4294967295u, 4294967295u}}},
       {{"models.download", {100000, 100000}}}},
      {"no uses dropped", {{"video.clip", {0, 0}}, {"train.run", {0, 5}}}, {}},
  };
  // Each case is copied because clean_counts changes its argument in place.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    clean_counts(c.in);
    EXPECT_EQ(c.in, c.want);
  }
}

}  // namespace
}  // namespace tarn_core::usage
