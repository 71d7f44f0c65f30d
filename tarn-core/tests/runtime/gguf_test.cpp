/*
 * Checks the GGUF header reader against files written once per suite by an external Python script.
 * It covers metadata values of each type, tensor tables with absolute data offsets, alignment,
 * size limits, and refusals of damaged or truncated files. GgufSource::open followed by
 * read_header yields metadata only, while GgufFile::read also yields tensors.
 */
#include "tarn_core/runtime/gguf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "support/test_support.h"

namespace tarn_core::runtime::gguf {
namespace {

namespace fs = std::filesystem;

// The files come from a Python writer that knows nothing of this reader.
class GgufFiles : public ::testing::Test {
 protected:
  // Writes every sample file into one temporary folder shared by the suite. A failing script
  // aborts the setup.
  static void SetUpTestSuite() {
    dir_ = new tarn_test::TempDir();
    const std::string cmd = std::string("python3 ") + TARN_SOURCE_DIR +
                            "/tarn-core/tests/data/make_gguf.py " + dir_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path file(const std::string& name) { return dir_->path() / (name + ".gguf"); }

  // Reads the header in two steps so an open failure is returned as is, before any parsing.
  static Result<GgufHeader> header_of(const fs::path& p) {
    auto src = GgufSource::open(p);
    if (!src) return src.error();
    return read_header(*src, p);
  }

  // Held through a pointer so the folder can live from SetUpTestSuite until TearDownTestSuite.
  static tarn_test::TempDir* dir_;
};
tarn_test::TempDir* GgufFiles::dir_ = nullptr;

TEST_F(GgufFiles, ReadsMetadataOfEveryKindAndSkipsArrays) {
  const auto p = file("basic_v3");
  auto h = header_of(p);
  ASSERT_TRUE(h.ok()) << h.error().full();
  const auto& m = h->metadata;
  EXPECT_EQ(h->tensor_count, 3u);
  EXPECT_EQ(*m.at("general.architecture").text(), "llama");
  EXPECT_EQ(*m.at("llama.context_length").integer(), 4096);
  EXPECT_EQ(*m.at("u8").integer(), 200);
  EXPECT_EQ(*m.at("i8").integer(), -1);
  EXPECT_EQ(*m.at("u16").integer(), 65535);
  EXPECT_EQ(*m.at("i16").integer(), -2);
  EXPECT_EQ(*m.at("i32").integer(), -70000);
  EXPECT_EQ(*m.at("u64").integer(), -1);  // all 64 bits taken as a signed value
  EXPECT_EQ(*m.at("i64").integer(), -(int64_t{1} << 40));
  EXPECT_EQ(*m.at("f32").floating(), static_cast<double>(0.1f));
  EXPECT_EQ(*m.at("f64").floating(), 2.25);
  EXPECT_TRUE(*m.at("flag").truth());
  EXPECT_FALSE(*m.at("off").truth());
  // A repeated key keeps its later value.
  EXPECT_EQ(*m.at("dup").text(), "later");
  // Invalid UTF-8 in keys and values is replaced with U+FFFD.
  EXPECT_EQ(*m.at("bad\xEF\xBF\xBDkey").text(), "v\xEF\xBF\xBD");
  // Array values, nested ones included, are skipped and not stored.
  EXPECT_EQ(m.count("tokenizer.ggml.tokens"), 0u);
  EXPECT_EQ(m.count("nested"), 0u);
  EXPECT_EQ(m.count("scores"), 0u);
}

TEST_F(GgufFiles, ReadsTensorTableWithAbsoluteOffsets) {
  const auto p = file("basic_v3");
  auto f = GgufFile::read(p);
  ASSERT_TRUE(f.ok()) << f.error().full();
  // The test takes the file size rounded up to a multiple of 32 as the data start, e.g. 1000
  // becomes 1024. Each tensor's stored offset is added to that start.
  const uint64_t start = (fs::file_size(p) + 31) / 32 * 32;
  const std::vector<GgufTensor> want = {
      {"token_embd.weight", {4096, 32000}, 12, start},
      {"scalar", {}, 0, start + 64},
      {"blk.0.attn_q.weight", {1, 2, 3, 4, 5, 6, 7, 8}, 1, start + 128},
  };
  EXPECT_EQ(f->tensors, want);

  auto v2 = GgufFile::read(file("basic_v2"));
  ASSERT_TRUE(v2.ok()) << v2.error().full();
  ASSERT_EQ(v2->tensors.size(), 1u);
  EXPECT_EQ(v2->tensors[0].dims, (std::vector<uint64_t>{2, 2}));

  auto none = GgufFile::read(file("no_tensors"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->tensors.empty());
}

// A string of 8192 bytes is kept. One of 8193 is read past and stored as empty, and parsing goes
// on with the next key.
TEST_F(GgufFiles, StringValuesAndCounts) {
  auto kept = header_of(file("text_8192"));
  ASSERT_TRUE(kept.ok()) << kept.error().full();
  EXPECT_EQ(kept->metadata.at("s").text()->size(), 8192u);
  EXPECT_EQ(*kept->metadata.at("after").integer(), 1);

  auto skipped = header_of(file("text_8193"));
  ASSERT_TRUE(skipped.ok()) << skipped.error().full();
  EXPECT_EQ(*skipped->metadata.at("s").text(), "");
  EXPECT_EQ(*skipped->metadata.at("after").integer(), 1);

  // 1000000 key/value pairs are accepted; 1000001 is refused in the next test.
  auto many = header_of(file("kv_1000000"));
  ASSERT_TRUE(many.ok()) << many.error().full();
  EXPECT_EQ(*many->metadata.at("").integer(), 7);

  auto nested = header_of(file("array_nested_ok"));
  ASSERT_TRUE(nested.ok()) << nested.error().full();
  EXPECT_EQ(*nested->metadata.at("after").integer(), 9);
  EXPECT_EQ(nested->metadata.count("k"), 0u);
}

TEST_F(GgufFiles, DataStartFollowsAlignment) {
  struct Case {
    const char* name;
    uint64_t start;
  };
  // The default alignment is 32, so 1000 becomes 1024. A u32 alignment of 64 gives 1030 to 1088.
  // Zero, a float-typed value, or minus one falls back to 32, so 1030 becomes 1056. A start
  // already on a multiple stays put.
  const Case cases[] = {
      {"align_default_1000", 1024}, {"align_u32_64_1000", 1024},   {"align_u32_64_1030", 1088},
      {"align_zero_1030", 1056},    {"align_f32_1030", 1056},      {"align_minus_one_1030", 1056},
      {"align_on_multiple_1024", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = GgufFile::read(file(c.name));
    ASSERT_TRUE(f.ok()) << f.error().full();
    ASSERT_EQ(f->tensors.size(), 1u);
    EXPECT_EQ(f->tensors[0].offset, c.start);
  }
}

TEST_F(GgufFiles, RefusesBrokenFilesWithTheirMessages) {
  struct Case {
    const char* name;
    std::string message;
  };
  auto shown = [](const char* name) { return display_path(file(name)); };
  const std::string end = "Unexpected end of GGUF header";
  // Versions 1 and 4 are refused. Oversized counts, deep arrays and bad tensors give "Corrupt"
  // messages naming the path. Lengths that run past the data mostly report an unexpected end.
  const Case cases[] = {
      {"version1", "Unsupported GGUF version 1 in " + shown("version1")},
      {"version4", "Unsupported GGUF version 4 in " + shown("version4")},
      {"short", end},
      {"not_gguf", "Not a GGUF file: " + shown("not_gguf")},
      {"kv_1000001", "Corrupt GGUF header in " + shown("kv_1000001")},
      {"tensors_2_63", "Corrupt GGUF header in " + shown("tensors_2_63")},
      {"text_past_end", end},
      {"long_text_past_end", end},
      {"string_len_2_31", "Corrupt GGUF string length 2147483648"},
      {"key_len_huge", end},
      {"tensor_name_huge", end},
      {"unknown_type", "Unknown GGUF value type 13 for key k"},
      {"unknown_elem_type", "Unknown GGUF array element type 13"},
      {"array_width_overflow", end},
      {"array_past_end", end},
      {"array_string_len_2_63", end},
      {"array_strings_lying_count", end},
      {"array_deep", "Corrupt GGUF header in " + shown("array_deep")},
      {"tensor_9_dims", "Corrupt GGUF tensor bad in " + shown("tensor_9_dims")},
      {"tensor_offset_overflow", "Corrupt GGUF tensor w in " + shown("tensor_offset_overflow")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = GgufFile::read(file(c.name));
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.message);
  }
}

// Every prefix of a valid file, from empty to one byte short, must fail with the same message.
TEST_F(GgufFiles, EveryTruncationFailsAsUnexpectedEnd) {
  const std::string whole = tarn_test::read_file(file("basic_v3"));
  tarn_test::TempDir dir;
  const auto p = dir / "cut.gguf";
  for (size_t n = 0; n < whole.size(); ++n) {
    tarn_test::write_file(p, whole.substr(0, n));
    auto f = GgufFile::read(p);
    ASSERT_FALSE(f.ok()) << "cut at " << n;
    ASSERT_EQ(f.error().message(), "Unexpected end of GGUF header") << "cut at " << n;
  }
}

TEST(Gguf, UnreadableFileNamesThePath) {
  tarn_test::TempDir dir;
  const auto missing = dir / "missing.gguf";
  auto f = GgufFile::read(missing);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "Could not read " + display_path(missing));
  // The error chains at least one underlying cause below its own message.
  EXPECT_GT(f.error().chain().size(), 1u);

  // A folder path is reported as a truncated header, not as an unreadable file.
  auto folder = GgufFile::read(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "Unexpected end of GGUF header");
}

}  // namespace
}  // namespace tarn_core::runtime::gguf
