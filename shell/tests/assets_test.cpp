/*
 * Tests the helpers behind the embedded asset table. These cover mapping request paths to table
 * entries with index and .html fallbacks, brotli decompression of entries, percent decoding,
 * reading Accept-Encoding for br, and glob matching of file paths and URLs.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include "shell/assets.h"
#include "shell/scope.h"

namespace {

using tarn_shell::AssetEntry;
using tarn_shell::AssetTable;

// Compresses with brotli at quality 5. size goes in as the buffer capacity (the encoder's bound
// plus slack) and comes back as the bytes written, and the string is trimmed to that.
std::string pack(const std::string& plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

TEST(AssetLookup, FollowsTheLookupSteps) {
  // Static, so the entries below keep pointing at live bytes. All four entries share this data,
  // and 13 is the length of "<html></html>".
  static const std::string html = pack("<html></html>");
  auto d = reinterpret_cast<const unsigned char*>(html.data());
  // Sorted by path, as the generator writes them.
  static const AssetEntry entries[] = {
      {"/about.html", "text/html", d, html.size(), 13},  {"/assets/a b.js", "text/javascript", d, html.size(), 13},
      {"/docs/index.html", "text/html", d, html.size(), 13}, {"/index.html", "text/html", d, html.size(), 13},
  };
  // The count must match the four entries above.
  const AssetTable table{entries, 4};
  // Expected lookups: "/about" and "/about/" resolve to the .html file and "/docs" to its
  // index.html. %20 is decoded and a query string is dropped. Anything without a match falls back
  // to "/index.html" with fell_back set.
  struct Case {
    const char* request;
    const char* expected;
    bool fell_back;
  } cases[] = {
      {"/", "/index.html", false},
      {"", "/index.html", false},
      {"/index.html", "/index.html", false},
      {"/about", "/about.html", false},
      {"/about/", "/about.html", false},
      {"/docs", "/docs/index.html", false},
      {"/docs/", "/docs/index.html", false},
      {"/assets/a%20b.js", "/assets/a b.js", false},
      {"/assets/a%20b.js?v=1", "/assets/a b.js", false},
      {"/chat", "/index.html", true},
      {"/assets/missing.js", "/index.html", true},
  };
  for (const Case& c : cases) {
    auto found = tarn_shell::lookup_asset(table, c.request);
    ASSERT_NE(found.entry, nullptr) << c.request;
    EXPECT_STREQ(found.entry->path, c.expected) << c.request;
    EXPECT_EQ(found.fell_back, c.fell_back) << c.request;
  }
  // Any entry works here, since all four share the same compressed page.
  EXPECT_EQ(tarn_shell::decompress(entries[0]).value_or(""), "<html></html>");
}

TEST(AssetLookup, GeneratedFixtureTableDecompresses) {
  const AssetTable& t = tarn_shell::fixture_assets();
  ASSERT_GT(t.count, 0u);
  for (size_t i = 0; i < t.count; ++i) {
    auto plain = tarn_shell::decompress(t.entries[i]);
    ASSERT_TRUE(plain) << t.entries[i].path;
    EXPECT_EQ(plain->size(), t.entries[i].original_size);
    // Strictly increasing paths mean the generated table is sorted and has no duplicate paths.
    if (i > 0) {
      EXPECT_LT(std::string(t.entries[i - 1].path), std::string(t.entries[i].path));
    }
  }
  ASSERT_NE(t.find("/index.html"), nullptr);
  EXPECT_STREQ(t.find("/assets/fixture.js")->content_type, "text/javascript; charset=utf-8");
}

// A cut-off escape, non-hex digits and a trailing "%" all make decoding fail instead of passing
// the bytes through.
TEST(AssetLookup, PercentDecoding) {
  EXPECT_EQ(tarn_shell::percent_decode("%2Fhome%2Fa%20b").value_or("?"), "/home/a b");
  EXPECT_FALSE(tarn_shell::percent_decode("%2"));
  EXPECT_FALSE(tarn_shell::percent_decode("%zz"));
  EXPECT_FALSE(tarn_shell::percent_decode("abc%"));
}

TEST(AcceptsBrotli, ReadsTheHeader) {
  struct Case {
    const char* header;
    bool br;
  } cases[] = {{"gzip, deflate, br", true}, {"br", true},        {"gzip", false},   {"", false},
               {"br;q=0", false},          {"br;q=0.5", true},  {"brotli", false}, {"gzip, br;q=1.0", true}};
  for (const Case& c : cases) EXPECT_EQ(tarn_shell::accepts_brotli(c.header), c.br) << c.header;
}

// With any_star false, "*" matches within one segment and "**" matches any depth, and the prefix
// must end at a slash ("videosx" fails). With any_star true, "*" also crosses slashes, but the
// scheme before it must match exactly.
TEST(GlobMatch, SegmentsAndDepth) {
  struct Case {
    const char* pattern;
    const char* text;
    bool any_star;
    bool match;
  } cases[] = {
      {"/home/u/videos/**", "/home/u/videos/a.avi", false, true},
      {"/home/u/videos/**", "/home/u/videos/x/y/a.avi", false, true},
      {"/home/u/videos/**", "/home/u/videosx/a.avi", false, false},
      {"/home/u/videos/*", "/home/u/videos/a.avi", false, true},
      {"/home/u/videos/*", "/home/u/videos/x/a.avi", false, false},
      {"https://*", "https://example.com/a/b?c", true, true},
      {"https://*", "file:///etc/passwd", true, false},
      {"mailto:*", "mailto:a@b.c", true, true},
      {"http://*", "https://x", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarn_shell::glob_match(c.pattern, c.text, c.any_star), c.match) << c.pattern << " " << c.text;
  }
}

}  // namespace
