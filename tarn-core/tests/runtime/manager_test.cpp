/*
 * Exercises RuntimeManager from construction to shutdown inside a temporary home, with scripted
 * GPU cards and, for installs and the download queue, a local nginx serving generated files. Each
 * case lays out packages, models and looks on disk and then builds a manager through make(), so
 * the manager reads what that case set up; cases that need a clean slate wipe the home first.
 * Status, events and the download map are read back both from the manager and from the ui_events
 * bus, which a test subscribes to before acting. A manager starts with no async runtime, so queued
 * downloads fail until a test installs one with rt::set_current.
 */
#include "tarn_core/runtime/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "runtime/http_servers.h"
#include "scripted_cards.h"
#include "support/manager_home.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
namespace gpu = gpu_inventory;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// One model of each kind, a Zell model whose image checkpoint the catalogue does not list (so the
// registry lists it without one), and an image model that is not the preferred one.
const std::string kCatalog = tarn_test::manager_catalog(R"(
    {"id": "pic", "family": "pic", "task": "image", "artifacts": [{"file": "pic.safetensors"}]},
    {"id": "zell-v", "family": "zell", "task": "video", "artifacts": [{"file": "zell-motion.npz"}]},
    {"id": "wan-small", "family": "wan", "task": "video",
     "artifacts": [{"file": "wan-small.safetensors"}, {"file": "vae.safetensors"},
                   {"file": "extra.safetensors", "optional": true}]})");

using tarn_test::card;
using tarn_test::count;
using tarn_test::Cards;

// Metrics for one card with the given usage percentage and no third value.
gpu::Metrics load(uint32_t index, std::optional<double> usage) { return gpu::Metrics{index, usage, std::nullopt}; }

// Polls every 5 ms for up to 4000 tries, about 20 seconds, then checks once more so that a
// condition turning true right at the deadline still counts.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 4000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// A fixed base time of 16:47:33 UTC plus since_base; the expected event timestamps in the JSON
// checks are built from it.
time_text::Timestamp at(std::chrono::nanoseconds since_base) {
  using namespace std::chrono;
  return sys_days{2026y / December / 14} + 16h + 47min + 33s + since_base;
}

class Manager : public tarn_test::ManagerHome {
 public:
  // Every manager is built from the shared catalogue and engine list unless a case passes its own;
  // the options carry the backend preset and any overrides.
  std::shared_ptr<RuntimeManager> make(RuntimeOptions options = {}, EventClock clock = {},
                                       const std::string& catalog = kCatalog,
                                       const std::string& engines = tarn_test::kEngines) {
    return make_manager(catalog, engines, std::move(options), std::move(clock));
  }

  RuntimeOptions preset(Backend b) {
    RuntimeOptions o;
    o.backend_preset = b;
    return o;
  }

  void install_model(const std::string& id) { ManagerHome::install_model(kCatalog, id); }

  // Llama packages sit directly under runtime/bin/<backend>; every other component gets its own
  // subfolder below that.
  fs::path package_dir(Component c, Backend b) const {
    const fs::path base = home() / "runtime/bin" / std::string(key(b));
    return c == Component::Llama ? base : base / std::string(key(c));
  }

  // A package counts as installed through its record; Zell also needs its runtime files, which are
  // written empty here.
  void install_package(Component c, Backend b, const std::string& version) {
    const fs::path dir = package_dir(c, b);
    tarn_test::write_package_record(dir, key(c), version);
    if (c == Component::Zell) {
      for (auto f : kZellRuntimeFiles) tarn_test::write_file(dir / std::string(f), "");
    }
  }

  void add_look(const std::string& slug, const std::string& base) { tarn_test::add_look(home(), slug, base); }

  // A manager test starts without a runtime; one that needs it sets it.
  tarn_test::RuntimeGuard runtime_{nullptr};
};

// ---- Construction and start

TEST_F(Manager, CreateMakesTheRuntimeFoldersAndInstallsTheEngineLocator) {
  RuntimeOptions o;
  // The override is set only to show that the device locator never uses it.
  o.engine_override = [](Component, Backend) { return fs::path("/elsewhere/program"); };
  auto m = make(std::move(o));
  for (const char* dir : {"runtime/downloads", "runtime/logs", "models", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(home() / dir)) << dir;
  }
  // The locator lists devices through the Vulkan chat engine only, and never through the override.
  EXPECT_EQ(inventory_->engine_path(), std::nullopt);
  install_package(Component::Llama, Backend::Cuda, "L1");
  EXPECT_EQ(inventory_->engine_path(), std::nullopt);
  install_package(Component::Llama, Backend::Vulkan, "L1");
  EXPECT_EQ(inventory_->engine_path(), home() / "runtime/bin/vulkan/llama-server.exe");
}

TEST_F(Manager, RuntimeFoldersThatCannotBeMadeOnlyWarn) {
  tarn_test::LogCapture log;
  // A plain file where the runtime folder belongs makes folder creation fail; the manager is still
  // made and logs exactly one warning.
  tarn_test::write_file(home() / "runtime", "a file where the folder goes");
  auto m = make();
  ASSERT_TRUE(m);
  EXPECT_EQ(count(log.text(), " WARN tarn_core::runtime::manager: Could not create runtime directories: Could not create "),
            1u)
      << log.text();
}

TEST_F(Manager, StartRunsOnceAndShutdownCancelsItsToken) {
  tarn_test::LogCapture log;
  auto m = make(preset(Backend::Vulkan));
  std::vector<std::thread> starters;
  // Four concurrent starts and one more afterwards log the backend line only once, so start does
  // its work only the first time.
  for (int i = 0; i < 4; ++i) starters.emplace_back([&] { m->start(); });
  for (auto& t : starters) t.join();
  m->start();
  EXPECT_EQ(count(log.text(), "Runtime backend: "), 1u) << log.text();
  EXPECT_EQ(count(log.text(), " INFO tarn_core::runtime::manager: Runtime backend: Vulkan\n"), 1u) << log.text();
  EXPECT_FALSE(m->shutdown_token().is_cancelled());
  // Shutdown cancels the token other work watches; before it the token stays live.
  m->shutdown();
  EXPECT_TRUE(m->shutdown_token().is_cancelled());
}

// ---- Status

TEST_F(Manager, StatusGoldenJson) {
  // Card 0 has 300 MiB free and reports 10 % use; card 1 has 2 GiB free and no usage figure.
  cards_->set({card(0, 300 * kMiB), card(1, 2 * kGiB)}, {load(0, 10.0), load(1, std::nullopt)},
              gpu::InventorySource::NvidiaSmi);
  std::atomic<int> tick{0};
  // Each clock read advances one second, so event k i is stamped i seconds after the base.
  auto m = make(preset(Backend::Cuda), [&] { return at(std::chrono::seconds(tick++)); });
  install_model("talk");
  install_model("wan-small");
  install_package(Component::Sd, Backend::Cuda, "S2");
  install_package(Component::Llama, Backend::Vulkan, "L1");
  // 201 events, k0 to k200, one more than the ring holds.
  for (int i = 0; i < 201; ++i) m->record_event("k" + std::to_string(i), "m", std::nullopt);

  std::string events;
  // Status carries the 40 newest events, newest first: k200 down to k161.
  for (int i = 200; i > 160; --i) {
    // Seconds, minutes and hours carry over from 16:47:33. For k200, 33 + 200 = 233 s gives second
    // 53 and carries 3 minutes, so the minute is 47 + 3 = 50 and the stamp reads 16:50:53.
    events += fmt::format(R"({}{{"kind":"k{}","modelId":"m","detail":null,"at":"2026-12-14T{:02}:{:02}:{:02}Z"}})",
                          events.empty() ? "" : ",", i, 16 + (47 + (33 + i) / 60) / 60, (47 + (33 + i) / 60) % 60,
                          (33 + i) % 60);
  }
  const std::string device =
      R"("name":"NVIDIA Card {}","totalBytes":8589934592,"freeBytes":{},"driverVersion":"560.94",)"
      R"("computeCapability":"8.9","vendor":"nvidia","integrated":false)";
  // Devices keep their index order; budgetBytes is 1610612736, that is 1.5 GiB, while the roomier
  // card has 2 GiB free.
  const std::string expected =
      R"({"backend":"CUDA","videoEngineVersion":"S2","videoEngineInstalled":true,)"
      R"("captionEngineVersion":"L1","captionEngineInstalled":false,"devices":[)" +
      fmt::format(R"({{"index":0,{}}},{{"index":1,{}}})", fmt::format(fmt::runtime(device), 0, 300 * kMiB),
                  fmt::format(fmt::runtime(device), 1, 2 * kGiB)) +
      R"(],"budgetBytes":1610612736,"videoBusy":false,"installedModels":["talk","wan-small"],)"
      R"("downloads":{},"recentEvents":[)" +
      events + "]}";
  EXPECT_EQ(to_json(m->status()).dump(), expected);
  // The ring itself keeps 200: the oldest, k0, is gone.
  const auto kept = m->recent_events(1000);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back().kind, "k1");
}

// With no devices the budget is 0 and every list is empty; the backend name is written in
// capitals.
TEST_F(Manager, StatusWithoutDevicesOrEvents) {
  auto m = make(preset(Backend::Vulkan));
  m->set_video_busy(true);
  const auto j = to_json(m->status());
  EXPECT_EQ(j["devices"], ordered_json::array());
  EXPECT_EQ(j["budgetBytes"], 0);
  EXPECT_EQ(j["videoBusy"], true);
  EXPECT_EQ(j["installedModels"], ordered_json::array());
  EXPECT_EQ(j["recentEvents"], ordered_json::array());
  EXPECT_EQ(j["backend"], "VULKAN");
}

// ---- Readiness texts

TEST_F(Manager, ReadinessTexts) {
  // The texts the readiness checks return; std::nullopt stands for ready.
  constexpr const char* kNoPicture = "No picture model is downloaded yet.";
  constexpr const char* kNoPictureEngine =
      "The picture engine is not installed yet. Download the picture model to install it.";
  constexpr const char* kNoVideo = "No video model is downloaded yet.";
  constexpr const char* kNoVideoEngine = "The video engine is not installed yet. Download the video model to install it.";
  constexpr const char* kOlderEngine = "A faster video engine is out. Download it once to go on making videos.";
  constexpr const char* kZellNeedsCuda = "Zell needs an NVIDIA GPU with a CUDA driver.";
  constexpr const char* kNoZell = "Download Zell to install its CUDA runtime.";
  constexpr const char* kZellRuntime = "Zell's runtime is missing. Download Zell to install it.";
  constexpr const char* kZellCheckpoint = "Zell's image checkpoint is missing. Download Zell again.";

  using Setup = std::function<void(Manager&)>;
  auto sd = [](Backend b, const char* version) {
    return [=](Manager& f) { f.install_package(Component::Sd, b, version); };
  };
  auto models = [](std::vector<std::string> ids) {
    return [=](Manager& f) {
      for (const auto& id : ids) f.install_model(id);
    };
  };
  // Zell's package is laid out for both backends, so a refusal on Backend::Vulkan comes from the
  // backend and not from a missing package.
  auto zell_package = [](Manager& f) {
    f.install_package(Component::Zell, Backend::Cuda, "Z3");
    f.install_package(Component::Zell, Backend::Vulkan, "Z3");
  };
  // The image checkpoint Zell needs, placed where the readiness check looks for it.
  auto checkpoint = [](Manager& f) { tarn_test::write_file(f.home() / "models/zell/zell-nature-image-v2.npz", "image"); };
  auto forest = [](Manager& f) { f.add_look("forest", "wan-small"); };

  // The cases pin these rules. For pictures, an engine of another version or backend counts as
  // missing, while for video an older sd version asks for the newer one. A look id needs the exact
  // prefix "look:" and an installed base. A chat model's id finds no video model. Zell is refused
  // on any backend but Backend::Cuda, and is then checked for its package, its runtime (with an
  // override, the named program alone is not enough) and its image checkpoint.
  struct Case {
    const char* name;
    std::vector<Setup> setup;
    Backend backend;
    bool picture;  // picture_problem, else video_problem(id)
    std::optional<std::string> id;
    std::optional<std::string> expected;
    // The Zell program the engine override names, relative to the home; none: no override.
    std::optional<std::string> zell_override = std::nullopt;
  } cases[] = {
      {"picture: no model", {sd(Backend::Cuda, "S2")}, Backend::Cuda, true, {}, kNoPicture},
      {"picture: no engine", {models({"pic"})}, Backend::Cuda, true, {}, kNoPictureEngine},
      {"picture: an older engine", {models({"pic"}), sd(Backend::Cuda, "S1")}, Backend::Cuda, true, {}, kNoPictureEngine},
      {"picture: engine for another backend", {models({"pic"}), sd(Backend::Cuda, "S2")}, Backend::Vulkan, true, {},
       kNoPictureEngine},
      {"picture: ready", {models({"pic"}), sd(Backend::Vulkan, "S2")}, Backend::Vulkan, true, {}, std::nullopt},
      {"video: no model", {sd(Backend::Cuda, "S2")}, Backend::Cuda, false, {}, kNoVideo},
      {"video: ready", {models({"wan-small"}), sd(Backend::Cuda, "S2")}, Backend::Cuda, false, {}, std::nullopt},
      {"video: an older engine", {models({"wan-small"}), sd(Backend::Cuda, "S1")}, Backend::Cuda, false, "wan-small",
       kOlderEngine},
      {"video: no engine", {models({"wan-small"})}, Backend::Cuda, false, "wan-small", kNoVideoEngine},
      {"video: the id of a chat model", {models({"talk", "wan-small"}), sd(Backend::Cuda, "S2")}, Backend::Cuda, false,
       "talk", kNoVideo},
      {"look: base installed", {models({"wan-small"}), sd(Backend::Cuda, "S2"), forest}, Backend::Cuda, false,
       "look:forest", std::nullopt},
      {"look: missing", {models({"wan-small"}), sd(Backend::Cuda, "S2")}, Backend::Cuda, false, "look:forest", kNoVideo},
      {"look: prefix in another case", {models({"wan-small"}), sd(Backend::Cuda, "S2"), forest}, Backend::Cuda, false,
       "Look:forest", kNoVideo},
      {"look: base not installed", {sd(Backend::Cuda, "S2"), forest}, Backend::Cuda, false, "look:forest", kNoVideo},
      {"zell on vulkan, package present", {models({"zell-v"}), zell_package, checkpoint}, Backend::Vulkan, false,
       "zell-v", kZellNeedsCuda},
      {"zell on the processor", {models({"zell-v"}), zell_package, checkpoint}, Backend::Cpu, false, "zell-v",
       kZellNeedsCuda},
      {"zell without its package", {models({"zell-v"}), sd(Backend::Cuda, "S2"), checkpoint}, Backend::Cuda, false,
       "zell-v", kNoZell},
      {"zell: an override without a program", {models({"zell-v"}), zell_package, checkpoint}, Backend::Cuda, false,
       "zell-v", kZellRuntime, "nowhere/python/python.exe"},
      {"zell: an override without its bridge",
       {models({"zell-v"}), zell_package, checkpoint,
        [](Manager& f) { tarn_test::write_file(f.home() / "other/python/python.exe", ""); }},
       Backend::Cuda, false, "zell-v", kZellRuntime, "other/python/python.exe"},
      {"zell: no image checkpoint", {models({"zell-v"}), zell_package}, Backend::Cuda, false, "zell-v",
       kZellCheckpoint},
      {"zell: ready", {models({"zell-v"}), zell_package, checkpoint}, Backend::Cuda, false, "zell-v", std::nullopt},
      {"zell: ready through the override", {models({"zell-v"}), zell_package, checkpoint}, Backend::Cuda, false,
       "zell-v", std::nullopt, "runtime/bin/cuda/zell/python/python.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty home, so no earlier case's files count.
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    for (const auto& step : c.setup) step(*this);
    RuntimeOptions o = preset(c.backend);
    if (c.zell_override) {
      // The override asserts that only Zell's program is ever asked for.
      o.engine_override = [program = home() / *c.zell_override](Component component, Backend) {
        EXPECT_EQ(component, Component::Zell);
        return program;
      };
    }
    auto m = make(std::move(o));
    EXPECT_EQ(c.picture ? m->picture_problem() : m->video_problem(c.id), c.expected);
  }
}

TEST_F(Manager, VideoModelChoosesTheInstalledVideoModel) {
  auto m = make(preset(Backend::Cuda));
  // Before any install there is no video model to choose.
  EXPECT_EQ(m->video_model(std::nullopt), std::nullopt);
  install_model("zell-v");
  ASSERT_TRUE(m->video_model(std::nullopt));
  EXPECT_EQ(m->video_model(std::nullopt)->id, "zell-v") << "the first installed video model";
  install_model("wan-small");
  install_model("talk");
  add_look("forest", "wan-small");
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> chosen;
  } cases[] = {
      {std::nullopt, "wan-small"},  // the catalogue's default wins over the first
      {"zell-v", "zell-v"},
      {"look:forest", "wan-small"},
      {"look:lake", std::nullopt},
      {"talk", std::nullopt},
      {"unknown", std::nullopt},
  };
  // Once wan-small is installed, the catalogue's default beats the first installed model. A look
  // resolves to its base model, and an unknown look, a chat model or an unknown id give none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    const auto got = m->video_model(c.id);
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.chosen);
  }
}

// A look needs the exact prefix "look:", a slug, a record that parses as a look and a weights file
// with the same slug; the answer pairs that record with the weights path.
TEST_F(Manager, LookReadsOnlyWholeRecordsWithWeights) {
  auto m = make();
  EXPECT_EQ(m->looks_folder(), home() / "add-ons/looks");
  EXPECT_EQ(m->look("look:forest"), std::nullopt) << "no looks folder";
  add_look("forest", "wan-small");
  const fs::path folder = home() / "add-ons/looks";
  // An unparsable record, a record without weights ("bare") and a folder named like a record are
  // each rejected.
  tarn_test::write_file(folder / "garbage.json", "{not json");
  tarn_test::write_file(folder / "garbage.safetensors", "w");
  tarn_test::write_file(folder / "bare.json",
                        R"({"slug": "bare", "name": "b", "base": "wan-small", "strength": 1, "createdAt": "x"})");
  fs::create_directories(folder / "unreadable.json");
  tarn_test::write_file(folder / "unreadable.safetensors", "w");
  struct Case {
    const char* id;
    bool found;
  } cases[] = {{"look:forest", true}, {"Look:forest", false}, {"forest", false},      {"look:", false},
               {"look:garbage", false}, {"look:bare", false},   {"look:unreadable", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto got = m->look(c.id);
    ASSERT_EQ(got.has_value(), c.found);
    if (got) {
      EXPECT_EQ(got->first.base, "wan-small");
      EXPECT_EQ(got->second, folder / "forest.safetensors");
    }
  }
}

// ---- Small operations

TEST(ManagerVramNeed, ReadsWholeGibibytesOrTakesTheFallback) {
  // The value must be a whole number of GiB, trimmed and with an optional plus; anything else,
  // including a count whose bytes would not fit in 64 bits, gives the fallback.
  struct Case {
    std::optional<std::string> value;
    uint64_t gib;
  } cases[] = {
      {" 13 ", 13},
      {"+6", 6},
      {"0", 0},
      {"17179869183", 17179869183ull},  // the most that fits in 64 bits of bytes
      {"17179869184", 7},
      {"-1", 7},
      {"6.5", 7},
      {"", 7},
      {"+", 7},
      {"1234567890123456789012345", 7},
      {std::nullopt, 7},
  };
  // 17179869183 GiB is 2^64 - 2^30 bytes and fits; 17179869184 GiB is exactly 2^64 bytes and
  // overflows, so the fallback 7 is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(missing)"));
    // The unrelated steps key shows that other defaults are ignored.
    std::map<std::string, std::string> defaults{{"steps", "20"}};
    if (c.value) defaults["vramGb"] = *c.value;
    EXPECT_EQ(RuntimeManager::vram_need(defaults, 7), c.gib * kGiB);
  }
  // With no vramGb key at all, the fallback is used too.
  EXPECT_EQ(RuntimeManager::vram_need({}, 2), 2 * kGiB);
}

TEST_F(Manager, ArtifactPathsFollowTheCatalogueOrder) {
  auto m = make();
  const CatalogModel* wan = m->parts().catalog->find("wan-small");
  ASSERT_NE(wan, nullptr);
  EXPECT_EQ(m->artifact_paths(*wan),
            (std::vector<fs::path>{home() / "models/wan/wan-small.safetensors", home() / "models/wan/vae.safetensors",
                                   home() / "models/wan/extra.safetensors"}));
}

// On Backend::Cuda, the chat engine uses Cuda only when a Cuda Llama package is installed, and
// otherwise Backend::Vulkan, even when nothing is installed. Backend::Cpu stays on the processor
// whatever is installed.
TEST_F(Manager, ChatEngineBackendAndProgram) {
  struct Case {
    const char* name;
    Backend backend;
    std::vector<Backend> llama_packages;
    Backend chat;
  } cases[] = {
      {"cuda, only the vulkan chat engine", Backend::Cuda, {Backend::Vulkan}, Backend::Vulkan},
      {"cuda, nothing installed", Backend::Cuda, {}, Backend::Vulkan},
      {"cuda, the cuda chat engine", Backend::Cuda, {Backend::Cuda}, Backend::Cuda},
      {"processor, whatever is installed", Backend::Cpu, {Backend::Vulkan}, Backend::Cpu},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    for (Backend b : c.llama_packages) install_package(Component::Llama, b, "L1");
    EXPECT_EQ(make(preset(c.backend))->llama_backend(), c.chat);
  }
  // Without an override, the program is llama-server.exe in the backend's folder; with one, the
  // override's path is returned as it stands.
  EXPECT_EQ(make()->llama_server_path(Backend::Cuda), home() / "runtime/bin/cuda/llama-server.exe");
  RuntimeOptions o;
  o.engine_override = [](Component component, Backend b) {
    return fs::path("/opt") / std::string(key(component)) / std::string(key(b));
  };
  EXPECT_EQ(make(std::move(o))->llama_server_path(Backend::Cpu), fs::path("/opt/llama/cpu"));
}

TEST_F(Manager, IdleManagerIsNotBusy) {
  auto m = make();
  auto busy = m->busy();
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy.value(), std::nullopt);
  EXPECT_TRUE(m->downloads().empty());
}

// ---- Events

TEST_F(Manager, EventsCarryTheirTimeAndAbsentValues) {
  // The timestamp shows only as many fraction digits as it needs, in groups of three: none for a
  // whole second, 3 for milliseconds, 6 for microseconds and 9 once nanoseconds remain. The log
  // line puts kind, model and detail after "runtime event", with each absent value as an empty
  // field.
  struct Case {
    const char* name;
    std::chrono::nanoseconds fraction;
    std::optional<std::string> model_id, detail;
    const char* json;
    const char* log;
  } cases[] = {
      {"whole second, nothing but the kind", 0ns, std::nullopt, std::nullopt,
       R"({"kind":"k","modelId":null,"detail":null,"at":"2026-12-14T16:47:33Z"})", "runtime event k  \n"},
      {"milliseconds, an empty detail", 123ms, "m", "",
       R"({"kind":"k","modelId":"m","detail":"","at":"2026-12-14T16:47:33.123Z"})", "runtime event k m \n"},
      {"microseconds, a detail without model", 123456us, std::nullopt, "d e",
       R"({"kind":"k","modelId":null,"detail":"d e","at":"2026-12-14T16:47:33.123456Z"})", "runtime event k  d e\n"},
      {"the clock's 100 ns", 123456700ns, "m", "d",
       R"({"kind":"k","modelId":"m","detail":"d","at":"2026-12-14T16:47:33.123456700Z"})", "runtime event k m d\n"},
      {"nanoseconds", 123456789ns, "m", "d",
       R"({"kind":"k","modelId":"m","detail":"d","at":"2026-12-14T16:47:33.123456789Z"})", "runtime event k m d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    auto m = make({}, [&] { return at(c.fraction); });
    // Subscribing before recording catches the published copy of the event.
    auto rx = ui_events::subscribe();
    m->record_event("k", c.model_id, c.detail);
    const auto events = m->recent_events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_json(events[0]).dump(), c.json);
    EXPECT_EQ(count(log.text(), std::string(" INFO tarn_core::runtime::manager: ") + c.log), 1u) << log.text();
    std::optional<std::string> published;
    // Drains every waiting message; the last "runtime" payload must equal the stored event's JSON.
    for (auto r = rx.try_recv(); r.kind == ui_events::Received::Kind::Message; r = rx.try_recv()) {
      if (r.event.name == "runtime") published = r.event.payload->dump();
    }
    EXPECT_EQ(published, c.json);
  }
}

// 1000 events come from two threads. Every one is logged and published, the ring keeps the newest
// 200, and each thread's own order survives in it.
TEST_F(Manager, EventsFromTwoThreadsAreAllRecordedAndTrimmed) {
  tarn_test::LogCapture log;
  auto m = make();
  auto rx = ui_events::subscribe();
  std::vector<std::thread> threads;
  for (const char* who : {"a", "b"}) {
    threads.emplace_back([&m, who] {
      for (int i = 0; i < 500; ++i) m->record_event("k", who, std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  size_t published = 0;
  for (auto r = rx.try_recv(); r.kind == ui_events::Received::Kind::Message; r = rx.try_recv()) {
    if (r.event.name == "runtime") ++published;
  }
  EXPECT_EQ(published, 1000u);
  EXPECT_EQ(count(log.text(), "runtime event k "), 1000u);
  const auto kept = m->recent_events(1000);
  ASSERT_EQ(kept.size(), 200u);
  // Each thread's events stay newest first, and the newest of all is the last one recorded.
  std::map<std::string, int> last_seen{{"a", 500}, {"b", 500}};
  for (const auto& e : kept) {
    const int n = std::stoi(*e.detail);
    EXPECT_LT(n, last_seen[*e.model_id]);
    last_seen[*e.model_id] = n;
  }
  // The newest event overall is the 499th of whichever thread finished recording last.
  EXPECT_TRUE(kept.front().detail == "499");
}

// ---- The card

// The claim's order, hook and cancellation are tested on their own in manager_gpu_claim_test.cpp.

TEST_F(Manager, ClaimForAJobSaysWhenTheCardIsShort) {
  // Off the processor, a claim reads the devices once and logs how short the card is when free
  // memory is below the need. The 2 GiB card reports 1536 MB, so 6144 MB is short and 1.5 GiB is
  // enough. On Backend::Cpu no device is read, and every case still gets its guard.
  struct Case {
    const char* name;
    Backend backend;
    uint64_t need;
    int reads;
    std::optional<std::string> line;
  } cases[] = {
      {"short", Backend::Cuda, 6 * kGiB, 1, "Only 1536 MB free on the card for training, which needs about 6144 MB"},
      {"enough", Backend::Vulkan, kGiB + kGiB / 2, 1, std::nullopt},
      {"the processor reads no device", Backend::Cpu, 6 * kGiB, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cards_->set({card(0, 2 * kGiB)}, {}, gpu::InventorySource::NvidiaSmi);
    tarn_test::LogCapture log;
    auto m = make(preset(c.backend));
    const int before = cards_->runs;
    // The job name appears in the shortage line, as in "for training".
    auto guard = m->claim_gpu_for("training", c.need, rt::CancellationToken::none());
    EXPECT_TRUE(guard.has_value());
    EXPECT_EQ(cards_->runs - before, c.reads);
    EXPECT_EQ(count(log.text(), "Only "), c.line ? 1u : 0u) << log.text();
    if (c.line) {
      EXPECT_EQ(count(log.text(), " INFO tarn_core::runtime::manager: " + *c.line + "\n"), 1u) << log.text();
    }
  }
}

TEST_F(Manager, ClaimForAJobStoppedBeforeTheCardIsFree) {
  auto m = make(preset(Backend::Cuda));
  // The card is already held and the token is already cancelled, so the claim returns none without
  // reading the devices.
  auto held = m->claim_gpu(rt::CancellationToken::none());
  rt::CancellationToken token;
  token.cancel();
  const int before = cards_->runs;
  EXPECT_FALSE(m->claim_gpu_for("training", 6 * kGiB, token).has_value());
  EXPECT_EQ(cards_->runs, before);
}

// An idle manager reports 0 without reading. While busy, the highest usage divided by 100 is used:
// 35 and 80 % give 0.8, 5 % is raised to 0.2 and 140 % is capped at 1.0. No usage or no metrics
// give 1.0, and so do devices from the engine's listing, for which no read is counted.
TEST_F(Manager, GpuLoad) {
  struct Case {
    const char* name;
    bool busy;
    gpu::InventorySource source;
    std::vector<gpu::Metrics> metrics;
    double expected;
    int reads;
  } cases[] = {
      {"idle while the card is at 80 %", false, gpu::InventorySource::NvidiaSmi, {load(0, 80.0)}, 0.0, 0},
      {"35 and 80 %", true, gpu::InventorySource::NvidiaSmi, {load(0, 35.0), load(1, 80.0)}, 0.8, 1},
      {"5 %", true, gpu::InventorySource::NvidiaSmi, {load(0, 5.0)}, 0.2, 1},
      {"140 %", true, gpu::InventorySource::NvidiaSmi, {load(0, 140.0)}, 1.0, 1},
      {"no usage", true, gpu::InventorySource::NvidiaSmi, {load(0, std::nullopt), load(1, std::nullopt)}, 1.0, 1},
      {"no metrics", true, gpu::InventorySource::NvidiaSmi, {}, 1.0, 1},
      {"devices from the engine's listing", true, gpu::InventorySource::EngineList, {load(0, 50.0)}, 1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cards_->set({card(0, 4 * kGiB), card(1, 4 * kGiB)}, c.metrics, c.source);
    auto m = make();
    m->set_video_busy(c.busy);
    const int before = cards_->runs;
    EXPECT_DOUBLE_EQ(m->gpu_load(), c.expected);
    EXPECT_EQ(cards_->runs - before, c.reads);
  }
}


// ---- Model installs and the manager's own queue, against nginx

std::vector<RuntimeEvent> events_of(RuntimeManager& m) {
  // Reversed to oldest first, so index 0 is the earliest event.
  auto events = m.recent_events(200);
  std::reverse(events.begin(), events.end());
  return events;
}

std::vector<std::string> kinds(const std::vector<RuntimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// The "downloads" payloads with source "runtime" published since `rx` was made.
std::vector<ordered_json> runtime_downloads(ui_events::Receiver& rx) {
  // Drains the receiver, so a second call sees only what arrived after the first.
  std::vector<ordered_json> out;
  for (auto r = rx.try_recv(); r.kind == ui_events::Received::Kind::Message; r = rx.try_recv()) {
    if (r.event.name == "downloads" && (*r.event.payload)["source"] == "runtime") out.push_back(*r.event.payload);
  }
  return out;
}

// A time the download gates read, moved by the test.
struct ManualClock {
  // The time sits in a shared atomic, so the function handed to the manager sees every store the
  // test makes.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
};

class Installs : public Manager {
 public:
  // Files of known sizes; the distinct seeds give each file a distinct digest.
  Installs() {
    tarn_test::write_file(served_ / "main.safetensors", tarn_test::pattern_bytes(200000, 1));
    tarn_test::write_file(served_ / "vae.safetensors", tarn_test::pattern_bytes(150000, 2));
    tarn_test::write_file(served_ / "c.bin", tarn_test::pattern_bytes(1500000, 3));
    // Big enough that the queue's downloads are still running when the test shuts it down.
    for (const char* q : {"q1.bin", "q2.bin", "q3.bin"}) tarn_test::write_file(served_ / q, tarn_test::pattern_bytes(4000000, 4));
    // The engine zip holds the program and one random 50000-byte entry.
    tarn_test::make_zip(served_ / "sd.zip", R"([{"name": "sd-cli.exe", "data": "sd"}, {"name": "x.dll", "random": 50000}])");
  }

  // With digest off or the file absent, the sha256 is null; a missing file claims 1000 bytes, so
  // the total includes bytes that never arrive.
  std::string artifact(const std::string& file, const std::string& path, bool digest = true) const {
    const fs::path f = served_ / file;
    const std::string sha = digest && fs::exists(f) ? "\"" + downloader::file_digest(f).value() + "\"" : "null";
    const uint64_t bytes = fs::exists(f) ? fs::file_size(f) : 1000;
    return fmt::format(R"({{"file": "{}", "url": "{}", "sha256": {}, "bytes": {}}})", file, nginx_.url(path), sha, bytes);
  }
  // three ends with an optional file whose URL returns 404. cut's third file goes through /slow/:
  // 1.5 MB at 256 KiB/s takes about 6 s. Each q file is 4 MB through /slow/, about 15 s.
  std::string catalog() const {
    return R"({"schema": 2, "models": [
      {"id": "three", "family": "fam", "task": "video", "artifacts": [)" +
           artifact("main.safetensors", "/main.safetensors") + "," + artifact("vae.safetensors", "/vae.safetensors") +
           R"(, {"file": "extra.safetensors", "url": ")" + nginx_.url("/missing.safetensors") +
           R"(", "bytes": 1000, "optional": true}]},
      {"id": "cut", "family": "cut", "task": "video", "artifacts": [)" +
           artifact("main.safetensors", "/main.safetensors") + "," + artifact("vae.safetensors", "/vae.safetensors") +
           "," + artifact("c.bin", "/slow/c.bin") + R"(]},
      {"id": "zell-v", "family": "zell", "task": "video", "artifacts": [{"file": "z.npz", "url": ")" +
           nginx_.url("/z.npz") + R"(", "bytes": 10}]},
      {"id": "q1", "family": "q", "task": "video", "artifacts": [)" + artifact("q1.bin", "/slow/q1.bin") + R"(]},
      {"id": "q2", "family": "q", "task": "video", "artifacts": [)" + artifact("q2.bin", "/slow/q2.bin") + R"(]},
      {"id": "q3", "family": "q", "task": "video", "artifacts": [)" + artifact("q3.bin", "/slow/q3.bin") + R"(]}
    ]})";
  }
  // sd is offered for Backend::Cuda and Backend::Vulkan from the same zip, but zell only for
  // Backend::Cuda, so a Vulkan manager refuses zell-v before any request.
  std::string engines() const {
    const fs::path zip = served_ / "sd.zip";
    return fmt::format(R"({{"components": {{"llama": {{"version": "L1", "backends": {{}}}},
      "sd": {{"version": "S2", "backends": {{"cuda": [{{"name": "sd.zip", "url": "{}", "sha256": "{}", "bytes": {}}}],
                                           "vulkan": [{{"name": "sd.zip", "url": "{}", "sha256": "{}", "bytes": {}}}]}}}},
      "zell": {{"version": "Z3", "backends": {{"cuda": [{{"name": "zell.zip", "url": "{}", "bytes": 5}}]}}}}}}}})",
                       nginx_.url("/sd.zip"), downloader::file_digest(zip).value(), fs::file_size(zip),
                       nginx_.url("/sd.zip"), downloader::file_digest(zip).value(), fs::file_size(zip),
                       nginx_.url("/zell.zip"));
  }
  std::shared_ptr<RuntimeManager> make_here(Backend b, RuntimeOptions o = {}) {
    o.backend_preset = b;
    return make(std::move(o), {}, catalog(), engines());
  }
  // Reads the side record written next to an installed file.
  std::string role_of(const std::string& file) const {
    auto record = nlohmann::json::parse(tarn_test::read_file(home() / "models" / with_json(file)));
    return record["role"];
  }
  static std::string with_json(const std::string& file) { return file + ".json"; }

  tarn_test::TempDir served_;
  // A file of a megabyte or more through /slow/ takes long enough for a cancel to land inside it.
  tarn_test::Nginx nginx_{served_.path(), "256k"};
};

// The missing engine is installed first, under two events, and then the required files follow; the
// optional file's 404 only warns. Progress is one running total across the engine and every file.
TEST_F(Installs, ModelWithItsEngineInstallsInOrder) {
  tarn_test::LogCapture log;
  auto m = make_here(Backend::Cuda);
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  auto r = m->install_model("three", [&](uint64_t d, uint64_t t) { seen.emplace_back(d, t); },
                            rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_TRUE(*r);

  const auto events = events_of(*m);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"engine_installing", "engine_installed"}));
  EXPECT_EQ(events[0].model_id, std::optional<std::string>("three"));
  EXPECT_EQ(events[0].detail, std::optional<std::string>("sd"));
  EXPECT_EQ(events[1].model_id, std::nullopt);
  EXPECT_EQ(events[1].detail, std::optional<std::string>("sd S2"));
  EXPECT_TRUE(m->parts().engines->is_installed(Component::Sd, Backend::Cuda));

  EXPECT_EQ(role_of("fam/main.safetensors"), "model");
  EXPECT_EQ(role_of("fam/vae.safetensors"), "component");
  EXPECT_FALSE(fs::exists(home() / "models/fam/extra.safetensors.json"));
  EXPECT_NE(log.text().find("WARN tarn_core::runtime::model_registry: three is installed without extra.safetensors: "
                            "HTTP 404"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Model three installed"), std::string::npos);
  ASSERT_TRUE(m->parts().registry->get("three"));

  // The total counts the zip, both files and the 1000 bytes the optional file claims; since that
  // file fails, the last report is 1000 short of it.
  const uint64_t total = fs::file_size(served_ / "sd.zip") + 200000 + 150000 + 1000;
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].second, total);
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
  }
  EXPECT_EQ(seen.back().first, total - 1000);

  // Everything in place: no engine event, the side records are written again, true.
  fs::remove(home() / "models/fam/vae.safetensors.json");
  EXPECT_TRUE(m->install_model("three", {}, rt::CancellationToken::none()).value());
  EXPECT_EQ(events_of(*m).size(), 2u);
  EXPECT_EQ(role_of("fam/vae.safetensors"), "component");
}

TEST_F(Installs, CancelInTheThirdFileKeepsItsPartForTheNextInstall) {
  auto m = make_here(Backend::Cuda);
  install_package(Component::Sd, Backend::Cuda, "S2");
  rt::CancellationToken cancel;
  auto r = m->install_model("cut",
                            [&](uint64_t done, uint64_t) {
                              // Cancels 50000 bytes into c.bin, after main (200000 bytes) and vae
                              // (150000 bytes) are complete.
                              if (done > 200000 + 150000 + 50000) cancel.cancel();
                            },
                            cancel);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // A cancel is a success holding false, and it records no events.
  EXPECT_FALSE(*r);
  EXPECT_TRUE(events_of(*m).empty());
  EXPECT_EQ(role_of("cut/main.safetensors"), "model");
  EXPECT_EQ(role_of("cut/vae.safetensors"), "component");
  const fs::path part = home() / "models/cut/c.bin.part";
  ASSERT_TRUE(fs::exists(part));
  const uint64_t kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);

  // The next install asks only for the rest, from the kept size onward, and nginx answers with
  // 206.
  EXPECT_TRUE(m->install_model("cut", {}, rt::CancellationToken::none()).value());
  EXPECT_EQ(tarn_test::read_file(home() / "models/cut/c.bin"), tarn_test::read_file(served_ / "c.bin"));
  EXPECT_NE(nginx_.access_log().find(fmt::format("206 bytes={}-", kept)), std::string::npos) << nginx_.access_log();
}

// Both refusals come before any request: zell-v has no package for Backend::Vulkan, and nope is
// not in the catalogue.
TEST_F(Installs, RefusalsBeforeAnyRequest) {
  auto m = make_here(Backend::Vulkan);
  auto r = m->install_model("zell-v", {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "No zell package for backend vulkan");
  r = m->install_model("nope", {}, rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Unknown catalog model nope");
  EXPECT_EQ(kinds(events_of(*m)), std::vector<std::string>{});
  EXPECT_EQ(nginx_.access_log(), "");
}

// Two installs of the same model at once both succeed; the engine events appear only once.
TEST_F(Installs, SecondOfTwoInstallsAtOnceFindsEverythingInPlace) {
  auto m = make_here(Backend::Cuda);
  std::vector<Result<bool>> results(2, Result<bool>(false));
  std::thread a([&] { results[0] = m->install_model("three", {}, rt::CancellationToken::none()); });
  std::thread b([&] { results[1] = m->install_model("three", {}, rt::CancellationToken::none()); });
  a.join();
  b.join();
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ(kinds(events_of(*m)), (std::vector<std::string>{"engine_installing", "engine_installed"}));
  // Each file was fetched once (the 404 of the optional file is asked by both).
  EXPECT_EQ(count(nginx_.access_log(), "200 -"), 3u) << nginx_.access_log();
}

TEST_F(Installs, QueueRunsTwoAtOnceAndShutdownEndsEveryDownload) {
  // Queued downloads need a current runtime; without one, start_download fails.
  rt::set_current(rt::Runtime::create());
  auto m = make_here(Backend::Cuda);
  install_package(Component::Sd, Backend::Cuda, "S2");
  auto rx = ui_events::subscribe();
  for (const char* id : {"q1", "q2", "q3"}) EXPECT_EQ(m->start_download(id).value(), true) << id;
  // Starting an id that is already queued returns false and adds nothing.
  EXPECT_EQ(m->start_download("q1").value(), false);
  EXPECT_EQ(m->downloads(), (std::map<std::string, double>{{"q1", 0.0}, {"q2", 0.0}, {"q3", 0.0}}));
  EXPECT_EQ(m->busy().value(), std::optional<std::string>("a model is downloading"));
  auto unknown = m->start_download("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unknown catalog model nope");

  // Two run; the third waits at 0.
  ASSERT_TRUE(eventually([&] {
    // Two entries above 0 means that two downloads are running.
    auto d = m->downloads();
    return std::count_if(d.begin(), d.end(), [](auto& e) { return e.second > 0; }) == 2;
  })) << ::testing::PrintToString(kinds(events_of(*m))) << ::testing::PrintToString(m->downloads());
  // Both permits are taken, so no more than two downloads run at once.
  EXPECT_EQ(m->download_permits_free(), 0u);
  auto d = m->downloads();
  EXPECT_EQ(std::count_if(d.begin(), d.end(), [](auto& e) { return e.second == 0.0; }), 1);

  const auto payloads = runtime_downloads(rx);
  ASSERT_GE(payloads.size(), 3u);
  // Each start publishes the whole map so far: the first payload holds q1 alone, the third holds
  // all three.
  EXPECT_EQ(payloads[0].dump(), R"({"source":"runtime","downloads":{"q1":0.0}})");
  EXPECT_EQ(payloads[2].dump(), R"({"source":"runtime","downloads":{"q1":0.0,"q2":0.0,"q3":0.0}})");

  // Shutdown cancels the running downloads and the waiting one alike, each with a
  // download_cancelled event, and the last payload is the empty map.
  m->shutdown();
  ASSERT_TRUE(eventually([&] { return m->downloads().empty(); }));
  const auto events = events_of(*m);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.kind == "download_cancelled"; }), 3)
      << ::testing::PrintToString(kinds(events));
  EXPECT_EQ(m->busy().value(), std::nullopt);
  EXPECT_EQ(runtime_downloads(rx).back().dump(), R"({"source":"runtime","downloads":{}})");
}

// A failed download records download_failed with the error as its detail and removes its entry.
TEST_F(Installs, QueueRecordsAFailureAndForgetsTheEntry) {
  rt::set_current(rt::Runtime::create());
  auto m = make_here(Backend::Vulkan);
  EXPECT_TRUE(m->start_download("zell-v").value());
  ASSERT_TRUE(eventually([&] { return m->downloads().empty(); }));
  const auto events = events_of(*m);
  ASSERT_EQ(kinds(events), (std::vector<std::string>{"download_failed"}));
  EXPECT_EQ(events[0].detail, std::optional<std::string>("No zell package for backend vulkan"));
}

// Without a runtime, the entry is published first and then withdrawn, so listeners see it appear
// and vanish.
TEST_F(Manager, StartWithoutARuntimeTakesBackTheEntryItShowed) {
  auto m = make();
  auto rx = ui_events::subscribe();
  auto r = m->start_download("pic");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Downloads need the app's async runtime");
  EXPECT_TRUE(m->downloads().empty());
  const auto payloads = runtime_downloads(rx);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].dump(), R"({"source":"runtime","downloads":{"pic":0.0}})");
  EXPECT_EQ(payloads[1].dump(), R"({"source":"runtime","downloads":{}})");
}

// A publish goes out only 250 ms or more after the last one; force sends regardless and restarts
// the wait. 1000 sends; 1100 and 1249 are too soon; 1250 sends; 1260 is forced; 1400 is only 140
// ms later and waits; 1510 is 250 ms after 1260 and sends; 1500, earlier than the last publish,
// does not.
TEST_F(Manager, PublishGateOf250Ms) {
  ManualClock clock;
  RuntimeOptions o;
  o.monotonic = clock.fn();
  auto m = make(std::move(o));
  auto rx = ui_events::subscribe();
  struct Step {
    int64_t at_ms;
    bool force;
    bool published;
  };
  const std::vector<Step> steps = {{1000, false, true},  {1100, false, false}, {1249, false, false},
                                   {1250, false, true},  {1260, true, true},   {1400, false, false},
                                   {1510, false, true},  {1500, false, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    clock.ms->store(step.at_ms);
    m->publish_downloads(step.force);
    EXPECT_EQ(runtime_downloads(rx).size(), step.published ? 1u : 0u);
  }
}

// Each reporter writes done / total into the map, giving 0 when total is 0 and capping at 1.0 for
// 3 MiB of 2. It records a download_progress event on its first call and at some later calls: a's
// comes at 2001 ms but not at 1000 or 2000. The detail shows the percent with one decimal and
// whole MB of done and total.
TEST_F(Manager, ProgressReporterMapAndEvents) {
  ManualClock clock;
  RuntimeOptions o;
  o.monotonic = clock.fn();
  auto m = make(std::move(o));
  struct Step {
    const char* id;  // a new id starts a new reporter
    int64_t at_ms;
    uint64_t done;
    uint64_t total;
    double fraction;
    const char* event;  // the event's detail, or null for none
  };
  const std::vector<Step> steps = {
      {"a", 0, 0, 0, 0.0, "0.0% (0/0 MB)"},
      {"a", 1000, 1 << 20, 4 << 20, 0.25, nullptr},
      {"a", 2000, 2 << 20, 4 << 20, 0.5, nullptr},
      {"a", 2001, 3 << 20, 4 << 20, 0.75, "75.0% (3/4 MB)"},
      {"b", 2002, 1073741824, 2147483648, 0.5, "50.0% (1024/2048 MB)"},
      {"c", 2003, 3 << 20, 2 << 20, 1.0, "100.0% (3/2 MB)"},
  };
  std::map<std::string, ModelProgress> reporters;
  for (const auto& step : steps) {
    SCOPED_TRACE(fmt::format("{} at {}", step.id, step.at_ms));
    clock.ms->store(step.at_ms);
    // Keeps one reporter per id, since a new reporter starts fresh.
    if (!reporters.contains(step.id)) reporters[step.id] = m->progress_reporter(step.id);
    const size_t before = m->recent_events(200).size();
    reporters[step.id](step.done, step.total);
    EXPECT_EQ(m->downloads().at(step.id), step.fraction);
    const auto events = m->recent_events(200);
    if (step.event) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events[0].kind, "download_progress");
      EXPECT_EQ(events[0].model_id, std::optional<std::string>(step.id));
      EXPECT_EQ(events[0].detail, std::optional<std::string>(step.event));
    } else {
      EXPECT_EQ(events.size(), before);
    }
  }
  // A reporter that outlives its manager does nothing.
  auto orphan = m->progress_reporter("d");
  m.reset();
  orphan(1, 2);
}

// The cases pin these rules. r is resumed when its required file exists or has a non-empty part
// while something is still unfinished; a folder or link in the optional file's place, or a part
// beside it, leaves the set unfinished. An empty part, a folder for the required file, everything
// complete, nothing at all or a registry listing starts nothing. The launcher is asked even when
// it answers false, but only a true answer records download_resumed.
TEST_F(Manager, ResumeFindsInterruptedDownloads) {
  constexpr const char* kResumeCatalog = R"({"schema": 2, "models": [
    {"id": "r", "family": "res", "task": "video",
     "artifacts": [{"file": "one.safetensors", "url": "http://127.0.0.1:1/1"},
                   {"file": "two.safetensors", "url": "http://127.0.0.1:1/2", "optional": true}]},
    {"id": "none", "family": "none", "task": "video", "artifacts": []}]})";
  enum Form { Missing, File, Part, EmptyPart, FilePart, Folder, Link };
  struct Case {
    const char* name;
    Form first;
    Form second;
    bool installed;
    bool launcher_answer;
    bool resumed;  // the launcher is called
  };
  const std::vector<Case> cases = {
      {"first complete, second missing", File, Missing, false, true, true},
      {"first partly there", Part, Missing, false, true, true},
      {"first absent with an empty part", EmptyPart, Part, false, true, false},
      {"all complete but not listed", File, File, false, true, false},
      {"first a folder", Folder, Missing, false, true, false},
      {"a folder where the second should be", File, Folder, false, true, true},
      {"a link where the second should be", File, Link, false, true, true},
      {"a part beside a complete second", File, FilePart, false, true, true},
      {"listed by the registry", File, Missing, true, true, false},
      {"launcher says no", File, Missing, false, false, true},
      {"nothing there", Missing, Missing, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / "models");
    auto m = make({}, {}, kResumeCatalog);
    const fs::path dir = home() / "models/res";
    fs::create_directories(dir);
    // Lays out one form per file; FilePart puts a part beside a complete file.
    auto lay = [&](const std::string& file, Form f) {
      const fs::path p = dir / file;
      if (f == File || f == FilePart) tarn_test::write_file(p, "weights");
      if (f == Part || f == FilePart) tarn_test::write_file(downloader::with_suffix(p, ".part"), "half");
      if (f == EmptyPart) tarn_test::write_file(downloader::with_suffix(p, ".part"), "");
      if (f == Folder) fs::create_directories(p);
      if (f == Link) {
        tarn_test::write_file(dir / "elsewhere", "weights");
        fs::create_symlink(dir / "elsewhere", p);
      }
    };
    lay("one.safetensors", c.first);
    lay("two.safetensors", c.second);
    if (c.installed) {
      auto catalog = Catalog::parse(kResumeCatalog);
      // The side record makes the registry list r as installed.
      ASSERT_TRUE(write_side_record(dir / "one.safetensors", *catalog->find("r"), std::nullopt, true).ok());
    }
    EXPECT_EQ(m->parts().registry->get("r").has_value(), c.installed);
    std::vector<std::string> asked;
    m->set_download_launcher([&](const std::string& id) {
      asked.push_back(id);
      return c.launcher_answer;
    });
    m->resume_downloads();
    EXPECT_EQ(asked, c.resumed ? std::vector<std::string>{"r"} : std::vector<std::string>{});
    const auto events = events_of(*m);
    if (c.resumed && c.launcher_answer) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, "download_resumed");
      EXPECT_EQ(events[0].detail, std::optional<std::string>("picking up an interrupted download"));
    } else {
      EXPECT_TRUE(events.empty());
    }
    // No download entry remains, whichever way the launcher answered.
    EXPECT_TRUE(m->downloads().empty());
  }
}

// Without a launcher, resuming goes through start_download. With no runtime, each model's start
// fails and is warned about while the scan goes on; with a runtime, each model is resumed and its
// download then fails.
TEST_F(Manager, ResumeWithoutALauncherUsesTheQueue) {
  constexpr const char* kResumeCatalog = R"({"schema": 2, "models": [
    {"id": "a", "family": "res", "task": "video", "artifacts": [{"file": "a.safetensors", "url": "http://127.0.0.1:1/a"}]},
    {"id": "b", "family": "res", "task": "video", "artifacts": [{"file": "b.safetensors", "url": "http://127.0.0.1:1/b"}]}]})";
  auto m = make({}, {}, kResumeCatalog);
  for (const char* f : {"a.safetensors.part", "b.safetensors.part"}) tarn_test::write_file(home() / "models/res" / f, "x");

  // No runtime: each start fails, is warned about, and the scan goes on.
  {
    tarn_test::LogCapture log;
    m->resume_downloads();
    EXPECT_EQ(count(log.text(), "WARN tarn_core::runtime::manager: Could not resume downloads: Downloads need the "
                                "app's async runtime"),
              2u)
        << log.text();
  }
  EXPECT_TRUE(events_of(*m).empty());

  // With a runtime and sd installed for the processor preset, both resumes start; their URLs point
  // at port 1 on loopback, and both end in download_failed.
  rt::set_current(rt::Runtime::create());
  install_package(Component::Sd, Backend::Cpu, "S2");
  m->resume_downloads();
  ASSERT_TRUE(eventually([&] { return m->downloads().empty(); }));
  const auto events = events_of(*m);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, "download_resumed");
  auto sorted = kinds(events);
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"download_failed", "download_failed", "download_resumed",
                                              "download_resumed"}));
}

// start waits resume_delay before scanning. A shutdown inside that delay means the launcher is
// never asked, while without a shutdown it is asked once.
TEST_F(Manager, ShutdownDuringTheResumeDelayRunsNoResume) {
  constexpr const char* kResumeCatalog = R"({"schema": 2, "models": [
    {"id": "a", "family": "res", "task": "video", "artifacts": [{"file": "a.safetensors"}]}]})";
  for (bool shut : {true, false}) {
    SCOPED_TRACE(shut);
    RuntimeOptions o;
    o.resume_delay = 300ms;
    o.backend_preset = Backend::Cpu;
    auto m = make(std::move(o), {}, kResumeCatalog);
    tarn_test::write_file(home() / "models/res/a.safetensors.part", "x");
    auto asked = std::make_shared<std::atomic<int>>(0);
    m->set_download_launcher([asked](const std::string&) {
      ++*asked;
      return false;
    });
    m->start();
    if (shut) {
      m->shutdown();
      // Twice the delay, so a resume that still ran would have shown by now.
      std::this_thread::sleep_for(600ms);
      EXPECT_EQ(asked->load(), 0);
    } else {
      EXPECT_TRUE(eventually([&] { return asked->load() == 1; }));
    }
  }
}

}  // namespace
}  // namespace tarn_core::runtime
