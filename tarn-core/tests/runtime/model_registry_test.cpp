/*
 * Runs a ModelRegistry over a temporary home with the built-in catalogue. The tests cover which
 * files under models/ and the optional shared folder are listed, when a catalogue model counts as
 * installed, scan caching and reuse of unchanged files, lookups and paths, add-on paths, deletion
 * rules, and RuntimeParts loading. make builds each registry with an env lookup that answers only
 * TARN_RS_SHARED_MODELS, and install lays out a catalogue model's files with their side records.
 */
#include "tarn_core/runtime/model_registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "gguf_writer.h"
#include "log_capture.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/gpu_inventory.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tarn_test::count;

// Keeps list order, so tests also check the order in which entries are listed.
std::vector<std::string> ids(const std::vector<InstalledModel>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.id);
  return out;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cat = Catalog::parse(builtin_catalog_text());
    ASSERT_TRUE(cat.ok());
    catalog_ = std::make_shared<const Catalog>(std::move(cat).value());
    fs::create_directories(models());
  }

  fs::path models() const { return home_.path() / "models"; }
  fs::path shared() const { return home_.path() / "shared"; }

  // cache_for sets how long entries() reuses a scan. with_shared points TARN_RS_SHARED_MODELS at
  // the shared folder, and every other variable reads as unset.
  std::shared_ptr<ModelRegistry> make(std::chrono::milliseconds cache_for = std::chrono::seconds(2),
                                      bool with_shared = false) {
    ModelRegistry::Options o;
    o.cache_for = cache_for;
    const std::string dir = shared().string();
    o.env = [with_shared, dir](const char* name) -> std::optional<std::string> {
      if (with_shared && std::string(name) == "TARN_RS_SHARED_MODELS") return dir;
      return std::nullopt;
    };
    return std::make_shared<ModelRegistry>(Paths::at(home_.path()), catalog_, downloader::client(), o);
  }

  // Dereferences without a check, so only ids in the built-in catalogue may be passed.
  const CatalogModel& model(const std::string& id) const { return *catalog_->find(id); }

  // Puts every required file of a catalogue model in place with its side records.
  void install(const fs::path& folder, const std::string& id) {
    const auto& m = model(id);
    // A chat model's own file is a GGUF whose header the registry reads.
    tarn_test::install_model(folder, m, [&m](const fs::path& file, const Artifact& a) {
      if (m.task == "chat" && a.file == m.artifacts.front().file) {
        tarn_test::write_gguf(file, tarn_test::language_model_kvs("qwen3", "Qwen3"));
      } else {
        tarn_test::weights_of(file, a);
      }
    });
  }

  tarn_test::TempDir home_;
  std::shared_ptr<const Catalog> catalog_;
};

// The shared folder is configured but does not exist, and models/ is removed too.
TEST_F(Registry, MissingFoldersGiveNothing) {
  tarn_test::LogCapture log;
  fs::remove_all(models());
  auto r = make(std::chrono::seconds(2), true);
  // A configured shared folder that does not exist is reported as none, and nothing is logged.
  EXPECT_EQ(r->shared_dir(), std::nullopt);
  EXPECT_TRUE(r->entries().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(Registry, ListsWhatIsThereAndNothingElse) {
  tarn_test::LogCapture log;
  install(models(), "qwen3-1.7b-q4km");
  install(models(), "wan2.1-t2v-1.3b");
  // Its VAE is still downloading.
  install(models(), "wan2.2-ti2v-5b");
  // Renaming the VAE to .part makes wan2.2 look unfinished, so it must not be listed.
  fs::rename(models() / "wan" / "wan2.2_vae.safetensors", models() / "wan" / "wan2.2_vae.safetensors.part");
  tarn_test::write_gguf(models() / "My Model (Final).GGUF", tarn_test::language_model_kvs("llama", "Final"));
  // A .part next to pending.gguf hides it until the .part is gone.
  tarn_test::write_gguf(models() / "local" / "pending.gguf", tarn_test::language_model_kvs());
  tarn_test::write_file(models() / "local" / "pending.gguf.part", "half");
  // three.gguf two folders down is listed, while four.gguf three folders down is not.
  tarn_test::write_gguf(models() / "a" / "b" / "three.gguf", tarn_test::language_model_kvs("qwen2", "Three"));
  tarn_test::write_gguf(models() / "a" / "b" / "c" / "four.gguf", tarn_test::language_model_kvs());
  // Both links form loops; the expected ids show no file listed twice through them.
  fs::create_directory_symlink(models(), models() / "a" / "loop");
  fs::create_directory_symlink(models() / "a", models() / "a" / "b" / "up");
  tarn_test::write_gguf(models() / "broken.gguf", tarn_test::language_model_kvs());
  // An invalid side record makes its model unreadable rather than rebuilt from the header.
  tarn_test::write_file(models() / "broken.gguf.json", "{\"id\": ");
  // A safetensors file without a record is neither listed nor given one.
  tarn_test::write_file(models() / "stray.safetensors", "no record");
  tarn_test::write_file(models() / "notes.txt", "not a model");
  // A clip header is listed but marked unsupported.
  tarn_test::write_gguf(models() / "vision.gguf",
                        {{"general.architecture", std::string("clip")}, {"general.name", std::string("Eyes")}});
  // Shared: a copy of the own chat model (hidden) and a model of its own, listed without a record on disk.
  install(shared(), "qwen3-1.7b-q4km");
  // A shared model with no record, listed from its header alone.
  tarn_test::write_gguf(shared() / "Other.gguf", tarn_test::language_model_kvs("gemma", "Other One"));

  auto r = make(std::chrono::seconds(2), true);
  ASSERT_EQ(r->shared_dir(), shared());
  auto list = r->entries();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"my-model-final", "qwen3-1.7b-q4km", "wan2.1-t2v-1.3b", "three",
                                                 "vision", "other"}));
  ASSERT_EQ(list.size(), 6u);

  const auto& mine = list[0];
  EXPECT_EQ(mine.display_name, "Final");
  EXPECT_EQ(mine.family, "llama");
  EXPECT_EQ(mine.task, "chat");
  EXPECT_EQ(mine.source, "local");
  EXPECT_EQ(mine.problem, std::nullopt);
  EXPECT_TRUE(mine.downloaded_at);
  EXPECT_EQ(mine.size, fs::file_size(models() / "My Model (Final).GGUF"));
  ASSERT_TRUE(mine.facts);
  EXPECT_FALSE(mine.shared);
  // A local file in models/ gets a record written on first scan, with these keys in this order.
  auto written = ordered_json::parse(tarn_test::read_file(models() / "My Model (Final).GGUF.json"));
  std::vector<std::string> keys;
  for (auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "family", "task", "source", "downloadedAt", "bytes"}));

  const auto& qwen = list[1];
  EXPECT_EQ(qwen.source, "catalog");
  EXPECT_EQ(qwen.display_name, "Qwen3 1.7B");
  EXPECT_EQ(qwen.sha256, model("qwen3-1.7b-q4km").artifacts[0].sha256);
  EXPECT_EQ(qwen.path, models() / "qwen3" / "Qwen3-1.7B-Q4_K_M.gguf");
  EXPECT_FALSE(qwen.shared);
  EXPECT_EQ(list[2].task, "video");
  EXPECT_EQ(list[2].facts, nullptr);  // a video model's file is never opened

  EXPECT_EQ(list[4].task, "unsupported");
  EXPECT_EQ(list[4].problem, "its architecture 'clip' is a vision encoder or projector, not a language model");

  const auto& other = list[5];
  EXPECT_TRUE(other.shared);
  EXPECT_EQ(other.display_name, "Other One");
  // No record is written into the shared folder.
  EXPECT_FALSE(fs::exists(shared() / "Other.gguf.json"));

  EXPECT_FALSE(fs::exists(models() / "stray.safetensors.json"));
  // One warning per scan for the broken record, naming both the model file and the record.
  EXPECT_EQ(count(log.text(), "Skipping unreadable model"), 1u) << log.text();
  EXPECT_NE(log.text().find(" WARN tarn_core::runtime::model_registry: Skipping unreadable model " +
                            (models() / "broken.gguf").string() + ": " + (models() / "broken.gguf.json").string() +
                            " is not valid JSON: "),
            std::string::npos)
      << log.text();

  // The broken record is tried, and warned about, on every scan.
  r->clear_cache();
  // After clearing the cache the broken record is read, and warned about, again.
  EXPECT_EQ(ids(r->entries()).size(), 6u);
  EXPECT_EQ(count(log.text(), "Skipping unreadable model"), 2u);

  // The finished download is listed once its .part is gone.
  fs::remove(models() / "local" / "pending.gguf.part");
  fs::rename(models() / "wan" / "wan2.2_vae.safetensors.part", models() / "wan" / "wan2.2_vae.safetensors");
  EXPECT_EQ(r->entries().size(), 6u);  // still cached
  r->clear_cache();
  // With both .part files gone, wan2.2 and pending now appear.
  EXPECT_EQ(ids(r->entries()), (std::vector<std::string>{"my-model-final", "qwen3-1.7b-q4km", "wan2.1-t2v-1.3b",
                                                         "wan2.2-ti2v-5b", "pending", "three", "vision", "other"}));
}

// A catalogue model is listed only with every required file in its folder and none still
// downloading; a file copied in by hand counts under its catalogue name in any letter case.
TEST_F(Registry, CatalogueModelsNeedTheirRequiredFiles) {
  const fs::path wan = models() / "wan";
  const fs::path vae = wan / "wan_2.1_vae.safetensors";
  // Writes a GGUF under a catalogue file name with no side record, as if copied in by hand.
  const auto hand_copied = [&](const fs::path& p) { tarn_test::write_gguf(p, tarn_test::language_model_kvs()); };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> want;
  } cases[] = {
      {"complete without the optional add-on", [&] { install(models(), "wan2.1-t2v-1.3b"); }, {"wan2.1-t2v-1.3b"}},
      {"a required file missing",
       [&] {
         install(models(), "wan2.1-t2v-1.3b");
         fs::remove(vae);
       },
       {}},
      {"a required file still downloading",
       [&] {
         install(models(), "wan2.1-t2v-1.3b");
         tarn_test::write_file(downloader::with_suffix(vae, ".part"), "more");
       },
       {}},
      {"a hand-copied chat model in another letter case",
       [&] { hand_copied(models() / "qwen3" / "qwen3-1.7b-q4_k_m.GGUF"); },
       {"qwen3-1.7b-q4km"}},
      {"a hand-copied video model without its other files",
       [&] { hand_copied(wan / "wan2.1-t2v-1.3b-Q8_0.gguf"); },
       {}},
      {"a hand-copied video model with its other files",
       [&] {
         hand_copied(wan / "wan2.1-t2v-1.3b-Q8_0.gguf");
         const fs::path encoder = wan / "UMT5-XXL-encoder-Q5_K_M.gguf";
         tarn_test::write_file(encoder, "encoder");
         // The encoder gets a side record as a component of the 1.3B model, while the VAE is left
         // as a bare file.
         ASSERT_TRUE(write_side_record(encoder, model("wan2.1-t2v-1.3b"), std::nullopt, false).ok());
         tarn_test::write_file(vae, "vae");
       },
       {"wan2.1-t2v-1.3b"}},
  };
  // Each case starts from an empty models folder and a new registry, so no cached scan carries
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models());
    fs::create_directories(models());
    c.setup();
    EXPECT_EQ(ids(make()->entries()), c.want);
  }
}

TEST_F(Registry, CacheLastsItsDurationAndUnchangedFilesAreNotReadAgain) {
  tarn_test::write_gguf(models() / "one.gguf", tarn_test::language_model_kvs());
  auto r = make(std::chrono::hours(1));
  ASSERT_EQ(ids(r->entries()), (std::vector<std::string>{"one"}));
  tarn_test::write_gguf(models() / "two.gguf", tarn_test::language_model_kvs());
  // Within the hour-long cache the new file is not seen until clear_cache.
  EXPECT_EQ(r->entries().size(), 1u);
  r->clear_cache();
  EXPECT_EQ(r->entries().size(), 2u);

  // Same length and times: the remembered entry stands in for a header that now would not read.
  struct stat before {};
  // Saves the access and modification times so they can be put back after the overwrite.
  ASSERT_EQ(::stat((models() / "one.gguf").c_str(), &before), 0);
  const auto size = fs::file_size(models() / "one.gguf");
  // Same length, but the header no longer parses.
  tarn_test::write_file(models() / "one.gguf", std::string(size, 'z'));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // With length and times restored, the file looks unchanged to the registry.
  ASSERT_EQ(::utimensat(AT_FDCWD, (models() / "one.gguf").c_str(), times, 0), 0);
  // A new registry remembers nothing, so it must parse the header and drops one.gguf.
  auto fresh = make(std::chrono::milliseconds(0));
  EXPECT_EQ(ids(fresh->entries()), (std::vector<std::string>{"two"}));  // it must read the header, and fails
  r->clear_cache();
  // r remembered one.gguf from its earlier scan and reuses that entry instead of reading the file
  // again.
  EXPECT_EQ(ids(r->entries()), (std::vector<std::string>{"one", "two"}));

  // A zero cache rescans on every entries() call, so three.gguf shows at once.
  auto zero = make(std::chrono::milliseconds(0));
  EXPECT_EQ(zero->entries().size(), 1u);
  tarn_test::write_gguf(models() / "three.gguf", tarn_test::language_model_kvs());
  EXPECT_EQ(zero->entries().size(), 2u);
}

TEST_F(Registry, DuplicatesGetFindAndPaths) {
  auto kvs = tarn_test::language_model_kvs();
  tarn_test::write_gguf(models() / "b" / "dup.gguf", kvs);
  // The a/ and b/ files share the id "dup"; their records name them "A" and "B".
  tarn_test::write_gguf(models() / "a" / "Dup.gguf", kvs);
  tarn_test::write_file(models() / "a" / "Dup.gguf.json", R"({"id":"dup","task":"image","displayName":"A"})");
  tarn_test::write_file(models() / "b" / "dup.gguf.json", R"({"id":"dup","task":"image","displayName":"B"})");
  tarn_test::write_file(models() / "img.bin", "x");
  tarn_test::write_file(models() / "img.bin.json", R"({"id":"pic","task":"image"})");
  tarn_test::write_file(models() / "comp.gguf", "x");
  // A record with role "component" keeps its file out of the list.
  tarn_test::write_file(models() / "comp.gguf.json", R"({"id":"c","role":"component"})");
  auto r = make();
  // Entries with the same id are both listed.
  EXPECT_EQ(ids(r->entries()), (std::vector<std::string>{"dup", "dup", "pic"}));
  // get returns the first listed entry with that id, here the one under a/.
  EXPECT_EQ(r->get("dup")->display_name, "A");
  EXPECT_EQ(r->get("c"), std::nullopt);
  // find prefers an exact id, and otherwise falls back to the first entry of the task. A task with
  // no entries gives nullopt.
  EXPECT_EQ(r->find("image", std::string("pic"))->id, "pic");
  EXPECT_EQ(r->find("image", std::string("none"))->display_name, "A");
  EXPECT_EQ(r->find("image", std::nullopt)->display_name, "A");
  EXPECT_EQ(r->find("video", std::nullopt), std::nullopt);

  CatalogModel flat;
  flat.family = "";
  // A model with no family keeps its files at the models root; otherwise they go in the family's
  // folder.
  EXPECT_EQ(r->model_path(flat, "f.gguf"), models() / "f.gguf");
  EXPECT_EQ(r->model_path(model("wan2.1-t2v-1.3b"), "x.gguf"), models() / "wan" / "x.gguf");
  // The same path always gives the same lock object, and different paths give different ones.
  EXPECT_EQ(r->file_lock(models() / "x"), r->file_lock(models() / "x"));
  EXPECT_NE(r->file_lock(models() / "x"), r->file_lock(models() / "y"));
}

TEST_F(Registry, AddOnPathNeedsACompleteOptionalFile) {
  install(models(), "wan2.1-t2v-1.3b");
  auto r = make();
  auto entry = r->get("wan2.1-t2v-1.3b");
  ASSERT_TRUE(entry);
  const std::string add_on = "tarn-realism-wan2.1-t2v-1.3b-v1.safetensors";
  // An optional file that is not there yet gives no path.
  EXPECT_EQ(r->add_on_path(*entry, add_on), std::nullopt);
  // A required file of the model is not accepted as an add-on.
  EXPECT_EQ(r->add_on_path(*entry, "wan_2.1_vae.safetensors"), std::nullopt);  // not optional
  tarn_test::write_file(models() / "wan" / add_on, "lora");
  tarn_test::write_file(models() / "wan" / (add_on + ".part"), "more");
  // A file with a .part beside it is still downloading and does not count.
  EXPECT_EQ(r->add_on_path(*entry, add_on), std::nullopt);
  fs::remove(models() / "wan" / (add_on + ".part"));
  EXPECT_EQ(r->add_on_path(*entry, add_on), models() / "wan" / add_on);
  InstalledModel local = *entry;
  local.id = "local";
  // An entry whose id is not a catalogue model has no add-ons.
  EXPECT_EQ(r->add_on_path(local, add_on), std::nullopt);
}

TEST_F(Registry, DeleteRefusesSharedAndOutsideFiles) {
  tarn_test::LogCapture log;
  tarn_test::write_gguf(shared() / "Other.gguf", tarn_test::language_model_kvs("gemma", "Other One"));
  auto r = make(std::chrono::seconds(2), true);
  // A model found only in the shared folder cannot be deleted, and its file stays.
  auto res = r->delete_model("other");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Other One is in the previous Tarn's models folder (" + shared().string() +
                                       "), which this Tarn only reads. Delete it from there.");
  EXPECT_TRUE(fs::exists(shared() / "Other.gguf"));

  tarn_test::write_file(home_ / "elsewhere.gguf", "x");
  EXPECT_FALSE(r->delete_file(home_ / "elsewhere.gguf"));
  // A path that leads out through ".." is refused like a plain outside path; each refusal is
  // warned about.
  EXPECT_FALSE(r->delete_file(models() / ".." / "elsewhere.gguf"));
  EXPECT_TRUE(fs::exists(home_ / "elsewhere.gguf"));
  EXPECT_NE(log.text().find(" WARN tarn_core::runtime::model_registry: Not deleting " +
                            (home_ / "elsewhere.gguf").string() + ": it is outside this app's models folder"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(count(log.text(), "Not deleting"), 2u);

  // A missing file and a directory both return false, and the directory failure is logged.
  EXPECT_FALSE(r->delete_file(models() / "absent.gguf"));
  fs::create_directories(models() / "folder.gguf");
  EXPECT_FALSE(r->delete_file(models() / "folder.gguf"));
  EXPECT_NE(log.text().find("Could not delete " + (models() / "folder.gguf").string() + ": "), std::string::npos);

  // Unknown ids delete nothing but still clear the cache.
  auto cached = make(std::chrono::hours(1));
  EXPECT_TRUE(cached->entries().empty());
  tarn_test::write_gguf(models() / "late.gguf", tarn_test::language_model_kvs());
  // An unknown id returns false rather than an error, and the next entries() call still rescans.
  EXPECT_EQ(cached->delete_model("nobody").value_or(true), false);
  EXPECT_EQ(cached->entries().size(), 1u);
}

TEST_F(Registry, DeleteKeepsFilesAnotherWanModelNeeds) {
  // Both Wan 2.1 models share the encoder and VAE files.
  install(models(), "wan2.1-t2v-1.3b");
  install(models(), "wan2.1-t2v-14b");
  // A leftover .part of the 1.3B's main file hides that model.
  tarn_test::write_file(models() / "wan" / "Wan2.1-T2V-1.3B-Q8_0.gguf.part", "stale");
  const fs::path encoder = models() / "wan" / "umt5-xxl-encoder-Q5_K_M.gguf";
  const fs::path vae = models() / "wan" / "wan_2.1_vae.safetensors";
  auto r = make();
  ASSERT_EQ(ids(r->entries()), (std::vector<std::string>{"wan2.1-t2v-14b"}));  // the .part hides the 1.3B
  fs::remove(models() / "wan" / "Wan2.1-T2V-1.3B-Q8_0.gguf.part");
  r->clear_cache();
  ASSERT_EQ(ids(r->entries()), (std::vector<std::string>{"wan2.1-t2v-1.3b", "wan2.1-t2v-14b"}));

  // The 1.3B's own file and record go, but the shared encoder and VAE stay because the 14B needs
  // them.
  ASSERT_EQ(r->delete_model("wan2.1-t2v-1.3b").value_or(false), true);
  EXPECT_FALSE(fs::exists(models() / "wan" / "Wan2.1-T2V-1.3B-Q8_0.gguf"));
  EXPECT_FALSE(fs::exists(models() / "wan" / "Wan2.1-T2V-1.3B-Q8_0.gguf.json"));
  for (const auto& p : {encoder, vae}) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(downloader::with_suffix(p, ".json"))) << p;
  }
  EXPECT_EQ(ids(r->entries()), (std::vector<std::string>{"wan2.1-t2v-14b"}));

  // Another model's download that is under way keeps them too, as does one with a partial file.
  ASSERT_EQ(r->delete_model("wan2.1-t2v-14b", {"wan2.2-t2v-a14b"}).value_or(false), true);
  EXPECT_TRUE(fs::exists(encoder));
  EXPECT_TRUE(fs::exists(vae));
  // A partial main file of the 5B counts as a model that still needs the encoder.
  tarn_test::write_file(models() / "wan" / "Wan2.2-TI2V-5B-Q4_K_M.gguf.part", "half");
  // The 1.3B's own file is already gone, yet deleting it again returns true and this time removes
  // the VAE, which no remaining model needs.
  ASSERT_EQ(r->delete_model("wan2.1-t2v-1.3b").value_or(false), true);
  EXPECT_TRUE(fs::exists(encoder));
  EXPECT_FALSE(fs::exists(vae));  // the 5B has a VAE of its own
  EXPECT_FALSE(fs::exists(downloader::with_suffix(vae, ".json")));
  fs::remove(models() / "wan" / "Wan2.2-TI2V-5B-Q4_K_M.gguf.part");

  // A .part of the encoder itself does not keep it: the file, its record and the .part are all
  // removed.
  tarn_test::write_file(downloader::with_suffix(encoder, ".part"), "resume me");
  ASSERT_EQ(r->delete_model("wan2.1-t2v-14b").value_or(false), true);
  EXPECT_FALSE(fs::exists(encoder));
  EXPECT_FALSE(fs::exists(downloader::with_suffix(encoder, ".json")));
  EXPECT_FALSE(fs::exists(downloader::with_suffix(encoder, ".part")));
  EXPECT_TRUE(r->entries().empty());
}

TEST(RuntimePartsLoad, BuildsFromTheBuiltInTextsOrNamesTheTextThatFailed) {
  tarn_test::TempDir home;
  // load uses the built-in catalogue and engine texts.
  auto parts = RuntimeParts::load(Paths::at(home.path()));
  ASSERT_TRUE(parts.ok()) << parts.error().full();
  EXPECT_EQ(parts->paths.root(), home.path());
  // The built-in catalogue holds 7 models.
  EXPECT_EQ(parts->catalog->models.size(), 7u);
  ASSERT_TRUE(parts->registry && parts->gpus && parts->engines && parts->client);
  // The registry holds the same catalogue and client objects as the parts.
  EXPECT_EQ(parts->registry->catalog(), parts->catalog);
  EXPECT_EQ(parts->registry->client(), parts->client);
  EXPECT_TRUE(parts->registry->entries().empty());

  auto bad_catalog = RuntimeParts::load_from(Paths::at(home.path()), "{not json", builtin_engines_text(), {},
                                             gpu_inventory::GpuInventory::create());
  ASSERT_FALSE(bad_catalog.ok());
  // A catalogue text that does not parse is reported under runtime/catalog.json, with the parse
  // error further down the chain.
  EXPECT_EQ(bad_catalog.error().message(), "Cannot read runtime/catalog.json");
  EXPECT_GT(bad_catalog.error().chain().size(), 1u);
  // A broken engines text is reported under runtime/engines.json.
  auto bad_engines = RuntimeParts::load_from(Paths::at(home.path()), R"({"models":[]})", "[", {}, nullptr);
  ASSERT_FALSE(bad_engines.ok());
  EXPECT_EQ(bad_engines.error().message(), "Cannot read runtime/engines.json");
  auto small = RuntimeParts::load_from(Paths::at(home.path()), R"({"models":[{"id":"m"}]})", builtin_engines_text(),
                                       {}, nullptr);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->catalog->models.size(), 1u);
  // With no GPU inventory passed, the parts still end up with one.
  EXPECT_TRUE(small->gpus);
}

}  // namespace
}  // namespace tarn_core::runtime
