/*
 * Checks the downloads module's library helpers directly, without a service. It covers rounding
 * bytes to GB and VRAM, matching model names with tags, and how apply_refresh hides busy models.
 * It also checks the exact JSON of the "downloads" payload and the offered and installed lists
 * read from a registry on a temporary home. Most checks are tables or golden strings, so any
 * change in rounding or formatting shows up as a plain value diff.
 */
#include "tarn_core/runtime/downloads.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "gguf_writer.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(LibraryNumbers, RoundingTable) {
  struct Case {
    uint64_t bytes;
    double catalog_gb;
    double file_gb;
  };
  // Both sizes round bytes / 1e9 to one decimal, rounding up on the half. For example, 1449999999
  // gives 1.4, 1450000000 gives 1.5, and 49999999 gives 0.0.
  const std::vector<Case> cases = {
      {1449999999, 1.4, 1.4}, {1450000000, 1.5, 1.5}, {4700000000, 4.7, 4.7}, {0, 0.0, 0.0},
      {49999999, 0.0, 0.0},   {50000000, 0.1, 0.1},   {24000000000, 24.0, 24.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(catalog_size_in_gb(c.bytes), c.catalog_gb) << c.bytes;
    EXPECT_EQ(file_size_in_gb(c.bytes), c.file_gb) << c.bytes;
  }

  // Required VRAM for a local file is its whole GB rounded up, plus one. So 4.7e9 gives 5 + 1 = 6,
  // exactly 5e9 gives 6, one byte more gives 7, 0 gives 1 and 1 byte gives 2.
  const std::vector<std::pair<uint64_t, int64_t>> vram = {
      {4700000000, 6}, {5000000000, 6}, {5000000001, 7}, {0, 1}, {1, 2}};
  for (const auto& [bytes, gb] : vram) {
    InstalledModel e;
    e.size = bytes;
    EXPECT_EQ(local_available_model(e).requiredVramInGB, gb) << bytes;
  }
}

TEST(LibraryNames, MatchingTable) {
  struct Case {
    std::string name;
    std::vector<std::string> list;
    bool match;
  };
  // A tagged name matches an untagged entry with the same base. An untagged name matches only an
  // entry tagged ":latest". Matching is case-sensitive, and any entry in the list may match.
  const std::vector<Case> cases = {
      {"m", {"m"}, true},
      {"m:latest", {"m"}, true},
      {"m:q4", {"m"}, true},
      {"m", {"m:latest"}, true},
      {"mx", {"m"}, false},
      {"m", {"m:q4"}, false},
      {"M", {"m"}, false},
      {"m", {}, false},
      {"m:latest", {"x", "m"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_installed_name(c.name, c.list), c.match) << c.name;
}

TEST(LibraryStateTest, RefreshHidesBusyModelsAndQueriesAnswer) {
  LibraryState s;
  // An unknown model answers the default state.
  EXPECT_EQ(s.download_state("x"), DownloadState{});
  s.downloadingModels = {"a"};
  s.pausedModels = {"p"};
  s.stoppingModels = {"s"};
  s.downloadingProgress["p"] = 0.25;
  s.failed["f"] = "No network";
  std::vector<LibraryModel> installed;
  for (const char* n : {"a:latest", "a:q8", "ab", "p", "s", "kept"}) {
    LibraryModel m;
    m.name = n;
    installed.push_back(m);
  }
  AvailableModel offered;
  offered.model = "p";
  // Installed entries matching a downloading, paused or stopping name are hidden. "a:latest" and
  // "a:q8" go because "a" is downloading, while "ab" stays. "p" and "s" go as well.
  s.apply_refresh({offered}, installed);
  EXPECT_EQ(s.installedModelNames, (std::vector<std::string>{"ab", "kept"}));
  ASSERT_EQ(s.installedModels.size(), 2u);
  EXPECT_EQ(s.installedModels[0].name, "ab");
  EXPECT_EQ(s.availableModels, std::vector<AvailableModel>{offered});
  EXPECT_EQ(s.downloadingProgress.size(), 1u);

  // The fields are offered, downloading, paused, progress and error, in the order the JSON shows.
  // "p" counts as offered because it is in availableModels.
  EXPECT_EQ(s.download_state("p"), (DownloadState{true, false, true, 0.25, std::nullopt}));
  EXPECT_EQ(s.download_state("a"), (DownloadState{false, true, false, std::nullopt, std::nullopt}));
  EXPECT_EQ(s.download_state("f"), (DownloadState{false, false, false, std::nullopt, std::string("No network")}));
  EXPECT_EQ(to_json(s.download_state("p")).dump(),
            R"({"offered":true,"downloading":false,"paused":true,"progress":0.25,"error":null})");
}

TEST(LibraryPayload, GoldenJson) {
  auto cat = Catalog::parse(R"({"models":[{"id":"vid","displayName":"Vid","task":"video","minVramGb":8,
      "description":"Clips.","license":"apache-2.0","capabilities":["text-to-video"],
      "artifacts":[{"file":"a.gguf","bytes":1000000000},{"file":"b.safetensors","bytes":449999999},
                   {"file":"c.safetensors","bytes":50000000,"optional":true}]}]})");
  ASSERT_TRUE(cat.ok());
  InstalledModel local;
  local.id = "my-model-final";
  local.display_name = "Final";
  local.task = "chat";
  local.path = "/home/models/My Model (Final).GGUF";
  local.size = 4700000000;
  GgufFacts facts;
  facts.architecture = "qwen2";
  facts.metadata["qwen2.block_count"] = {int64_t{28}};
  local.facts = std::make_shared<const GgufFacts>(facts);
  local.downloaded_at = time_text::parse_rfc3339("2026-05-06T07:08:09.120Z");
  InstalledModel bare;
  bare.id = "bare";
  bare.display_name = "bare.bin";
  bare.task = "unsupported";
  bare.problem = "it is a vision projector, not a language model";
  bare.path = "/home/models/bare.bin";
  bare.sha256 = "ab12";
  bare.size = 1500000000;

  // apply_refresh runs before the busy lists are filled, so none of those names hide an installed
  // model here.
  LibraryState s;
  s.apply_refresh({available_model(cat->models[0]), local_available_model(local), local_available_model(bare)},
                  {library_model(local), library_model(bare)});
  s.isLoading = true;
  s.downloadingModels = {"zeta", "alpha"};
  s.textDownloadingCount = 1;
  s.pausedModels = {"beta"};
  s.downloadingProgress = {{"zeta", 0.5}, {"beta", 0.125}, {"alpha", std::nan("")}};
  s.stoppingModels = {"gamma"};
  s.failed = {{"zeta", "Could not download it"}, {"delta", "No space"}};

  // vid's sizeInGB sums all three artifacts, the optional one included: 1000000000 + 449999999 +
  // 50000000 = 1499999999, which gives 1.5. The unsupported file gets null VRAM and contextTokens
  // 0. Map keys come out sorted while list order is kept, NaN progress becomes null, and
  // deletingModels is empty.
  const std::string golden =
      R"({"source":"library",)"
      R"("availableModels":[)"
      R"({"model":"vid","fullName":"Vid","description":"Clips. Licence: apache-2.0.","tasks":["video-generation","text-to-video"],)"
      R"("requiredVramInGB":8,"modelRegistry":"TARN","sizeInGB":1.5,"type":"video-generation","contextTokens":8192},)"
      R"({"model":"my-model-final","fullName":"Final","description":"Added from My Model (Final).GGUF (qwen2, 28 layers, context 8192).",)"
      R"("tasks":["text-generation","local-file"],"requiredVramInGB":6,"modelRegistry":"TARN","sizeInGB":4.7,)"
      R"("type":"text-generation","contextTokens":8192},)"
      R"({"model":"bare","fullName":"bare.bin","description":"Tarn can't run it: it is a vision projector, not a language model. Added from bare.bin.",)"
      R"("tasks":["unsupported","local-file"],"requiredVramInGB":null,"modelRegistry":"TARN","sizeInGB":1.5,)"
      R"("type":"unsupported","contextTokens":0}],)"
      R"("installedModels":[)"
      R"({"name":"my-model-final","modifiedAt":"2026-05-06T07:08:09.120Z","digest":null,"useCase":"chat","sizeInGB":4.7,)"
      R"("shortDescription":"Final","aiModelRegistry":"TARN"},)"
      R"({"name":"bare","modifiedAt":"","digest":"ab12","useCase":"unsupported","sizeInGB":1.5,)"
      R"("shortDescription":"bare.bin","aiModelRegistry":"TARN"}],)"
      R"("installedModelNames":["my-model-final","bare"],)"
      R"("isLoading":true,"downloadingModels":["zeta","alpha"],"textDownloadingCount":1,"pausedModels":["beta"],)"
      R"("downloadingProgress":{"alpha":null,"beta":0.125,"zeta":0.5},)"
      R"("deletingModels":[],"stoppingModels":["gamma"],)"
      R"("failed":{"delta":"No space","zeta":"Could not download it"}})";
  EXPECT_EQ(downloads_payload(s).dump(), golden);

  const std::string empty =
      R"({"source":"library","availableModels":[],"installedModels":[],"installedModelNames":[],"isLoading":false,)"
      R"("downloadingModels":[],"textDownloadingCount":0,"pausedModels":[],"downloadingProgress":{},)"
      R"("deletingModels":[],"stoppingModels":[],"failed":{}})";
  EXPECT_EQ(downloads_payload(LibraryState{}).dump(), empty);

  auto rx = ui_events::subscribe();
  // Publishing sends the same payload as a "downloads" event.
  publish_library_state(LibraryState{});
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, ui_events::Received::Kind::Message);
  EXPECT_EQ(got.event.name, "downloads");
  EXPECT_EQ(got.event.payload->dump(), empty);
}

TEST(LibraryLists, OfferedAndOnDisk) {
  tarn_test::TempDir home;
  auto cat = Catalog::parse(builtin_catalog_text());
  ASSERT_TRUE(cat.ok());
  auto catalog = std::make_shared<const Catalog>(std::move(cat).value());
  ModelRegistry::Options o;
  // Every environment lookup answers unset.
  o.env = [](const char*) { return std::optional<std::string>(); };
  ModelRegistry registry(Paths::at(home.path()), catalog, downloader::client(), o);

  auto offered = available_models(*catalog, registry);
  ASSERT_EQ(offered.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(offered[i].model, catalog->models[i].id);
  EXPECT_TRUE(installed_models(registry).empty());
  EXPECT_EQ(offered[0].contextTokens, 8192u);
  EXPECT_EQ(offered[6].sizeInGB, 23.7);  // the 24 GB download of the two 14B models and their helpers

  // An installed catalogue model is offered once; two added files with one id once as well.
  const auto& qwen = catalog->models[0];
  const fs::path q = registry.model_path(qwen, qwen.artifacts[0].file);
  tarn_test::write_gguf(q, tarn_test::language_model_kvs("qwen3"));
  ASSERT_TRUE(write_side_record(q, qwen, qwen.artifacts[0].sha256, true).ok());
  for (const char* name : {"x/same.gguf", "y/same.gguf"}) {
    tarn_test::write_gguf(home.path() / "models" / name, tarn_test::language_model_kvs());
  }
  tarn_test::write_file(home.path() / "models" / "pic.safetensors", "x");
  tarn_test::write_file(home.path() / "models" / "pic.safetensors.json", R"({"id":"pic","task":"image"})");
  // The registry is rescanned here, so the listing includes the files written after the first one.
  registry.clear_cache();
  offered = available_models(*catalog, registry);
  std::vector<std::string> ids;
  for (const auto& a : offered) ids.push_back(a.model);
  // Catalogue models come in catalogue order, followed by the added files. The two same.gguf files
  // give one "same" entry.
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen3-1.7b-q4km", "z-image-turbo", "zell-nature-v2", "wan2.1-t2v-1.3b",
                                           "wan2.2-ti2v-5b", "wan2.1-t2v-14b", "wan2.2-t2v-a14b", "pic", "same"}));
  EXPECT_EQ(offered[7].contextTokens, 0u);  // no facts for a picture model
  EXPECT_EQ(offered[7].type, "image-generation");
  auto disk = installed_models(registry);
  // Both same.gguf files count here, beside qwen and pic, although the offered list names "same"
  // once.
  ASSERT_EQ(disk.size(), 4u);
  EXPECT_EQ(disk[0].name, "qwen3-1.7b-q4km");
  EXPECT_EQ(disk[0].digest, qwen.artifacts[0].sha256);
  EXPECT_FALSE(disk[0].modifiedAt.empty());
  EXPECT_EQ(disk[1].name, "pic");
  // pic has no download time, so modifiedAt is empty; its useCase comes from the task in its side
  // record.
  EXPECT_EQ(disk[1].modifiedAt, "");
  EXPECT_EQ(disk[1].useCase, "image");
}

}  // namespace
}  // namespace tarn_core::runtime
