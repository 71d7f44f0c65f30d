// The look run over a real runtime manager and trainer, with the stand-in tool chain: the stand-in
// uv's environment with the stub modules, the stand-in trainer, llama-server and sd.
#include "tarn_core/train/looks_run.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/settings.h"
#include "tarn_core/train/bridge.h"
#include "tarn_core/train/log_tail.h"
#include "tarn_core/train/looks_dataset.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"
#include "train/look_home.h"
#include "train/programs_folder.h"

namespace tarn_core::train::looks {
namespace {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
namespace home = tarn_test::look_home;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// One Wan video model with three artifacts; its "t5xxl" default has spaces around the file name,
// which base_files must trim, and all its defaults are given as strings.
constexpr const char* kCatalog = R"({"schema": 2, "defaultVideoModel": "wan2.1-t2v-1.3b", "models": [
  {"id": "wan2.1-t2v-1.3b", "displayName": "Wan Base", "family": "wan", "task": "video",
   "artifacts": [{"file": "wan.gguf"}, {"file": "umt5.gguf"}, {"file": "vae.safetensors"}],
   "defaults": {"width": "64", "height": "48", "frames": "9", "fps": "8", "steps": "4", "cfg": "3.5",
                "t5xxl": " umt5.gguf ", "vae": "vae.safetensors", "vramGb": "5"}}]})";
// The exact error an out-of-memory training ends with; the failure table compares it whole, so it
// must match the trainer's text word for word.
constexpr const char* kOutOfMemory =
    "The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or close what else uses "
    "the card.";

// Each test gets its own home with a runtime manager over one CUDA card and a trainer whose run
// body is run_look; runs are spawned straight into the trainer and followed through the ui_events
// messages it publishes.
class LookRunTest : public ::testing::Test {
 public:
  // The tool chain is built once for the whole suite; SetUp only lays the shared copy into each
  // test's training folder, and a failed build fails every test at SetUp.
  static void SetUpTestSuite() { chain_ = std::make_unique<home::SuiteChain>(); }
  static void TearDownTestSuite() { chain_.reset(); }

 public:
  // The order matters: the tool chain and base model go in before make(), while the sd and llama
  // engines go in after it, because their folders are asked of the manager that make() builds.
  void SetUp() override {
    ASSERT_TRUE(chain_->ready) << "the shared tool chain could not be made";
    ::unsetenv("FAKE_MUSUBI");
    ::unsetenv("FAKE_SD");
    // The runtime is set as current for the test and cleared again in TearDown.
    runtime_ = rt::Runtime::create();
    rt::set_current(runtime_);
    home::lay_tool_chain(chain_->shared, train());
    auto catalog = runtime::Catalog::parse(kCatalog);
    ASSERT_TRUE(catalog.ok());
    // The base model lands in models/wan, which is where base_files looks for it beside its
    // record.
    home::lay_base_model(chain_->shared, *catalog->find(std::string(kBaseModel)), home_.path() / "models" / "wan");
    make();
    // sd gets a package record with version "S2" and an executable sd-cli.exe copied from the
    // sd.py script; engine_override sends every component other than llama to this file.
    const fs::path sd = manager_->parts().engines->component_dir(runtime::Component::Sd, runtime::Backend::Cuda);
    tarn_test::write_package_record(sd, "sd", "S2");
    sd_ = sd / "sd-cli.exe";
    fs::copy_file(home::fakes() / "sd.py", sd_);
    fs::permissions(sd_, fs::perms::owner_all, fs::perm_options::add);
    // llama's version "L1" is what the happy road expects back in its one engine_installed event,
    // "llama L1 (cuda)".
    home::lay_llama(manager_->parts().engines->component_dir(runtime::Component::Llama, runtime::Backend::Cuda), "L1");
  }
  // The FAKE_ variables steer the scripts the runs call, so a value left set would change the next
  // test's runs.
  void TearDown() override {
    ::unsetenv("FAKE_MUSUBI");
    ::unsetenv("FAKE_SD");
    rt::set_current(nullptr);
  }

  // Builds the manager, settings and trainer afresh; tests that change capability_ or programs_
  // call it again, and that replaces all three.
  void make() {
    gpu::GpuInventory::Options o;
    o.fresh_for = 0ms;
    // The probe copies capability_ when make() runs, so a test must set it before calling make();
    // it always reports one nvidia card with 12 GiB (12 << 30 bytes) both total and free.
    o.probe = [capability = capability_](const std::string&, const gpu::EnginePath&, const rt::CancellationToken&) {
      gpu::GpuDevice d;
      d.name = "Card";
      d.vendor = "nvidia";
      d.total_bytes = 12ull << 30;
      d.free_bytes = 12ull << 30;
      d.compute_capability = capability;
      return gpu::ProbeResult{{d}, {}, gpu::InventorySource::NvidiaSmi, {}};
    };
    auto parts = tarn_test::runtime_parts(home_.path(), kCatalog, tarn_test::kEngines, gpu::GpuInventory::create(o),
                                          programs_);
    ASSERT_TRUE(parts.ok()) << parts.error().full();
    runtime::RuntimeOptions ro;
    ro.backend_preset = runtime::Backend::Cuda;
    // Llama resolves to llama-server.exe in its component folder and every other component to sd_;
    // manager_ is read only when the override is called, after create has set it.
    ro.engine_override = [this](runtime::Component c, runtime::Backend b) -> fs::path {
      if (c == runtime::Component::Llama) return manager_->parts().engines->component_dir(c, b) / "llama-server.exe";
      return sd_;
    };
    manager_ = runtime::RuntimeManager::create(std::move(parts).value(), std::move(ro));
    settings_ = std::make_shared<settings::Settings>(home_.path() / "data" / "settings.json");
    TrainerOptions t;
    // run_look is the body under test; the trainer follows the run's output every 100 ms.
    t.run_body = run_look;
    t.follow_interval = 100ms;
    // The tool layout is set only when system programs are given, as in
    // CaptionsWithTheComputersLlamaServer.
    if (programs_) t.tools = setup::ToolLayout::system(programs_);
    trainer_ = Trainer::create(Paths::at(home_.path()), manager_, settings_, std::move(t));
  }

  fs::path train() const { return home_.path() / "train"; }
  fs::path run_dir(const std::string& id) const { return train() / "runs" / id; }
  // The converted file paths under train/bases that base_outputs derives from the installed model
  // and text encoder.
  BaseOutputs converted() const {
    auto base = base_files(*trainer_);
    EXPECT_TRUE(base);
    return base_outputs(train() / "bases", base->model, base->text_encoder);
  }
  // Leaves both converted bases in place, a DiT with a five-dimensional patch embedding and a text
  // encoder, so a run finds the base ready.
  void convert_bases() const {
    const auto out = converted();
    home::write_converted_dit(out.model);
    tarn_test::write_file(out.text_encoder, "fp8");
  }
  // A data folder as prepare and caption leave it: `pieces` captioned pieces and one photo.
  void fill_data(const std::string& id, int pieces, bool captioned = true) const {
    const fs::path data = run_dir(id) / "data";
    // Each piece walk_<i>.mp4 gets walk_<i>.txt as its caption when captioned; with captioned
    // false nothing has a caption, so the run has to go through the caption stage.
    for (int i = 0; i < pieces; ++i) {
      tarn_test::write_file(data / "videos" / fmt::format("walk_{}.mp4", i), "piece");
      if (captioned) tarn_test::write_file(data / "videos" / fmt::format("walk_{}.txt", i), "A walk, part " + std::to_string(i));
    }
    tarn_test::write_file(data / "images" / "street.jpg", "photo");
    if (captioned) tarn_test::write_file(data / "images" / "street.txt", "A street.");
  }

  // examples is copied into look->files; epochs 0 leaves the number of passes to the run, which
  // the happy road sees become 40 for three examples, while a set value such as 5 stays.
  static train::Run new_run(const std::string& id, uint64_t examples, uint32_t epochs = 0) {
    train::Run r;
    r.id = id;
    r.name = "Golden walk";
    r.base = std::string(kBaseModel);
    r.base_name = "Wan Base";
    r.examples = examples;
    r.source = "2 clips and 1 photo";
    r.options = RunOptions{3, 0.0002, 16, 1024, true};
    r.created_at = "2026-01-02T03:04:05Z";
    r.look = LookRun{};
    r.look->files = examples;
    r.look->epochs = epochs;
    return r;
  }

  // Starts the run as the start does and waits for its end, gathering what was published meanwhile.
  train::Run run_to_end(const train::Run& r, const std::function<void()>& while_running = nullptr) {
    // spawn_run skips start_look's checks, so the tests lay inputs, bases and data by hand first.
    EXPECT_TRUE(trainer_->spawn_run(r).ok());
    // Runs after the spawn and before the wait, so the callback can act on the working run, as the
    // stop test does.
    if (while_running) while_running();
    // Polls for up to 180 s until a "train" message for this run carries a status that is no
    // longer working, draining new messages on each poll.
    EXPECT_TRUE(tarn_test::eventually(
        [&] {
          drain();
          return std::any_of(published_.begin(), published_.end(), [&](const auto& m) {
            const auto& [topic, payload] = m;
            if (topic != "train" || !payload.contains("run") || payload["run"]["id"] != r.id) return false;
            return !is_working(run_status_from(payload["run"]["status"].template get<std::string>()).value());
          });
        },
        180s));
    drain();
    // An empty Run comes back if the trainer no longer lists the id.
    return trainer_->find_run(r.id).value_or(train::Run{});
  }
  void drain() {
    // Reads without waiting until the queue holds no message; events without a payload are
    // dropped.
    for (auto got = rx_.try_recv(); got.kind == ui_events::Received::Kind::Message; got = rx_.try_recv()) {
      if (got.event.payload) published_.emplace_back(got.event.name, *got.event.payload);
    }
  }
  // The stages and statuses a run went through, each change once, from its "train" messages.
  std::vector<std::string> stages(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& [topic, payload] : published_) {
      if (topic != "train" || !payload.contains("run") || payload["run"]["id"] != id) continue;
      const auto& run = payload["run"];
      // Each entry is "<look stage>/<status>", and repeats in a row collapse, so the many progress
      // messages while training count as one "train/training".
      const std::string at = run["look"]["stage"].get<std::string>() + "/" + run["status"].get<std::string>();
      if (out.empty() || out.back() != at) out.push_back(at);
    }
    return out;
  }
  // A run is published as "base/waiting" first whatever it does next, so waiting entries are
  // skipped to find the stage where its work began.
  std::string first_stage(const std::string& id) const {
    for (const auto& s : stages(id)) {
      if (s.ends_with("/waiting")) continue;
      return s.substr(0, s.find('/'));
    }
    return {};
  }
  size_t engine_events() const {
    size_t n = 0;
    // Only the last 200 manager events are looked at.
    for (const auto& e : manager_->recent_events(200)) n += e.kind == "engine_installed";
    return n;
  }
  // A run that ended must have let the card go: the card reads free now, and a claim made with an
  // already cancelled token, which cannot wait, still succeeds.
  bool gpu_free() const {
    rt::CancellationToken fired;
    fired.cancel();
    return manager_->gpu_free_now() && manager_->claim_gpu(fired).has_value();
  }
  // inputs.txt holds one path per line; a run without it fails in prepare with "The clips could
  // not be read: ".
  void write_inputs(const std::string& id, const std::vector<fs::path>& files) const {
    std::string text;
    for (const auto& f : files) text += f.string() + "\n";
    tarn_test::write_file(run_dir(id) / "inputs.txt", text);
  }

  static std::unique_ptr<home::SuiteChain> chain_;

  tarn_test::TempDir home_;
  runtime::SystemPrograms programs_;  // empty: the engine packages
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<runtime::RuntimeManager> manager_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<Trainer> trainer_;
  fs::path sd_;
  // Left empty, the probe reports no compute capability.
  std::optional<std::string> capability_;  // of the one card
  // Subscribed when the fixture is built, so every message of the test's runs is received.
  ui_events::Receiver rx_ = ui_events::subscribe();
  // Kept for the whole test, across several runs, and filtered by run id wherever it is read.
  std::vector<std::pair<std::string, ordered_json>> published_;
};
std::unique_ptr<home::SuiteChain> LookRunTest::chain_;

// The passes aim at about 600 steps and stay between 3 and 40: 16 examples give 600 / 16 = 37.5,
// rounded to 38; 50 give 12; 300 give 2, raised to 3; 15 or fewer, including 0, are capped at 40.
TEST(LookRunPaths, PassesForAboutSixHundredSteps) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 40}, {1, 40}, {15, 40}, {16, 38}, {50, 12}, {100, 6},
                                                 {200, 3}, {300, 3}, {24, 25}, {UINT64_MAX, 3}};
  for (const auto& [n, passes] : cases) EXPECT_EQ(epochs_for(n), passes) << n;
}

TEST(LookRunPaths, ConvertedNamesCarryTheSourceSizes) {
  tarn_test::TempDir dir;
  const fs::path model = dir / "wan.gguf", t5 = dir / "umt5.gguf";
  tarn_test::write_file(model, "");
  tarn_test::write_file(t5, "");
  // The sizes set here go into the converted names, so a source file of another size gets another
  // converted name.
  fs::resize_file(model, 1535768800);
  fs::resize_file(t5, 4145878880);
  const BaseOutputs out = base_outputs(dir / "bases", model, t5);
  EXPECT_EQ(out.model, dir / "bases" / "wan2.1-t2v-1.3b-1535768800-bf16.safetensors");
  EXPECT_EQ(out.text_encoder, dir / "bases" / "umt5-xxl-4145878880-fp8.safetensors");
  // A missing source counts as size 0.
  EXPECT_EQ(base_outputs(dir / "bases", dir / "gone", t5).model, dir / "bases" / "wan2.1-t2v-1.3b-0-bf16.safetensors");
}

TEST(LookRunPaths, OnlyADitWithAFiveDimensionalPatchEmbeddingIsReady) {
  tarn_test::TempDir dir;
  const fs::path dit = dir / "dit.safetensors";
  struct Case {
    const char* why;
    std::function<void()> lay;
    bool ready;
  } cases[] = {
      {"the Conv3d kernel's five", [&] { home::write_converted_dit(dit); }, true},
      {"ggml's four, from an older conversion", [&] { home::write_converted_dit(dit, {2, 3, 2, 2}); }, false},
      {"no such file", [&] { fs::remove(dit); }, false},
      {"not a safetensors file", [&] { tarn_test::write_file(dit, "bf16"); }, false},
      {"a header longer than the file", [&] { tarn_test::write_file(dit, std::string("\x10\0\0\0\0\0\0\0{}", 10)); },
       false},
      {"no patch embedding", [&] { tarn_test::write_file(dit, std::string("\x02\0\0\0\0\0\0\0{}", 10)); }, false},
  };
  // The cases run in order on one path, each lay replacing or removing what the case before it
  // left.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.lay();
    EXPECT_EQ(patch_embedding_ready(dit), c.ready);
  }
}

TEST_F(LookRunTest, BaseFilesLieBesideTheInstalledModel) {
  auto base = base_files(*trainer_);
  ASSERT_TRUE(base);
  const fs::path folder = home_.path() / "models" / "wan";
  EXPECT_EQ(base->model, folder / "wan.gguf");
  EXPECT_EQ(base->text_encoder, folder / "umt5.gguf") << "the default is trimmed";
  EXPECT_EQ(base->vae, folder / "vae.safetensors");
  // The sample goes to videos/looks/<run id>.avi under the home.
  EXPECT_EQ(sample_path(*trainer_, "r1"), home_.path() / "videos" / "looks" / "r1.avi");
  // With the model file and its .json record removed, base_files finds no base.
  fs::remove(folder / "wan.gguf.json");
  fs::remove(folder / "wan.gguf");
  EXPECT_FALSE(base_files(*trainer_));
}

// Two clips and a photo from nothing, then runs that find the bases and the pieces on disk.
TEST_F(LookRunTest, HappyRoadThenRunsThatReuseWhatIsOnDisk) {
  tarn_test::LogCapture log;
  // Two clips and a photo from the shared chain, taken through every stage from base to sample.
  write_inputs("r1", {chain_->shared.clip(1), chain_->shared.clip(2), chain_->shared.photo()});
  const train::Run done = run_to_end(new_run("r1", 3));
  ASSERT_EQ(done.status, RunStatus::Ready) << done.error.value_or("") << "\n" << trainer_->run_log("r1");
  EXPECT_EQ(stages("r1"), (std::vector<std::string>{
                              "base/waiting", "base/fetching", "prepare/fetching", "caption/fetching", "cache/loading",
                              "train/loading", "train/training", "train/exporting", "sample/exporting", "sample/ready"}));
  ASSERT_TRUE(done.look);
  EXPECT_EQ(done.look->pieces, 2u);
  EXPECT_EQ(done.look->photos, 1u);
  // With epochs 0 the run picked 40 passes for 3 examples, so 3 × 40 = 120 steps, all of them
  // done.
  EXPECT_EQ(done.look->epochs, 40u);
  EXPECT_EQ(done.total_steps, 120u);
  EXPECT_EQ(done.step, 120u);
  EXPECT_FALSE(done.losses.empty());
  EXPECT_EQ(done.error, std::nullopt);

  // The kept file's name comes from the run name "Golden walk".
  const fs::path kept = manager_->looks_folder() / "golden-walk.safetensors";
  EXPECT_EQ(done.look->look, "look:golden-walk");
  EXPECT_EQ(done.model_id, "look:golden-walk");
  EXPECT_EQ(done.model_file, kept.string());
  EXPECT_EQ(done.model_bytes, fs::file_size(kept));
  auto record = Look::load(manager_->looks_folder() / "golden-walk.json");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->run, "r1");
  EXPECT_EQ(record->name, "Golden walk");

  std::vector<std::string> downloads;
  for (const auto& [topic, payload] : published_) {
    if (topic == "downloads" && payload.contains("source")) downloads.push_back(payload.dump());
  }
  // Exactly one downloads message with a source, announcing the new look as installed by training.
  EXPECT_EQ(downloads, std::vector<std::string>{R"({"source":"train","installed":"look:golden-walk"})"});
  const auto events = manager_->recent_events(200);
  std::vector<std::string> installed;
  for (const auto& e : events) {
    if (e.kind == "engine_installed") installed.push_back(e.detail.value_or("") + (e.model_id ? "+id" : ""));
  }
  // Only llama was installed, for the captions; the missing "+id" shows the event carried no model
  // id.
  EXPECT_EQ(installed, std::vector<std::string>{"llama L1 (cuda)"});

  const fs::path data = run_dir("r1") / "data";
  EXPECT_EQ(count_uncaptioned(data), 0u);
  EXPECT_EQ(done.look->sample, sample_path(*trainer_, "r1").string()) << log.text();
  EXPECT_TRUE(fs::is_regular_file(sample_path(*trainer_, "r1")));
  EXPECT_EQ(done.look->sample_prompt, sample_prompt(data));
  // The prompt comes from the pieces' captions, not from kFallbackPrompt.
  EXPECT_NE(done.look->sample_prompt, std::string(kFallbackPrompt));
  EXPECT_TRUE(fs::is_regular_file(converted().model));
  EXPECT_TRUE(gpu_free());

  // A run from r1's pieces: bases and captions are there, so caching comes first and no engine is
  // asked for (its record is gone, so asking would fail).
  fs::remove(manager_->parts().engines->component_dir(runtime::Component::Llama, runtime::Backend::Cuda) /
             "installed.json");
  // r2 gets r1's captioned pieces, and the bases are still converted from r1.
  ASSERT_TRUE(copy_folder(data, run_dir("r2") / "data").ok());
  const train::Run again = run_to_end(new_run("r2", 3, 5));
  ASSERT_EQ(again.status, RunStatus::Ready) << again.error.value_or("");
  EXPECT_EQ(first_stage("r2"), "cache");
  EXPECT_EQ(again.look->epochs, 5u) << "the passes asked for stay";
  // 5 passes over 3 examples give 15 steps.
  EXPECT_EQ(again.total_steps, 15u);
  // Still only the one event from r1.
  EXPECT_EQ(engine_events(), 1u);
  // golden-walk is taken by r1, so the second look gets the -2 suffix.
  EXPECT_EQ(again.look->look, "look:golden-walk-2");

  // Fresh inputs with the bases converted: the first stage is prepare.
  write_inputs("r3", {chain_->shared.photo()});
  const train::Run third = run_to_end(new_run("r3", 1));
  EXPECT_EQ(first_stage("r3"), "prepare");
  EXPECT_EQ(third.status, RunStatus::Failed) << "its photo has no caption and the engine is gone";
  // rfind at position 0 is a prefix check; the engine's own error follows the prefix.
  EXPECT_EQ(third.error.value_or("").rfind("Tarn's llama engine, which writes the captions, did not install: ", 0), 0u)
      << third.error.value_or("");
  EXPECT_TRUE(gpu_free());
}

// Each row arranges one failure, runs a two-example run to its end and checks the error text, the
// stage the run stopped in and that the card is free.
TEST_F(LookRunTest, FailuresEndTheRunWithTheirTextsAndFreeTheCard) {
  struct Case {
    const char* why;
    std::function<void(LookRunTest&, const std::string&)> arrange;
    std::string error;           // the whole error, or its beginning when `prefix`
    bool prefix;
    std::string stage;           // where the run ended
  };
  // Converted bases and two captioned pieces, so the run gets as far as the cache stage.
  auto filled = [](LookRunTest& t, const std::string& id) {
    t.convert_bases();
    t.fill_data(id, 2);
  };
  // The rows run in this order as f1 to f9; the checks after the loop find the no-look row as f7
  // and the cache row as f5 by that position.
  const Case cases[] = {
      {"the conversion leaves only one file",
       [](LookRunTest& t, const std::string&) { fs::create_directories(t.converted().text_encoder); },
       "Wan Base could not be made ready for training: ", true, "base"},
      {"prepare keeps nothing",
       [](LookRunTest& t, const std::string& id) { t.convert_bases(); t.write_inputs(id, {"/no/such/clip.mp4"}); },
       "Nothing could be used: a clip needs two seconds of steady footage without a cut, and with something moving "
       "in it.",
       false, "prepare"},
      {"prepare cannot read its list",
       [](LookRunTest& t, const std::string&) { t.convert_bases(); },
       "The clips could not be read: ", true, "prepare"},
      {"the captions stay missing",
       [](LookRunTest& t, const std::string& id) {
         t.convert_bases();
         // A single uncaptioned piece makes the run go through the caption stage.
         t.fill_data(id, 1, false);
         ::setenv("FAKE_LLAMA_SERVER", R"({"exit": 2})", 1);
       },
       "The captions could not be written: ", true, "caption"},
      {"the latents cache fails",
       [=](LookRunTest& t, const std::string& id) { filled(t, id); ::setenv("FAKE_MUSUBI", "cache-exit=4", 1); },
       "The clips could not be read in for training: ERROR: could not read the", true, "cache"},
      {"out of memory",
       [=](LookRunTest& t, const std::string& id) { filled(t, id); ::setenv("FAKE_MUSUBI", "oom", 1); },
       kOutOfMemory, false, "train"},
      {"the trainer writes no look",
       [=](LookRunTest& t, const std::string& id) { filled(t, id); ::setenv("FAKE_MUSUBI", "no-output", 1); },
       "", true, "train"},
      {"the sample's folder cannot be made",
       [=](LookRunTest& t, const std::string& id) {
         filled(t, id);
         // A plain file where videos/looks should be keeps the sample's folder from being made,
         // after the look itself is kept.
         tarn_test::write_file(t.home_.path() / "videos" / "looks", "a file");
       },
       "", true, "sample"},
      {"the base model is gone",
       [](LookRunTest& t, const std::string&) {
         // Removing the model and its record leaves nothing for base_files to find.
         fs::remove(t.home_.path() / "models/wan/wan.gguf.json");
         fs::remove(t.home_.path() / "models/wan/wan.gguf");
       },
       "Wan Base is not downloaded any more.", false, "base"},
  };
  int n = 0;
  std::map<std::string, std::string> errors;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = "f" + std::to_string(++n);
    c.arrange(*this, id);
    const train::Run r = run_to_end(new_run(id, 2));
    ::unsetenv("FAKE_MUSUBI");
    ::unsetenv("FAKE_LLAMA_SERVER");
    // Unsetting the variables and removing the converted bases after every row lets the next row's
    // arrange alone decide what is there.
    fs::remove_all(train() / "bases");
    EXPECT_EQ(r.status, RunStatus::Failed);
    const std::string error = r.error.value_or("");
    errors[id] = error;
    // For prefix rows with an empty text any error matches, so the non-empty check below is what
    // holds them.
    if (c.prefix) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error << "\n" << trainer_->run_log(id);
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(r.look);
    EXPECT_EQ(to_text(r.look->stage), c.stage);
    EXPECT_TRUE(gpu_free());
  }
  // A trainer that writes no look fails with the explanation alone.
  EXPECT_EQ(errors["f7"], explain_failure(log_tail(run_dir("f7") / "train.log")));
  // The second cache command is not run after the first failed.
  EXPECT_EQ(tarn_test::read_file(run_dir("f5") / "train.log").find("text encoder"), std::string::npos)
      << tarn_test::read_file(run_dir("f5") / "train.log");
  // Only f8's run got past training, so its look record is the one loaded here, though its sample
  // failed.
  EXPECT_TRUE(Look::load(manager_->looks_folder() / "golden-walk.json")) << "the look is kept before the sample";
}

// The engines and the tool chain of the computer: the environment's Linux Python runs the bridge and the
// computer's llama-server writes the captions, with nothing installed; without it the stage fails at once.
TEST_F(LookRunTest, CaptionsWithTheComputersLlamaServer) {
  tarn_test::TempDir engines;
  // programs_in points the system programs at this folder; make() rebuilds the manager and trainer
  // over it.
  programs_ = tarn_test::programs_in(engines.path());
  make();
  // Only the computer's llama-server can write the captions.
  fs::remove(manager_->parts().engines->component_dir(runtime::Component::Llama, runtime::Backend::Cuda) /
             "llama-server.exe");
  // The environment is laid again with the trainer's tools, and its bin/python must be there.
  fs::remove_all(train() / "env-video");
  home::lay_tool_chain(chain_->shared, train(), trainer_->tools());
  ASSERT_TRUE(fs::is_regular_file(train() / "env-video" / "bin" / "python"));
  // sd-cli in the system folder is the sd.py script, linked rather than copied.
  fs::create_symlink(home::fakes() / "sd.py", engines / "sd-cli");
  convert_bases();

  // One uncaptioned piece and no llama-server anywhere: the caption stage fails at once with
  // kCaptionEngineMissing.
  fill_data("c1", 1, false);
  const train::Run missing = run_to_end(new_run("c1", 2));
  EXPECT_EQ(missing.status, RunStatus::Failed);
  EXPECT_EQ(missing.error, std::string(runtime::kCaptionEngineMissing));
  ASSERT_TRUE(missing.look);
  EXPECT_EQ(to_text(missing.look->stage), "caption");
  EXPECT_FALSE(fs::exists(run_dir("c1") / "train.log")) << "no bridge command ran";
  EXPECT_TRUE(gpu_free());

  // A key the user set for a server of their own stays out of the captioning server.
  fs::create_symlink(home::fakes() / "llama-server", engines / "llama-server");
  ::setenv("LLAMA_API_KEY", "the user's own", 1);
  // c2's photo has no caption, so the system llama-server linked in above must write it.
  write_inputs("c2", {chain_->shared.photo()});
  const train::Run done = run_to_end(new_run("c2", 1));
  ::unsetenv("LLAMA_API_KEY");
  EXPECT_EQ(done.status, RunStatus::Ready) << done.error.value_or("") << "\n" << trainer_->run_log("c2");
  EXPECT_EQ(count_uncaptioned(run_dir("c2") / "data"), 0u);
  // The system server is used as it is, so no engine_installed event appears.
  EXPECT_EQ(engine_events(), 0u) << "nothing was installed";
  EXPECT_TRUE(gpu_free());
}

TEST_F(LookRunTest, AStopWhileTheCardIsHeldStartsNoBridgeCommand) {
  convert_bases();
  fill_data("s1", 2, false);
  // The test holds the card, so the run's own claim has to wait.
  auto held = manager_->claim_gpu(rt::CancellationToken::none());
  ASSERT_TRUE(held);
  const train::Run r = run_to_end(new_run("s1", 3), [&] {
    // One waiting claim means the run has reached its card claim; the stop is sent only then.
    ASSERT_TRUE(tarn_test::eventually([&] { return manager_->gpu_claims_waiting() == 1; }));
    trainer_->stop_run("s1");
  });
  EXPECT_EQ(r.status, RunStatus::Stopped);
  EXPECT_EQ(r.error, std::nullopt);
  // No train.log or events.jsonl means the stop came before any bridge command ran.
  EXPECT_FALSE(fs::exists(run_dir("s1") / "train.log"));
  EXPECT_FALSE(fs::exists(run_dir("s1") / "events.jsonl"));
  EXPECT_EQ(engine_events(), 0u);
  // The test's own claim must be released before the card reads as free.
  held->release();
  EXPECT_TRUE(gpu_free());
}

// On a card of compute capability 8.9 the sample asks for SageAttention; an sd built without it
// refuses the option as unknown, and the sample is made on the one rerun.
TEST_F(LookRunTest, ASampleFromAnSdWithoutSageAttentionIsMadeOnTheRerun) {
  // Set before make(), since the probe copies the value.
  capability_ = "8.9";
  make();
  convert_bases();
  fill_data("g1", 2);
  ::setenv("FAKE_SD", "sage-unknown", 1);
  const train::Run r = run_to_end(new_run("g1", 3));
  ASSERT_EQ(r.status, RunStatus::Ready) << r.error.value_or("");
  ASSERT_TRUE(r.look);
  EXPECT_EQ(r.look->sample, sample_path(*trainer_, "g1").string());
  const std::string sd_log = tarn_test::read_file(home_.path() / "runtime/logs/sd-video.log");
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = sd_log.find(what); at != std::string::npos; at = sd_log.find(what, at + 1)) ++n;
    return n;
  };
  // Two "=== " headers in sd's log: the first call, which was refused, and the one rerun.
  EXPECT_EQ(count("\n=== "), 2u) << sd_log;
  EXPECT_EQ(count("error: unknown argument: --sage-attn"), 1u) << sd_log;
}

TEST_F(LookRunTest, AFailedSampleIsOnlyNotedAndTheRunEndsReady) {
  tarn_test::LogCapture log;
  convert_bases();
  fill_data("m1", 2);
  // With sd-cli.exe removed, the sample cannot be made.
  fs::remove(sd_);
  const train::Run r = run_to_end(new_run("m1", 3));
  EXPECT_EQ(r.status, RunStatus::Ready) << r.error.value_or("");
  ASSERT_TRUE(r.look);
  EXPECT_EQ(r.look->look, "look:golden-walk");
  // A failed sample leaves both the sample and its prompt unset while the look stays.
  EXPECT_EQ(r.look->sample, std::nullopt);
  EXPECT_EQ(r.look->sample_prompt, std::nullopt);
  EXPECT_NE(log.text().find("The sample clip of training run m1 was not made: "), std::string::npos) << log.text();
  const std::string train_log = tarn_test::read_file(run_dir("m1") / "train.log");
  // The note is the last line of train.log: no newline follows it.
  const size_t last = train_log.rfind("\nThe sample clip was not made: ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(train_log.find('\n', last + 1), std::string::npos) << "it is the last line";
  EXPECT_TRUE(gpu_free());
}

}  // namespace
}  // namespace tarn_core::train::looks
