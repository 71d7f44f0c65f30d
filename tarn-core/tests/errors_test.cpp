/*
 * Tests Error's two display forms, where message() shows only the outermost text and full() joins
 * the whole chain with ": ". They also cover the path-message templates, context helpers that pass
 * successes through, kinds that survive added context, lossy UTF-8 display of paths, and TARN_TRY
 * propagation.
 */
#include "tarn_core/errors.h"

#include <gtest/gtest.h>

namespace tarn_core {
namespace {

TEST(Errors, DisplayFormsShowOutermostOrWholeChain) {
  Error e = errors::could_not_read(Error("No such file or directory"), "/models/a.json");
  EXPECT_EQ(e.message(), "Could not read /models/a.json");
  EXPECT_EQ(e.full(), "Could not read /models/a.json: No such file or directory");
  // context moves the error inward and puts the new text outermost.
  Error outer = std::move(e).context("Resuming downloads failed");
  EXPECT_EQ(outer.message(), "Resuming downloads failed");
  EXPECT_EQ(outer.full(),
            "Resuming downloads failed: Could not read /models/a.json: No such file or directory");
}

TEST(Errors, SuccessPassesThrough) {
  // Given a success, a template returns the value unchanged.
  Result<int> r = errors::could_not_write(Result<int>(7), "/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  Result<void> v = errors::context_text(Result<void>(), "Could not start Zell");
  EXPECT_TRUE(v.ok());
}

TEST(Errors, TemplatesTable) {
  struct Case {
    // Every template here takes a cause and a path and shows only its own text in message().
    Error (*fn)(Error, const std::filesystem::path&);
    const char* expected;
  };
  const Case cases[] = {
      {errors::could_not_read, "Could not read /p"},
      {errors::could_not_open, "Could not open /p"},
      {errors::could_not_create, "Could not create /p"},
      {errors::could_not_write, "Could not write /p"},
      {errors::could_not_write_lower, "could not write /p"},
      {errors::could_not_delete, "Could not delete /p"},
      {errors::could_not_move, "Could not move /p"},
      {errors::could_not_move_into_place, "Could not move /p into place"},
      {errors::could_not_replace, "Could not replace /p"},
      {errors::could_not_copy, "Could not copy /p"},
      {errors::could_not_empty, "Could not empty /p"},
      {errors::not_a_zip_archive, "/p is not a zip archive"},
      {errors::not_valid_json, "/p is not valid JSON"},
      {errors::not_a_conversation, "/p is not a conversation"},
      {errors::unreadable_header, "/p has an unreadable header"},
      {errors::could_not_keep_look, "Could not keep the look in /p"},
      {errors::context_path, "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Error e = c.fn(Error("cause"), "/p");
    EXPECT_EQ(e.message(), c.expected);
    EXPECT_EQ(e.full(), std::string(c.expected) + ": cause");
  }
  // A URL is shown as given, query included.
  EXPECT_EQ(errors::could_not_download(Error("timeout"), "https://h/x?y").full(),
            "Could not download https://h/x?y: timeout");
  EXPECT_EQ(errors::bad_created_at(Error("bad"), "yesterday").message(), "bad createdAt yesterday");
  EXPECT_EQ(errors::context_text(Error("eof"), "Unexpected end of GGUF header").full(),
            "Unexpected end of GGUF header: eof");
}

TEST(Errors, KindSurvivesContext) {
  Error e = Error("Video generation was stopped.").with_kind("stopped");
  Error outer = std::move(e).context("Render failed");
  EXPECT_TRUE(outer.is("stopped"));
  // A kind comes only from with_kind; an error built from the same text has none.
  EXPECT_FALSE(Error("Video generation was stopped.").is("stopped"));
}

TEST(Errors, PathsShownLossily) {
  // The invalid byte shows as U+FFFD's three UTF-8 bytes, and the rest of the path is kept.
  std::string bad = "/models/a\xff" "b.gguf";
  EXPECT_EQ(errors::could_not_read(Error("x"), bad).message(),
            "Could not read /models/a\xEF\xBF\xBD" "b.gguf");
}

TEST(Errors, LossyUtf8Table) {
  // Valid text stays as it is; a truncated sequence becomes one replacement, while the surrogate
  // gives three and the overlong pair gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xC3", "\xEF\xBF\xBD"},
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << in;
  // Runs of ASCII are read a word at a time: each case at every position around a word's edge.
  for (const auto& [in, out] : cases) {
    // Padding of 0 to 17 leading bytes and 0, 1, 7, 8 or 9 trailing bytes puts each case on both
    // sides of 8-byte word edges.
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(in + " after " + std::to_string(before) + " and before " + std::to_string(after));
        const std::string a(before, 'a'), z(after, 'z');
        EXPECT_EQ(lossy_utf8(a + in + z), a + out + z);
        // is_utf8 holds exactly when lossy_utf8 leaves the input unchanged.
        EXPECT_EQ(is_utf8(a + in + z), in == out);
      }
    }
  }
}

TEST(Errors, TryPropagates) {
  auto inner = [](bool fail) -> Result<int> {
    if (fail) return Error("boom");
    return 3;
  };
  auto outer = [&](bool fail) -> Result<std::string> {
    // On failure TARN_TRY returns the inner error from outer; otherwise it yields the value.
    int v = TARN_TRY(inner(fail));
    return std::to_string(v + 1);
  };
  EXPECT_EQ(*outer(false), "4");
  EXPECT_EQ(outer(true).error().message(), "boom");
}

}  // namespace
}  // namespace tarn_core
