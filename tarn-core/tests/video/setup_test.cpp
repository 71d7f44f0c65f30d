/*
 * Checks the JSON that VideoSetup::read builds for the video screen: the problem to show, the
 * chosen model and its name, the bytes still to download, the clip defaults, the installed models
 * and the catalogue choices with their GPU fit. The Setup fixture builds a new runtime manager for
 * every read. It uses a scripted GPU inventory, the fixed catalogue and engine lists, and a home
 * folder that tests fill with installed models, sd package records and looks. Because each read
 * makes a fresh manager, whatever a test changes in cards_, system_ or the home folder before a
 * read is what that read sees.
 */
#include "tarn_core/video/setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/scripted_cards.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/manager.h"

namespace tarn_core::video::setup {
namespace {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using runtime::Backend;

// Turns GiB into byte totals for scripted cards and back again when the expected gpuGb is
// computed.
constexpr uint64_t kGiB = 1ull << 30;

// One chat model and three video models. The default video model has required artifacts of 1000,
// 200 and 30 bytes plus a 4-byte optional one, and its choice reports all four as 1234 bytes. The
// last video model has malformed defaults, which one golden shows being read.
constexpr const char* kCatalog = R"({"schema": 2,
  "defaultVideoModel": "wan-small", "defaultChatModel": "talk",
  "models": [
    {"id": "talk", "displayName": "Talk", "family": "talk", "task": "chat", "artifacts": [{"file": "talk.gguf", "bytes": 5}]},
    {"id": "zell-v", "displayName": "Zell Motion", "family": "zell", "task": "video", "description": "Zell clips.",
     "minVramGb": 12, "artifacts": [{"file": "zell-motion.npz", "bytes": 700}],
     "defaults": {"width": "1024", "height": "576", "frames": "49", "fps": "24"}},
    {"id": "wan-small", "displayName": "Wan Small", "family": "wan", "task": "video", "description": "Small clips.",
     "minVramGb": 8,
     "artifacts": [{"file": "wan-small.safetensors", "bytes": 1000}, {"file": "t5.gguf", "bytes": 200},
                   {"file": "vae.safetensors", "bytes": 30}, {"file": "addon.safetensors", "bytes": 4, "optional": true}],
     "defaults": {"width": "832", "height": "480", "frames": "33", "fps": "16"}},
    {"id": "wan-odd", "displayName": "Wan Odd", "family": "odd", "task": "video", "description": "Odd defaults.",
     "minVramGb": 6, "artifacts": [{"file": "wan-odd.safetensors", "bytes": 50}],
     "defaults": {"width": "wide", "height": " +640 ", "frames": "-3", "fps": "99999999999"}}
  ]})";
// The sd engine has a 17-byte CPU package, a 19-byte Vulkan package and two CUDA packages of 300
// and 500 bytes; these are the numbers the goldens add to a model's download. The zell component
// has a CUDA package only.
constexpr const char* kEngines = R"({"components": {
  "llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S2", "backends": {
    "cpu": [{"name": "sd-cpu.zip", "url": "https://x.invalid/c", "bytes": 17}],
    "vulkan": [{"name": "sd-vk.zip", "url": "https://x.invalid/v", "bytes": 19}],
    "cuda": [{"name": "sd-cu.zip", "url": "https://x.invalid/a", "bytes": 300},
             {"name": "cudart.zip", "url": "https://x.invalid/b", "bytes": 500}]}},
  "zell": {"version": "Z3", "backends": {"cuda": [{"name": "zell.zip", "url": "https://x.invalid/z", "bytes": 900}]}}}})";

// Fixture whose home folder, cards_ and system_ feed every manager that make() builds.
class Setup : public ::testing::Test {
 public:
  // The inventory is rebuilt from cards_ on every call. Waiting until its background work ends
  // keeps a read from seeing a GPU list that is still being filled.
  std::shared_ptr<runtime::RuntimeManager> make(Backend backend) {
    inventory_ = tarn_test::scripted_inventory(cards_);
    auto parts = tarn_test::runtime_parts(home(), kCatalog, kEngines, inventory_, system_);
    EXPECT_TRUE(parts.ok()) << parts.error().full();
    runtime::RuntimeOptions o;
    o.backend_preset = backend;
    auto m = runtime::RuntimeManager::create(std::move(parts).value(), std::move(o));
    EXPECT_TRUE(tarn_test::eventually([&] { return !inventory_->background_busy(); }));
    return m;
  }
  // Each case of a table test sets home_name_ to its own name, so it starts in an empty subfolder
  // of the same temporary directory.
  fs::path home() const { return home_.path() / home_name_; }

  // The model's files that are not optional, with their side records, as a download leaves them.
  void install_model(const runtime::CatalogModel& m) { tarn_test::install_model(home() / "models", m); }
  // Finds the model in a fresh parse of kCatalog; an unknown id fails the test here instead of
  // silently installing nothing.
  void install_model(const std::string& id) {
    auto catalog = runtime::Catalog::parse(kCatalog);
    const auto* m = catalog->find(id);
    ASSERT_NE(m, nullptr);
    install_model(*m);
  }
  // Writes only the sd package record, with the S2 version kEngines lists, under the given
  // backend's own bin folder. The engine then counts as installed for that backend alone.
  void install_sd(Backend b) {
    tarn_test::write_package_record(home() / "runtime/bin" / std::string(runtime::key(b)) / "sd", "sd", "S2");
  }
  // The created time sets the listing order of looks, newest first.
  void add_look(const std::string& slug, const std::string& name, const std::string& base, const std::string& created) {
    tarn_test::add_look(home(), slug, base, {.name = name, .created = created});
  }
  // A new manager per read picks up all preparation done before it. The folder is checked against
  // home()/videos and then erased, since it differs per case and would break the fixed golden
  // strings.
  ordered_json read(Backend b, std::optional<std::string> id) {
    auto m = make(b);
    ordered_json j = to_json(VideoSetup::read(*m, id, home() / "videos"));
    EXPECT_EQ(j["folder"], (home() / "videos").string());
    j.erase("folder");
    return j;
  }

  tarn_test::TempDir home_;
  std::string home_name_ = "home";
  // Shared with the scripted inventory; a test calls set on it before a read so the next manager
  // sees those cards.
  std::shared_ptr<tarn_test::Cards> cards_ = std::make_shared<tarn_test::Cards>();
  std::shared_ptr<gpu::GpuInventory> inventory_;
  // The computer's programs in place of the packages; empty keeps the packages.
  runtime::SystemPrograms system_;
};

// With the computer's programs, Zell is not offered, and a missing sd-cli is named as what to install.
TEST_F(Setup, WithTheComputersProgramsZellIsNotOfferedAndAMissingSdCliIsNamed) {
  // One card gives the CUDA reads a GPU, while system_ makes the engine come from the computer
  // instead of packages.
  cards_->set({tarn_test::card(0, 4 * kGiB)}, {}, gpu::InventorySource::NvidiaSmi);
  std::optional<fs::path> sd;
  // Answers only for sd-cli, and captures sd by reference, so assigning sd later makes the next
  // read find the engine.
  system_ = [&sd](std::string_view name) -> std::optional<fs::path> {
    return name == "sd-cli" ? sd : std::nullopt;
  };
  install_model("wan-small");
  // Zell's problem is the same whatever is on disk and whatever the backend: its download is refused.
  for (bool downloaded : {false, true}) {
    // Installed only on the second pass, so the same problem is checked with the model absent and
    // present.
    if (downloaded) install_model("zell-v");
    for (Backend b : {Backend::Cuda, Backend::Cpu}) {
      SCOPED_TRACE(fmt::format("{}, {}", downloaded ? "downloaded" : "not downloaded", runtime::key(b)));
      EXPECT_EQ(read(b, "zell-v")["problem"], "Zell runs only in Tarn for Windows.");
    }
  }
  // With no sd-cli found, the problem names the engine to put in place. downloadBytes stays 0
  // because no package is counted, and zell-v is left out of the choices.
  const auto missing = read(Backend::Cuda, "wan-small");
  EXPECT_EQ(missing["problem"],
            "The video engine, stable-diffusion.cpp's sd-cli, is not on this computer: put it on PATH or in the folder "
            "that TARN_RS_ENGINES names.");
  EXPECT_EQ(missing["downloadBytes"], 0);
  for (const auto& c : missing["choices"]) EXPECT_NE(c["id"], "zell-v") << missing.dump();
  // Once the lookup resolves sd-cli, the installed default model has no problem.
  sd = "/usr/local/bin/sd-cli";
  EXPECT_EQ(read(Backend::Cuda, "wan-small")["problem"], nullptr);
  // On CPU the uncatalogued download is the model's 50 bytes alone, where the package path would
  // add the 17-byte CPU package.
  EXPECT_EQ(read(Backend::Cpu, "wan-odd")["downloadBytes"], 50) << "the model alone, no engine package";
}

// ordered_json keeps key order, so each result can be compared with its golden as dumped text.
TEST_F(Setup, TheSetupForEachKindOfRequest) {
  // A null golden checks only downloadBytes and modelName. In the first golden, 1251 is the
  // default model's 1234 bytes plus the 17-byte CPU sd package. In the Vulkan case, Zell gets its
  // CUDA problem and a download of its 700 model bytes.
  struct Case {
    const char* name;
    std::function<void(Setup&)> prepare;
    Backend backend;
    std::optional<std::string> id;
    const char* golden;
  } cases[] = {
      {"nothing installed, no model asked for", [](Setup&) {}, Backend::Cpu, std::nullopt,
       R"({"problem":"No video model is downloaded yet.","modelId":"wan-small","modelName":"Wan Small",)"
       R"("downloadBytes":1251,"width":832,"height":480,"frames":33,"fps":16,"models":[],"choices":[)"
       R"({"id":"wan-small","name":"Wan Small","description":"Small clips.","bytes":1234,"minVramGb":8,"installed":false,"fits":null},)"
       R"({"id":"wan-odd","name":"Wan Odd","description":"Odd defaults.","bytes":50,"minVramGb":6,"installed":false,"fits":null}],)"
       R"("minVramGb":8,"fits":null,"gpuGb":null})"},
      {"a catalogue model that is not downloaded, with odd defaults",
       [](Setup& s) {
         // With the default model and CPU sd installed, the odd defaults are read this way: "wide"
         // gives 832, " +640 " gives 640, "-3" frames give 33, and the too-large fps gives 16. The
         // download is the 50 model bytes.
         s.install_model("wan-small");
         s.install_sd(Backend::Cpu);
       },
       Backend::Cpu, "wan-odd",
       R"({"problem":"Wan Odd is not downloaded yet.","modelId":"wan-odd","modelName":"Wan Odd",)"
       R"("downloadBytes":50,"width":832,"height":640,"frames":33,"fps":16,"models":[{"id":"wan-small","name":"Wan Small"}],"choices":[)"
       R"({"id":"wan-small","name":"Wan Small","description":"Small clips.","bytes":1234,"minVramGb":8,"installed":true,"fits":null},)"
       R"({"id":"wan-odd","name":"Wan Odd","description":"Odd defaults.","bytes":50,"minVramGb":6,"installed":false,"fits":null}],)"
       R"("minVramGb":6,"fits":null,"gpuGb":null})"},
      {"a look of an installed base, newest look first",
       [](Setup& s) {
         // The later-created owl is listed before heron in both models and choices. Each look
         // takes its bytes and minVramGb from its base and joins the base's display name to its
         // own.
         s.install_model("wan-small");
         s.install_sd(Backend::Cpu);
         s.add_look("heron", "Heron", "wan-small", "2026-01-02T03:04:05Z");
         s.add_look("owl", "Owl", "wan-small", "2026-03-02T03:04:05Z");
       },
       Backend::Cpu, "look:heron",
       R"({"problem":null,"modelId":"wan-small","modelName":"Wan Small · Heron",)"
       R"("downloadBytes":0,"width":832,"height":480,"frames":33,"fps":16,"models":[{"id":"wan-small","name":"Wan Small"},)"
       R"({"id":"look:owl","name":"Wan Small · Owl"},{"id":"look:heron","name":"Wan Small · Heron"}],"choices":[)"
       R"({"id":"wan-small","name":"Wan Small","description":"Small clips.","bytes":1234,"minVramGb":8,"installed":true,"fits":null},)"
       R"({"id":"wan-odd","name":"Wan Odd","description":"Odd defaults.","bytes":50,"minVramGb":6,"installed":false,"fits":null},)"
       R"({"id":"look:owl","name":"Wan Small · Owl","description":"Your look, trained in Tarn on Wan Small.","bytes":1234,"minVramGb":8,"installed":true,"fits":null},)"
       R"({"id":"look:heron","name":"Wan Small · Heron","description":"Your look, trained in Tarn on Wan Small.","bytes":1234,"minVramGb":8,"installed":true,"fits":null}],)"
       R"("minVramGb":8,"fits":null,"gpuGb":null})"},
      {"Zell asked for off CUDA", [](Setup& s) { s.install_sd(Backend::Vulkan); }, Backend::Vulkan, "zell-v",
       R"({"problem":"Zell needs an NVIDIA GPU with a CUDA driver.","modelId":"zell-v","modelName":"Zell Motion",)"
       R"("downloadBytes":700,"width":1024,"height":576,"frames":49,"fps":24,"models":[],"choices":[)"
       R"({"id":"wan-small","name":"Wan Small","description":"Small clips.","bytes":1234,"minVramGb":8,"installed":false,"fits":null},)"
       R"({"id":"wan-odd","name":"Wan Odd","description":"Odd defaults.","bytes":50,"minVramGb":6,"installed":false,"fits":null}],)"
       R"("minVramGb":12,"fits":null,"gpuGb":null})"},
      {"Zell offered on CUDA, with the card's memory",
       [](Setup& s) {
         // On CUDA zell-v leads the choices. Against gpuGb 8.0, its 12 GB minimum does not fit
         // while 8 and 6 do. The download is 1234 because sd is already installed for CUDA.
         s.cards_->set({tarn_test::card(0, 4 * kGiB)}, {}, gpu::InventorySource::NvidiaSmi);
         s.install_sd(Backend::Cuda);
       },
       Backend::Cuda, std::nullopt,
       R"({"problem":"No video model is downloaded yet.","modelId":"wan-small","modelName":"Wan Small",)"
       R"("downloadBytes":1234,"width":832,"height":480,"frames":33,"fps":16,"models":[],"choices":[)"
       R"({"id":"zell-v","name":"Zell Motion","description":"Zell clips.","bytes":700,"minVramGb":12,"installed":false,"fits":false},)"
       R"({"id":"wan-small","name":"Wan Small","description":"Small clips.","bytes":1234,"minVramGb":8,"installed":false,"fits":true},)"
       R"({"id":"wan-odd","name":"Wan Odd","description":"Odd defaults.","bytes":50,"minVramGb":6,"installed":false,"fits":true}],)"
       R"("minVramGb":8,"fits":true,"gpuGb":8.0})"},
      {"the sd engine missing on CUDA counts both its files", [](Setup& s) { s.install_model("wan-small"); },
       Backend::Cuda, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_name_ = c.name;
    // Cards are cleared before each prepare, so only a case that sets cards sees a GPU; everywhere
    // else fits and gpuGb stay null.
    cards_->set({}, {}, gpu::InventorySource::None);
    c.prepare(*this);
    const ordered_json j = read(c.backend, c.id);
    if (c.golden) {
      EXPECT_EQ(j.dump(), c.golden);
    } else {
      // The model is installed and adds nothing, so 800 is the two CUDA sd packages, 300 plus 500.
      EXPECT_EQ(j["downloadBytes"], 800);
      EXPECT_EQ(j["modelName"], "Wan Small");
    }
  }
}

// 7.6 GiB counts as enough for the 8 GB minimum and 7.4 GiB does not, while gpuGb reports the
// total unrounded. Only the largest card matters, and a card reporting 0 bytes is treated like no
// card.
TEST_F(Setup, FitsAgainstTheLargestCard) {
  struct Case {
    const char* name;
    std::vector<uint64_t> totals;
    ordered_json fits;
    ordered_json gpu_gb;
  } cases[] = {
      {"7.6 GiB for 8", {uint64_t(7.6 * kGiB)}, true, double(uint64_t(7.6 * kGiB)) / kGiB},
      {"7.4 GiB for 8", {uint64_t(7.4 * kGiB)}, false, double(uint64_t(7.4 * kGiB)) / kGiB},
      {"the largest of two", {2 * kGiB, 16 * kGiB}, true, 16.0},
      {"no device", {}, nullptr, nullptr},
      {"a device reporting 0 bytes", {0}, nullptr, nullptr},
  };
  install_model("wan-small");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<gpu::GpuDevice> devices;
    for (size_t i = 0; i < c.totals.size(); ++i) {
      // The card's total is set afterwards, so only total_bytes decides the fit.
      devices.push_back(tarn_test::card(uint32_t(i), 0));
      devices.back().total_bytes = c.totals[i];
    }
    cards_->set(devices, {}, devices.empty() ? gpu::InventorySource::None : gpu::InventorySource::NvidiaSmi);
    const ordered_json j = read(Backend::Cuda, std::nullopt);
    EXPECT_EQ(j["fits"], c.fits);
    EXPECT_EQ(j["gpuGb"], c.gpu_gb);
    // Index 1 is wan-small because zell-v comes first on CUDA; its fit must match the top-level
    // one.
    EXPECT_EQ(j["choices"][1]["id"], "wan-small");
    EXPECT_EQ(j["choices"][1]["fits"], c.fits);
  }
}

TEST_F(Setup, ALookWhoseBaseTheCatalogueDoesNotList) {
  // A record built by hand, whose id kCatalog does not list, with a single unsized artifact.
  runtime::CatalogModel old;
  old.id = "old-wan";
  old.displayName = "Old Wan";
  old.family = "old";
  old.task = "video";
  old.artifacts.push_back({});
  old.artifacts.back().file = "old-wan.safetensors";
  install_model(old);
  add_look("gull", "Gull", "old-wan", "2026-01-02T03:04:05Z");
  const ordered_json j = read(Backend::Cpu, std::nullopt);
  bool in_models = false;
  // Without a catalogue entry, the look's name uses the base id instead of a display name. It is
  // listed among the models but not offered as a choice.
  for (const auto& m : j["models"]) in_models = in_models || m == ordered_json{{"id", "look:gull"}, {"name", "old-wan · Gull"}};
  EXPECT_TRUE(in_models) << j["models"].dump();
  for (const auto& c : j["choices"]) EXPECT_NE(c["id"], "look:gull");
}

}  // namespace
}  // namespace tarn_core::video::setup
