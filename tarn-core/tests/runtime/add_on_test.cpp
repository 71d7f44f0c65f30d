/*
 * Tests reading, naming, merging and listing LoRA add-ons. It covers the safetensors reader, which
 * must refuse cut or malformed files, and the per-entry decoder. It also checks the file name
 * given to a merged copy, the merge against copies a Python script writes with numpy, and the
 * listing of saved looks from JSON records kept beside weight files. Helpers build safetensors
 * bytes by hand: an 8-byte length, the JSON header, then raw data. Expected error texts use '@'
 * for the displayed path.
 */
#include "tarn_core/runtime/add_on.h"

#include <sys/stat.h>
#include <utime.h>

#include <bit>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/test_support.h"

namespace tarn_core::runtime::add_on {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using tarn_test::TempDir;

// Copies v's bytes in host order, which gives the little-endian length prefix on a little-endian
// host.
std::string u64le(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// For header "{}" this gives the length 2 in 8 bytes, the two header bytes, then data.
std::string safetensors(const std::string& header, const std::string& data = {}) {
  return u64le(header.size()) + header + data;
}

template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string s;
  // Appends each value's in-memory bytes, so byte order is the host's.
  for (T v : values) s.append(reinterpret_cast<const char*>(&v), sizeof v);
  return s;
}

// The python fixture: base GGUF files, a LoRA file and the merged copy numpy computed of them.
class AddOnMerge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once per suite and shared by its tests, which only read the fixture files.
    dir_ = new TempDir();
    // Debian's python, where python3-numpy is installed.
    const std::string cmd = std::string("/usr/bin/python3 ") + TARN_SOURCE_DIR +
                            "/tarn-core/tests/data/make_add_on.py " + dir_->path().string();
    // A failing script stops the suite here rather than later on missing fixtures.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path fixture(const std::string& name) { return dir_->path() / name; }

  // Each test gets its own home, so merged copies never carry over between tests.
  TempDir home_;
  fs::path add_ons_ = home_ / "add-ons";
  static TempDir* dir_;
};
TempDir* AddOnMerge::dir_ = nullptr;

void set_mtime(const fs::path& p, time_t t) {
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

time_t mtime(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtime;
}

TEST_F(AddOnMerge, OutputIsByteIdenticalToNumpyAndIsReusedByName) {
  // merged_copy names the output from base, add-on and strength, and writes it into add_ons_.
  auto made = merged_copy(fixture("base.gguf"), fixture("lora.safetensors"), 0.8, add_ons_);
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(*made, add_ons_ / "base+lora@0.8.safetensors");
  const std::string cmp = "cmp " + made->string() + " " + fixture("expected.safetensors").string();
  EXPECT_EQ(std::system(cmp.c_str()), 0);
  // The temporary .part file is gone once the copy is complete.
  EXPECT_FALSE(fs::exists(add_ons_ / "base+lora@0.8.part"));

  // A reused copy is not merged again, only touched.
  tarn_test::write_file(*made, "kept");
  set_mtime(*made, 1'000'000);
  const time_t before = time(nullptr);
  auto again = merged_copy(fixture("base.gguf"), fixture("lora.safetensors"), 0.8, add_ons_);
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(*again, *made);
  EXPECT_EQ(tarn_test::read_file(*again), "kept");
  // Reuse touches the file, moving its mtime from 1,000,000 to now.
  EXPECT_GE(mtime(*again), before);
}

TEST_F(AddOnMerge, KeepsTheTwoNewestCopiesOfOneBase) {
  fs::create_directories(add_ons_);
  const auto old1 = add_ons_ / "base+lora@2.safetensors";
  const auto old2 = add_ons_ / "base+lora@3.safetensors";
  const auto other = add_ons_ / "other+lora@1.safetensors";
  const auto part = add_ons_ / "base+lora@4.part";
  const auto stuck = add_ons_ / "base+lora@5.safetensors";  // a folder: cannot be deleted
  // Writing stuck / "f" turns stuck into a folder holding a file.
  for (const auto& p : {old1, old2, other, part, stuck / "f"}) tarn_test::write_file(p, "x");
  set_mtime(stuck, 900'000);
  set_mtime(old1, 1'000'000);
  set_mtime(old2, 2'000'000);
  set_mtime(other, 500'000);
  set_mtime(part, 400'000);
  tarn_test::LogCapture log;
  // By mtime the base's copies are the new one, old2 (2,000,000), old1 (1,000,000) and stuck
  // (900,000). The two newest stay, old1 is deleted, and stuck fails with a warning. other names
  // another base and part is not a .safetensors, so both are left alone.
  auto made = merged_copy(fixture("base.gguf"), fixture("lora.safetensors"), 1.25, add_ons_);
  ASSERT_TRUE(made.ok()) << made.error().full();
  EXPECT_EQ(made->filename(), "base+lora@1.25.safetensors");
  EXPECT_NE(log.text().find(" WARN tarn_core::runtime::add_on: Could not delete the old merged copy " +
                            display_path(stuck) + ": "),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(fs::exists(*made));
  EXPECT_TRUE(fs::exists(old2));
  EXPECT_FALSE(fs::exists(old1));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(part));
}

TEST_F(AddOnMerge, RefusesAnUnsupportedBaseTensorByName) {
  const auto out = add_ons_ / "q.safetensors";
  fs::create_directories(add_ons_);
  // merge writes to the given out path and fails on a base tensor type it cannot merge into.
  auto r = merge(fixture("base_q4k.gguf"), fixture("lora.safetensors"), 0.8, out);
  ASSERT_FALSE(r.ok());
  const std::vector<std::string> want = {
      "Could not read blocks.5.self_attn.v.weight of " + display_path(fixture("base_q4k.gguf")),
      "blocks.5.self_attn.v.weight is of ggml type 12, which an add-on cannot be merged into"};
  EXPECT_EQ(r.error().chain(), want);
  EXPECT_FALSE(fs::exists(out));
  // The unfinished .part file stays behind after the failure, while out is never created.
  EXPECT_TRUE(fs::exists(add_ons_ / "q.part"));
}

TEST_F(AddOnMerge, ChecksTheAddOnBeforeTheBase) {
  const std::string f32x2 = bytes_of<float>({1.0f, 2.0f});
  struct Case {
    const char* what;
    std::string header;
    std::string data;
    std::string base;  // fixture name
    std::vector<std::string> chain;
  };
  const std::string lora = "lora_unet_blocks_0_self_attn_q";
  const std::string down = "\"" + lora + ".lora_down.weight\"";
  const std::string up = "\"" + lora + ".lora_up.weight\"";
  const std::string f32_entry = R"({"dtype":"F32","shape":[1,2],"data_offsets":[0,8]})";
  const std::string missing_base = "missing.gguf";  // never read: the add-on fails first
  // Each case is a hand-made add-on header; all but the last two fail before the base is opened,
  // so they name a base that does not exist.
  const std::vector<Case> cases = {
      {"no factors", R"({"__metadata__":{"a":"b"}})", "", missing_base, {"@ holds no LoRA weights"}},
      {"other module", R"({"lora_unet_blocks_0_norm_q.lora_down.weight":)" + f32_entry + "}", f32x2, missing_base,
       {"The add-on's lora_unet_blocks_0_norm_q is not a Wan weight Tarn knows"}},
      {"block too large", R"({"lora_unet_blocks_4294967296_ffn_0.lora_down.weight":)" + f32_entry + "}", f32x2,
       missing_base, {"The add-on's lora_unet_blocks_4294967296_ffn_0 is not a Wan weight Tarn knows"}},
      {"no up factor", "{" + down + ":" + f32_entry + "}", f32x2, missing_base,
       {"The add-on has no " + lora + ".lora_up.weight"}},
      {"bad down factor", "{" + down + R"(:{"dtype":"F64","shape":[1,2],"data_offsets":[0,8]}})", f32x2, missing_base,
       {"Could not read the add-on's " + lora + ".lora_down.weight", "dtype F64"}},
      {"rank 0", "{" + down + R"(:{"dtype":"F32","data_offsets":[0,8]},)" + up + ":" + f32_entry + "}", f32x2,
       missing_base, {"The add-on's " + lora + " has rank 0"}},
      {"bad alpha", "{" + down + ":" + f32_entry + "," + up + ":" + f32_entry + ",\"" + lora +
                        R"(.alpha":{"dtype":"F32","data_offsets":[0,80]}})",
       f32x2, missing_base, {"data out of the file"}},
      {"does not fit", "{" + down + ":" + f32_entry + "," + up + ":" + f32_entry + "}", f32x2, "base.gguf",
       {"The add-on's blocks.0.self_attn.q.weight does not fit the model's (16 x 48)"}},
      {"block 99", R"({"lora_unet_blocks_99_self_attn_q.lora_down.weight":)" + f32_entry +
                       R"(,"lora_unet_blocks_99_self_attn_q.lora_up.weight":)" + f32_entry + "}",
       f32x2, "base.gguf", {"The add-on changes blocks.99.self_attn.q.weight, which @base has not got"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = home_ / "case.safetensors";
    tarn_test::write_file(path, safetensors(c.header, c.data));
    const auto base = fixture(c.base);
    // Strength 1.0; out must not exist after any failure.
    auto r = merge(base, path, 1.0, home_ / "out.safetensors");
    ASSERT_FALSE(r.ok());
    std::vector<std::string> want = c.chain;
    for (auto& m : want) {
      // "@base" is replaced first, so the later check only finds the add-on's '@' at position 0.
      if (auto at = m.find("@base"); at != std::string::npos) m.replace(at, 5, display_path(base));
      if (auto at = m.find('@'); at != std::string::npos && at == 0) m.replace(at, 1, display_path(path));
    }
    EXPECT_EQ(r.error().chain(), want);
    EXPECT_FALSE(fs::exists(home_ / "out.safetensors"));
  }
}

TEST(AddOnReader, RefusesTruncatedAndHostileFiles) {
  TempDir dir;
  const std::string ok_header = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // "@" stands for the path; empty: reads
    size_t data_size = 0;
  };
  // Includes files too short for the length prefix, lengths past the end, and lengths that wrap
  // when the 8-byte prefix is added (2^64-8 plus 8 wraps to 0). It also has headers that are
  // empty, not an object, followed by text, cut off or nested very deep. Spaces padding a valid
  // header are accepted.
  const std::vector<Case> cases = {
      {"7 bytes", std::string(7, '\0'), "@ is not a safetensors file"},
      {"empty", "", "@ is not a safetensors file"},
      {"length past the end", u64le(100) + "{}", "@ is not a safetensors file"},
      {"length 2^64-1", u64le(~uint64_t{0}) + "{}", "@ is not a safetensors file"},
      {"length 2^64-8", u64le(~uint64_t{0} - 7) + std::string(16, ' '), "@ is not a safetensors file"},
      {"length 0", u64le(0) + "data", "@ has an unreadable header"},
      {"array", safetensors("[1,2]"), "@ has an unreadable header"},
      {"text", safetensors("\"t\""), "@ has an unreadable header"},
      {"trailing bytes", safetensors("{} x"), "@ has an unreadable header"},
      {"cut JSON", safetensors(R"({"t":{"dtype")"), "@ has an unreadable header"},
      {"deep nesting", safetensors(std::string(100000, '[')), "@ has an unreadable header"},
      {"padded", safetensors("  " + ok_header + "     ", bytes_of<float>({1, 2})), "", 8},
      {"ends at the header", safetensors("{}"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir / "a.safetensors";
    tarn_test::write_file(path, c.bytes);
    auto r = read_add_on(path);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      // data() is the bytes after the header: 8 for the padded case, none when the file ends at
      // the header.
      EXPECT_EQ(r->data().size(), c.data_size);
      continue;
    }
    ASSERT_FALSE(r.ok());
    std::string want = c.message;
    // Each failing case has one '@', replaced by the displayed path.
    want.replace(want.find('@'), 1, display_path(path));
    EXPECT_EQ(r.error().message(), want);
  }
  auto missing = read_add_on(dir / "none.safetensors");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Could not read " + display_path(dir / "none.safetensors"));
  // A missing file adds at least one cause under the top message.
  EXPECT_GE(missing.error().chain().size(), 2u);
}

TEST(AddOnReader, DecodesEntries) {
  // Five 16-bit values, then ten zero bytes, make 20 bytes; each case's offsets index into them.
  const std::string data = bytes_of<uint16_t>({0x3C00, 0x0001, 0xFC00, 0x7E01, 0x3F80}) + std::string(10, '\0');
  struct Case {
    const char* entry;
    std::vector<uint64_t> shape;
    std::vector<uint32_t> bits;  // of the values
    const char* error = nullptr;
  };
  // Shape keeps only entries that parse as non-negative integers, so [16,-1,3.5,8,1e2] gives
  // {16,8}, and a non-array shape gives {}. Offsets must be exactly two integers, with start not
  // past end and end at most 20. A range holding a partial element keeps whole elements only: 10
  // F32 bytes give 2 values, 3 BF16 bytes give 1.
  const std::vector<Case> cases = {
      {R"({"dtype":"F16","shape":[16,-1,3.5,8,1e2],"data_offsets":[0,8]})", {16, 8},
       {0x3F800000, 0x33800000, 0xFF800000, 0x7FC00000}},
      {R"({"dtype":"BF16","data_offsets":[8,11]})", {}, {0x3F800000}},
      {R"({"dtype":"F32","shape":"x","data_offsets":[10,20]})", {}, {0, 0}},
      {R"({"dtype":"F32","data_offsets":[0,0]})", {}, {}},
      {R"({"dtype":"F32","data_offsets":[4,2]})", {}, {}, "data out of the file"},
      {R"({"dtype":"F32","data_offsets":[0,21]})", {}, {}, "data out of the file"},
      {R"({"dtype":"F32","data_offsets":[0,5,9]})", {}, {}, "no data offsets"},
      {R"({"dtype":"F32","data_offsets":[0]})", {}, {}, "no data offsets"},
      {R"({"dtype":"F32","data_offsets":[0,2.0]})", {}, {}, "no data offsets"},
      {R"({"dtype":"F32"})", {}, {}, "no data offsets"},
      {R"([0,8])", {}, {}, "no data offsets"},
      {R"({"dtype":"F64","data_offsets":[0,8]})", {}, {}, "dtype F64"},
      {R"({"dtype":7,"data_offsets":[0,8]})", {}, {}, "dtype "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = read_tensor(json::parse(c.entry), data);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->shape, c.shape);
    std::vector<uint32_t> bits;
    for (float v : r->values) bits.push_back(std::bit_cast<uint32_t>(v));
    EXPECT_EQ(bits, c.bits);
  }
  const json header = {{"k", json::parse(R"({"dtype":"F64","data_offsets":[0,8]})")}};
  // add_on_tensor looks the name up in the header; a missing key and an unreadable entry give
  // different messages.
  auto missing = add_on_tensor(header, data, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(), "The add-on has no x");
  auto bad = add_on_tensor(header, data, "k");
  ASSERT_FALSE(bad.ok());
  // full() joins the chain with ": ", the outer context first and read_tensor's own message last.
  EXPECT_EQ(bad.error().full(), "Could not read the add-on's k: dtype F64");
}

TEST(AddOnNames, MergedName) {
  struct Case {
    const char* base;
    const char* add_on;
    double strength;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"/m/wan/wan2.1-t2v-1.3b-Q8_0.gguf", "/a/looks/my-look.safetensors", 1.25,
       "wan2.1-t2v-1.3b-Q8_0+my-look@1.25.safetensors"},
      {"base.gguf", "lora.safetensors", 1.0, "base+lora@1.safetensors"},
      {"base.gguf", "lora.safetensors", 0.8, "base+lora@0.8.safetensors"},
      {"base.gguf", "lora.safetensors", 1e21, "base+lora@1000000000000000000000.safetensors"},
      {"base.gguf", "lora.safetensors", 1e-7, "base+lora@0.0000001.safetensors"},
      {".hidden", "noext", 2.5, ".hidden+noext@2.5.safetensors"},
      {"a/b\xff.gguf", "c", 3, "b\xEF\xBF\xBD+c@3.safetensors"},
  };
  // A name is the base stem, '+', the add-on stem, '@', then the strength in plain decimal without
  // exponent or trailing zeros, then .safetensors. An invalid UTF-8 byte in a stem is replaced.
  for (const auto& c : cases) EXPECT_EQ(merged_name(c.base, c.add_on, c.strength), c.name);
}

TEST(AddOnLooks, ListsAndFindsKeptLooks) {
  TempDir dir;
  // createdAt strings are compared as text to order the looks.
  auto record = [](const std::string& slug, const std::string& created) {
    return json{{"slug", slug}, {"name", "N " + slug}, {"base", "wan2.1-t2v-1.3b"},
                {"strength", 0.9},  {"run", nullptr},     {"createdAt", created}}
        .dump(2);
  };
  auto keep = [&](const std::string& file, const std::string& slug, const std::string& created, bool weights = true) {
    tarn_test::write_file(dir / (file + ".json"), record(slug, created));
    if (weights) tarn_test::write_file(dir / (file + ".safetensors"), "w");
  };
  // Two records share the slug sunset; both are listed, and lookup picks the newer one.
  keep("old", "sunset", "2026-01-01T00:00:00Z");
  keep("new", "sunset", "2026-03-01T00:00:00Z");
  keep("mid", "rain", "2026-02-01T00:00:00Z");
  // lonely has no weights file and folder's weights path is a directory, so neither is listed.
  keep("lonely", "lonely", "2026-04-01T00:00:00Z", false);
  keep("folder", "folder", "2026-04-02T00:00:00Z", false);
  fs::create_directories(dir / "folder.safetensors");
  // An upper-case .JSON extension is not picked up.
  tarn_test::write_file(dir / "upper.JSON", record("upper", "2026-05-01T00:00:00Z"));
  tarn_test::write_file(dir / "upper.safetensors", "w");
  // A record with a duplicated key is skipped.
  tarn_test::write_file(dir / "twice.json", R"({"slug":"a","slug":"b","name":"n","base":"b","strength":1,"createdAt":"z"})");
  tarn_test::write_file(dir / "twice.safetensors", "w");
  // A strength given as a string makes the record skipped.
  tarn_test::write_file(dir / "bad.json", R"({"slug":"bad","name":"n","base":"b","strength":"1","createdAt":"z"})");
  tarn_test::write_file(dir / "bad.safetensors", "w");
  // A folder in a record's place cannot be read.
  fs::create_directories(dir / "hollow.json");
  tarn_test::write_file(dir / "hollow.safetensors", "w");

  std::vector<std::string> order;
  // Only the two sunset records and rain are listed, newest createdAt first.
  for (const auto& look : sorted_entries(dir.path())) order.push_back(look.slug + "@" + look.created_at);
  EXPECT_EQ(order, (std::vector<std::string>{"sunset@2026-03-01T00:00:00Z", "rain@2026-02-01T00:00:00Z",
                                             "sunset@2026-01-01T00:00:00Z"}));
  // A missing folder lists nothing rather than failing.
  EXPECT_TRUE(sorted_entries(dir / "nowhere").empty());

  auto found = look_file("look:sunset", dir.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first.created_at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(found->first.strength, 0.9);
  // The returned path is built from the slug, not from the record's own file name.
  EXPECT_EQ(found->second, dir / "sunset.safetensors");
  // Lookup needs the exact "look:" prefix and a non-empty slug of a listed look.
  for (const char* id : {"look:", "Look:sunset", "wan2.1-t2v-1.3b", "look:lonely", "look:upper", "look:snow"}) {
    EXPECT_FALSE(look_file(id, dir.path()).has_value()) << id;
  }
}

}  // namespace
}  // namespace tarn_core::runtime::add_on
