/*
 * Covers side records, the JSON files kept next to model files under the file name plus ".json".
 * file_slug turns file names into ids, and write_side_record writes a record for a catalogue
 * artifact. local_side_record builds one for a file found on disk, and read_side_record turns a
 * parsed record plus the header's facts into an InstalledModel.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gguf_writer.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono;

// Builds a UTC timestamp with nanosecond precision to compare against parsed downloadedAt values.
time_text::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return time_point_cast<nanoseconds>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                                      nanoseconds{ns});
}

// Slugs are lower case, with each run of other characters turned into one hyphen and trimmed at
// the ends. Only the last extension is dropped, and only if it is a model extension (.gguf, .bin,
// .safetensors, in any case), so "archive.npz" keeps "npz". Some non-ASCII letters fold to ASCII
// while others and invalid bytes split words.
TEST(SideRecordSlug, NamesWithoutACatalogueMatch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Model (Final).GGUF", "my-model-final"},
      {"---.gguf", ""},
      {"Llama-3.2-1B.Q4.bin", "llama-3-2-1b-q4"},
      {"weights.SafeTensors", "weights"},
      {"archive.npz", "archive-npz"},
      {"Caf\xC3\xA9 m\xC3\xB6""del.gguf", "caf-m-del"},
      {"\xE2\x84\xAA""elvin.gguf", "kelvin"},
      {"bad\xFF""name.gguf", "bad-name"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(file_slug(name), slug) << name;
}

class SideRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // pic has three artifacts: the first two are GGUF files with hashes and the middle one a
    // safetensors file without one. nCtx is given as text.
    auto cat = Catalog::parse(R"({"models":[
      {"id":"pic","displayName":"Pic","family":"pics","task":"image","defaults":{"nCtx":"4096"},
       "artifacts":[{"file":"Pic-Main.gguf","sha256":"aa"},{"file":"pic-vae.safetensors"},{"file":"pic-te.gguf","sha256":"cc"}]},
      {"id":"plain","family":"p","artifacts":[{"file":"plain.gguf"}]}]})");
    ASSERT_TRUE(cat.ok());
    catalog_ = std::move(cat).value();
  }
  tarn_test::TempDir dir_;
  Catalog catalog_;
};

TEST_F(SideRecords, CatalogueRecordHasItsKeysInOrder) {
  const CatalogModel& pic = catalog_.models[0];
  // Each artifact gets a different length (10 + i) so bytes can be checked, and only the first is
  // written as the model, the rest as components.
  for (size_t i = 0; i < pic.artifacts.size(); ++i) {
    const auto& a = pic.artifacts[i];
    tarn_test::write_file(dir_ / a.file, std::string(10 + i, 'x'));
    ASSERT_TRUE(write_side_record(dir_ / a.file, pic, a.sha256, i == 0).ok());
  }
  const std::string text = tarn_test::read_file(dir_ / "Pic-Main.gguf.json");
  ASSERT_FALSE(text.empty());
  // The record ends without a trailing newline.
  EXPECT_NE(text.back(), '\n');
  auto j = ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "displayName", "family", "task", "source", "sha256",
                                            "bytes", "downloadedAt", "defaultCtx"}));
  // side_record_text must reproduce the file byte for byte.
  EXPECT_EQ(text, side_record_text(j));  // two-space indent, ": " separators
  EXPECT_NE(text.find("\n  \"id\": \"pic\",\n"), std::string::npos) << text;
  EXPECT_EQ(j["role"], "model");
  EXPECT_EQ(j["bytes"], 10);
  // defaultCtx is written as a number although the catalogue gives "4096" as text.
  EXPECT_EQ(j["defaultCtx"], 4096);
  EXPECT_EQ(j["sha256"], "aa");
  ASSERT_TRUE(time_text::parse_rfc3339(j["downloadedAt"].get<std::string>()));
  // downloadedAt is stamped at write time.
  EXPECT_LT(abs(system_clock::now() - *time_text::parse_rfc3339(j["downloadedAt"].get<std::string>())), minutes(1));

  auto vae = ordered_json::parse(tarn_test::read_file(dir_ / "pic-vae.safetensors.json"));
  EXPECT_EQ(vae["role"], "component");
  // An artifact without a hash is recorded with a null sha256.
  EXPECT_TRUE(vae["sha256"].is_null());
  EXPECT_EQ(ordered_json::parse(tarn_test::read_file(dir_ / "pic-te.gguf.json"))["role"], "component");

  const CatalogModel& plain = catalog_.models[1];
  tarn_test::write_file(dir_ / "plain.gguf", "x");
  ASSERT_TRUE(write_side_record(dir_ / "plain.gguf", plain, std::nullopt, true).ok());
  // A catalogue model with no nCtx default gets 8192.
  EXPECT_EQ(ordered_json::parse(tarn_test::read_file(dir_ / "plain.gguf.json"))["defaultCtx"], 8192);

  auto missing = write_side_record(dir_ / "nothing.gguf", plain, std::nullopt, true);
  ASSERT_FALSE(missing.ok());
  // A missing model file fails with only the system error text, and no record is left behind.
  EXPECT_EQ(missing.error().full(), "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "nothing.gguf.json"));

  // A folder where the record must go.
  fs::create_directories(dir_ / "blocked.gguf.json");
  // A directory already at the record's path makes the write fail.
  tarn_test::write_file(dir_ / "blocked.gguf", "x");
  auto blocked = write_side_record(dir_ / "blocked.gguf", plain, std::nullopt, true);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Could not write " + (dir_ / "blocked.gguf.json").string());
}

TEST_F(SideRecords, LocalRecordMatchesTheCatalogueByNameIgnoringCase) {
  GgufFacts facts;
  facts.architecture = "bert";
  facts.metadata["general.name"] = {std::string("Embedder")};
  // The file name matches the catalogue artifact "Pic-Main.gguf" despite its case. The record then
  // takes the catalogue's fields with source "catalog", no role key and the given byte count, and
  // ignores the header's name.
  auto matched = local_side_record("pic-main.GGUF", facts, catalog_, 77);
  EXPECT_EQ(matched.dump(), R"({"id":"pic","displayName":"Pic","family":"pics","task":"image","source":"catalog",)"
                            R"("downloadedAt":)" + matched["downloadedAt"].dump() + R"(,"bytes":77})");
  // With no match the id is the file's slug, displayName comes from general.name, family from the
  // architecture, and task is "embed" for bert.
  auto local = local_side_record("My Model (Final).GGUF", facts, catalog_, 5);
  EXPECT_EQ(local.dump(), R"({"id":"my-model-final","displayName":"Embedder","family":"bert","task":"embed",)"
                          R"("source":"local","downloadedAt":)" + local["downloadedAt"].dump() + R"(,"bytes":5})");
  facts.architecture = "llama";
  // A non-embedding architecture gets the task "chat".
  EXPECT_EQ(local_side_record("x.gguf", facts, catalog_, 5)["task"], "chat");
}

TEST_F(SideRecords, ReadingARecordIntoAnEntry) {
  // A minimal whole language model header (10 tensors for 2 layers) and a copy that differs only
  // in being marked as a projector.
  auto lm = std::make_shared<const GgufFacts>([] {
    GgufFacts f;
    f.architecture = "llama";
    f.metadata["general.architecture"] = {std::string("llama")};
    f.metadata["general.name"] = {std::string("Header Name")};
    f.metadata["llama.block_count"] = {int64_t{2}};
    f.metadata["llama.context_length"] = {int64_t{2}};
    f.metadata["llama.embedding_length"] = {int64_t{2}};
    f.tensor_count = 10;
    return f;
  }());
  auto projector = std::make_shared<const GgufFacts>([&] {
    GgufFacts f = *lm;
    f.metadata["general.type"] = {std::string("mmproj")};
    return f;
  }());
  const fs::path file = "/models/x/file.gguf";

  // A wrongly typed task is turned into text, and an unparsable date gives no time. Without facts,
  // the display name falls back to the file name and the source to "local". The size always comes
  // from the argument.
  auto e = read_side_record(ordered_json::parse(R"({"task":5,"downloadedAt":"yesterday"})"), file, nullptr, 9, false);
  EXPECT_EQ(e.task, "5");
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.source, "local");
  EXPECT_EQ(e.display_name, "file.gguf");
  EXPECT_EQ(e.family, "");
  EXPECT_EQ(e.downloaded_at, std::nullopt);
  EXPECT_EQ(e.size, 9u);

  // JSON that is not an object is read as an empty record, so task, name and family come from the
  // header facts. The shared flag and the facts pointer are passed through.
  e = read_side_record(ordered_json::parse(R"([1,2])"), file, lm, 9, true);
  EXPECT_EQ(e.task, "chat");
  EXPECT_EQ(e.display_name, "Header Name");
  EXPECT_EQ(e.family, "llama");
  EXPECT_TRUE(e.shared);
  EXPECT_EQ(e.facts, lm);

  // For a local record the header is checked, so projector facts turn the task into "unsupported"
  // with the problem sentence. The record's bytes are ignored, and the +01:00 time is converted to
  // UTC (03:04 becomes 02:04).
  e = read_side_record(ordered_json::parse(R"({"id":"p","task":"chat","sha256":"ab","bytes":1,
      "downloadedAt":"2026-01-02T03:04:05.250+01:00"})"), file, projector, 9, false);
  EXPECT_EQ(e.task, "unsupported");
  EXPECT_EQ(e.problem, "it is a vision projector, not a language model");
  EXPECT_EQ(e.sha256, "ab");
  EXPECT_EQ(e.downloaded_at, at(2026, 1, 2, 2, 4, 5, 250000000));
  EXPECT_EQ(e.size, 9u);

  // A catalogue file is not checked.
  e = read_side_record(ordered_json::parse(R"({"source":"catalog","task":"chat"})"), file, projector, 9, false);
  EXPECT_EQ(e.task, "chat");
  EXPECT_EQ(e.problem, std::nullopt);
}

}  // namespace
}  // namespace tarn_core::runtime
