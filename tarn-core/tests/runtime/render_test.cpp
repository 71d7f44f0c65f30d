// The runtime manager's clip and picture renders over a temporary home with the stand-in engines:
// sd (tests/fakes/sd.py) and the Zell bridge (tests/fakes/zell) laid out as installed packages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "scripted_cards.h"
#include "support/engine_runs.h"
#include "support/manager_home.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/zell_engine.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
namespace gpu = gpu_inventory;
using namespace std::chrono_literals;
using tarn_test::card;

// Byte units for the scripted cards; for example 4 * kGiB + 512 * kMiB is 4,831,838,208 bytes, the
// 4.5 GiB card of the tight-memory case below.
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

const std::string kCatalog = tarn_test::manager_catalog(R"(
    {"id": "pic", "family": "pic", "task": "image",
     "artifacts": [{"file": "pic.safetensors"}, {"file": "ae.safetensors"}, {"file": "qwen.gguf"}],
     "defaults": {"width": "64", "height": "128", "steps": "2", "cfg": "1.0", "sampler": "euler",
                  "loader": "diffusion", "vae": "ae.safetensors", "llm": "qwen.gguf",
                  "flags": "--offload-to-cpu --diffusion-fa", "vramGb": "6"}},
    {"id": "wan-small", "family": "wan", "task": "video",
     "artifacts": [{"file": "base.gguf"}, {"file": "umt5.gguf"}, {"file": "vae.safetensors"}],
     "defaults": {"width": "64", "height": "48", "frames": "9", "fps": "8", "steps": "4", "cfg": "3.5",
                  "t5xxl": "umt5.gguf", "vae": "vae.safetensors", "flags": "--offload-to-cpu", "vramGb": "5"}},
    {"id": "wan-extra", "family": "wanx", "task": "video",
     "artifacts": [{"file": "base.gguf"}, {"file": "lora.safetensors", "optional": true}],
     "defaults": {"width": "64", "height": "48", "frames": "9", "fps": "8", "steps": "4",
                  "addOn": "lora.safetensors", "addOnStrength": "1.25", "vramGb": "1"}},
    {"id": "zell-v", "family": "zell", "task": "video",
     "artifacts": [{"file": "zell-nature-motion-v1.npz"}, {"file": "zell-nature-image-v2.npz"}]})");

// One recorded manager event reduced to three strings; events() puts "-" where the model or detail
// is absent. The defaulted == lets whole vectors be compared in one EXPECT_EQ.
struct Event {
  std::string kind;
  std::string model;
  std::string detail;
  bool operator==(const Event&) const = default;
};
// Lets gtest print both sides of a mismatched event vector readably.
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{" << e.kind << ", " << e.model << ", " << e.detail << "}";
}

// Every test gets a fresh manager home with sd under both the cuda and cpu folders, Zell under
// cuda only, and all four catalogue models installed. The numpy-made weights are shared by the
// whole suite.
class Render : public tarn_test::ManagerHome {
 public:
  // The base weights and the add-on the merge reads, made once with numpy.
  static void SetUpTestSuite() {
    // Made once per suite and freed in TearDownTestSuite; install() and add_look() copy from it in
    // every test.
    fixtures_ = new tarn_test::TempDir();
    // The script writes base.gguf and lora.safetensors into the suite folder. A non-zero exit
    // fails the suite and shows the command.
    const std::string cmd = std::string("/usr/bin/python3 ") + TARN_SOURCE_DIR +
                            "/tarn-core/tests/data/make_add_on.py " + fixtures_->path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    // An earlier test's switches would otherwise still script sd or Zell in this one.
    sd_switches_.clear();
    zell_switches_.clear();
    // The default card: index 0 with 8 GiB free, enough for every model's vramGb.
    cards_->set({card(0, 8 * kGiB)}, {}, gpu::InventorySource::NvidiaSmi);
    // sd is laid out under both backends so Cpu cases find an engine too. Zell is laid out under
    // cuda only, which is why the processor case in ReadinessTexts fails.
    for (Backend b : {Backend::Cuda, Backend::Cpu}) {
      const fs::path sd = home() / "runtime/bin" / std::string(key(b)) / "sd";
      tarn_test::write_package_record(sd, "sd", "S2");
      tarn_test::install_stand_in("sd.py", sd / "sd-cli.exe");
    }
    tarn_test::install_zell_package(home() / "runtime/bin/cuda/zell", "Z3");
    // ReadinessTexts calls SetUp again inside one test. Because of that, install() must overwrite
    // files that already exist.
    for (const char* id : {"pic", "wan-small", "wan-extra", "zell-v"}) install(id);
  }

  // The options are filled from the fixture fields at this call, so a test sets zell_limit_ or
  // override_ before calling make.
  std::shared_ptr<RuntimeManager> make(Backend b = Backend::Cuda) {
    RuntimeOptions o;
    o.backend_preset = b;
    o.zell_time_limit = zell_limit_;
    o.engine_override = override_;
    return make_manager(kCatalog, tarn_test::kEngines, std::move(o));
  }

  fs::path folder(const std::string& family) const { return home() / "models" / family; }
  // Every clip render writes here; the failure cases check that nothing is left behind.
  fs::path output() const { return home() / "videos/tmp-1/clip.avi"; }

  // The base weights are the ones the merge reads.
  void install(const std::string& id) {
    // Only base.gguf must hold real weights, because the merge reads it. Every other artifact is
    // written by weights_of. The overwrite covers the second SetUp in ReadinessTexts.
    install_model(kCatalog, id, [](const fs::path& file, const Artifact& a) {
      if (a.file == "base.gguf") {
        fs::create_directories(file.parent_path());
        fs::copy_file(fixtures_->path() / "base.gguf", file, fs::copy_options::overwrite_existing);
      } else {
        tarn_test::weights_of(file, a);
      }
    });
  }

  // Registers a look over a base model with the suite's lora, so "look:forest" renders from the
  // merged base+forest@1 copy.
  void add_look(const std::string& slug, const std::string& base) {
    tarn_test::add_look(home(), slug, base, {.weights = fixtures_->path() / "lora.safetensors"});
  }

  // Walks the recent events backwards so the list reads oldest first, as the expected vectors do:
  // rendering before rendered.
  static std::vector<Event> events(RuntimeManager& m) {
    std::vector<Event> out;
    auto recent = m.recent_events(200);
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      out.push_back({it->kind, it->model_id.value_or("-"), it->detail.value_or("-")});
    }
    return out;
  }

  // After every render the flag is down and the card free at once.
  static void expect_card_free(RuntimeManager& m) {
    EXPECT_FALSE(m.video_busy());
    rt::CancellationToken fired;
    fired.cancel();
    EXPECT_TRUE(m.gpu_free_now());
    EXPECT_TRUE(m.claim_gpu(fired).has_value()) << "a free card is taken even by a fired token";
  }

  // Switches are comma-separated, for example "sage-refuse,exit=7".
  void fake_sd(const std::string& switches) { sd_switches_.set(switches); }

  tarn_test::StandInSwitches sd_switches_{"FAKE_SD"};
  tarn_test::StandInSwitches zell_switches_{"FAKE_ZELL"};
  // AFailedZellRunRecordsNoEventAfterTheStart lowers this to one second before calling make().
  std::chrono::steady_clock::duration zell_limit_ = zell_engine::ZellEngine::kDefaultTimeLimit;
  EngineOverride override_;
  static tarn_test::TempDir* fixtures_;
};
tarn_test::TempDir* Render::fixtures_ = nullptr;

// The sd run's "video_rendered" detail for the result.
std::string rendered(const RenderResult& r) { return fmt::format("clip.avi in {} s", r.elapsed_ms / 1000); }

// Builds the expected "video_rendering" detail from the request. For wan-small this is "64x48
// frames=9 steps=4 flags=<the run's flags> model=its own". The model part is the merged file's
// path when a merge happened.
std::string rendering(const RenderResult& r, const std::string& model) {
  return fmt::format("{}x{} frames={} steps={} flags={} model={}", r.request.width, r.request.height, r.request.frames,
                     r.request.steps, r.request.flags, model);
}

// The cases share one home. Logs are removed after each case, but looks and copied add-ons stay.
TEST_F(Render, SdClips) {
  // Both merged files are checked after the loop, since their cases ran earlier in it.
  const fs::path merged_extra = home() / "add-ons/base+lora@1.25.safetensors";
  const fs::path merged_look = home() / "add-ons/base+forest@1.safetensors";
  // After a SageAttention rerun: the event shows the flags of the first run, which still held "--sage-attn".
  const auto rerun_events = [](const RenderResult& r) {
    VideoRequest first = r.request;
    first.flags += " --sage-attn";
    return std::vector<Event>{{"video_rendering", "wan-small", rendering(RenderResult{r.file, first, 0}, "its own")},
                              {"video_rendered", "wan-small", rendered(r)}};
  };
  // One SdClips case: how to arrange the home, which model and cards, and what the render must
  // record.
  struct Case {
    const char* name;
    Backend backend;
    std::optional<std::string> model_id;
    std::vector<gpu::GpuDevice> devices;
    std::function<void(Render&)> arrange;
    // Built from the result: the events this render recorded.
    std::function<std::vector<Event>(const RenderResult&)> expected;
    bool sage_attn;  // whether the rendered flags hold it
  } cases[] = {
      {"the catalogue model", Backend::Cuda, "wan-small", {card(0, 8 * kGiB)}, nullptr,
       [](const RenderResult& r) {
         return std::vector<Event>{{"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"the default video model", Backend::Cuda, std::nullopt, {card(0, 8 * kGiB)}, nullptr,
       [](const RenderResult& r) {
         return std::vector<Event>{{"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"look:forest", Backend::Cuda, "look:forest", {card(0, 8 * kGiB)},
       [](Render& t) { t.add_look("forest", "wan-small"); },
       [&](const RenderResult& r) {
         return std::vector<Event>{{"video_rendering", "wan-small", rendering(r, merged_look.string())},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"the add-on still missing", Backend::Cuda, "wan-extra", {card(0, 8 * kGiB)}, nullptr,
       [](const RenderResult& r) {
         // The optional lora is absent, so the manager records a fetch with an empty detail and
         // renders base.gguf unmerged.
         return std::vector<Event>{{"add_on_fetching", "wan-extra", ""},
                                   {"video_rendering", "wan-extra", rendering(r, "its own")},
                                   {"video_rendered", "wan-extra", rendered(r)}};
       },
       true},
      {"the add-on present at 1.25", Backend::Cuda, "wan-extra", {card(0, 8 * kGiB)},
       [](Render& t) {
         // Must come after "the add-on still missing": the copied file stays for later cases, and
         // copy_file would throw on a second copy.
         fs::copy_file(fixtures_->path() / "lora.safetensors", t.folder("wanx") / "lora.safetensors");
       },
       [&](const RenderResult& r) {
         return std::vector<Event>{{"video_rendering", "wan-extra", rendering(r, merged_extra.string())},
                                   {"video_rendered", "wan-extra", rendered(r)}};
       },
       true},
      {"4.5 GiB free against 5", Backend::Cuda, "wan-small", {card(0, 4 * kGiB + 512 * kMiB)}, nullptr,
       [](const RenderResult& r) {
         // The expectations imply whole GiB per card: 4.5 GiB shows as 4096 MB, below the 5120 MB
         // wan-small asks for.
         return std::vector<Event>{{"video_tight_vram", "wan-small", "only 4096 MB free, needs about 5120 MB"},
                                   {"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"5.5 GiB free against 5", Backend::Cuda, "wan-small", {card(0, 5 * kGiB + 512 * kMiB)}, nullptr,
       [](const RenderResult& r) {
         // 5.5 GiB counts as 5 GiB, which meets 5120 MB, so no tight-memory event is recorded.
         return std::vector<Event>{{"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"the processor", Backend::Cpu, "wan-small", {card(0, 100 * kMiB)}, nullptr,
       [](const RenderResult& r) {
         // On the processor the flags never gain --sage-attn and the card is not read, whatever
         // the card reports.
         return std::vector<Event>{{"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       false},
      // Tuned for the card of index 0 (capability 8.9, so SageAttention); the budget adds both.
      {"two cards, index 1 first", Backend::Cuda, "wan-small",
       {card(1, 2 * kGiB + 512 * kMiB, "7.5"), card(0, 2 * kGiB + 512 * kMiB, "8.9")}, nullptr,
       [](const RenderResult& r) {
         // Each 2.5 GiB card counts as 2 GiB, so 4096 MB in total. --sage-attn stays because the
         // capability 8.9 card is index 0, even though it is listed second.
         return std::vector<Event>{{"video_tight_vram", "wan-small", "only 4096 MB free, needs about 5120 MB"},
                                   {"video_rendering", "wan-small", rendering(r, "its own")},
                                   {"video_rendered", "wan-small", rendered(r)}};
       },
       true},
      {"a SageAttention refusal", Backend::Cuda, "wan-small", {card(0, 8 * kGiB)},
       [](Render& t) { t.fake_sd("sage-refuse"); }, rerun_events, false},
      // Its refusal is only in the log, above the usage text that ends the error.
      {"sd built without SageAttention", Backend::Cuda, "wan-small", {card(0, 8 * kGiB)},
       [](Render& t) { t.fake_sd("sage-unknown"); }, rerun_events, false},
  };
  // Each case resets the switches and cards and then builds its own manager. Leftover files from
  // earlier cases are intended.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sd_switches_.clear();
    cards_->set(c.devices, {}, gpu::InventorySource::NvidiaSmi);
    if (c.arrange) c.arrange(*this);
    auto m = make(c.backend);
    // Taken after make(), so only reads made during the render count against the Cpu case.
    const int reads_before = cards_->runs;
    tarn_test::LogCapture log;
    // The quotes, newline and <lora:x:1> must reach the request unchanged, as checked below.
    auto result = m->render_video(c.model_id, "a \"red\" fox\n<lora:x:1>", output(), nullptr,
                                  rt::CancellationToken::none());
    ASSERT_TRUE(result.ok()) << result.error().full();
    EXPECT_EQ(result->file, output());
    EXPECT_EQ(events(*m), c.expected(*result));
    EXPECT_EQ(result->request.flags.find("--sage-attn") != std::string::npos, c.sage_attn) << result->request.flags;
    EXPECT_EQ(result->request.prompt, "a \"red\" fox\n<lora:x:1>");
    if (c.backend == Backend::Cpu) {
      EXPECT_EQ(cards_->runs, reads_before) << "no device read on the processor";
    }
    // Nine frames is wan-small's and wan-extra's frames default.
    const std::string probe = tarn_test::probe(output());
    EXPECT_NE(probe.find("nb_read_frames=9"), std::string::npos) << probe;
    expect_card_free(*m);
    // Clears sd-video.log so the next case's log starts empty.
    fs::remove_all(home() / "runtime/logs");
  }
  EXPECT_TRUE(fs::is_regular_file(merged_look));
  EXPECT_TRUE(fs::is_regular_file(merged_extra));
}

TEST_F(Render, AMergedCopyIsMadeOnceAndReused) {
  fs::copy_file(fixtures_->path() / "lora.safetensors", folder("wanx") / "lora.safetensors");
  auto m = make();
  auto first = m->render_video("wan-extra", "fox", output(), nullptr, rt::CancellationToken::none());
  ASSERT_TRUE(first.ok()) << first.error().full();
  // The name is built from base, add-on and strength, so the render's model path can be compared
  // exactly.
  const fs::path merged = home() / "add-ons" / add_on::merged_name(folder("wanx") / "base.gguf",
                                                                  folder("wanx") / "lora.safetensors", 1.25);
  ASSERT_EQ(first->request.model, merged.string());
  EXPECT_EQ(first->request.add_on, "lora.safetensors");
  EXPECT_EQ(first->request.add_on_strength, 1.25);
  // A second merge would write the weights again; the stand-in only needs a file to be there.
  tarn_test::write_file(merged, "kept");
  auto second = m->render_video("wan-extra", "fox", output(), nullptr, rt::CancellationToken::none());
  ASSERT_TRUE(second.ok()) << second.error().full();
  EXPECT_EQ(second->request.model, merged.string());
  // Still "kept", so the second render reused the file and did not merge again.
  EXPECT_EQ(tarn_test::read_file(merged), "kept");
}

// A broken add-on file is not fatal: the render goes on with the base weights and only a WARN
// naming the file and model is logged.
TEST_F(Render, AMergeThatFailsRendersWithoutTheAddOn) {
  tarn_test::write_file(folder("wanx") / "lora.safetensors", "not an add-on");
  auto m = make();
  tarn_test::LogCapture log;
  auto result = m->render_video("wan-extra", "fox", output(), nullptr, rt::CancellationToken::none());
  ASSERT_TRUE(result.ok()) << result.error().full();
  // No model override in the request means sd loaded the model's own weights.
  EXPECT_EQ(result->request.model, std::nullopt);
  EXPECT_EQ(events(*m).front().detail, rendering(*result, "its own"));
  EXPECT_NE(log.text().find(" WARN tarn_core::runtime::manager: Could not merge " +
                            (folder("wanx") / "lora.safetensors").string() + " into wan-extra: "),
            std::string::npos)
      << log.text();
}

// Each case checks the error's start, that the clip is gone, how many sd runs the log shows, and
// that nothing is recorded after the start.
TEST_F(Render, SdFailures) {
  struct Case {
    const char* name;
    const char* switches;
    bool cancel_while_running;
    std::string message_start;
    size_t runs;  // sd starts seen in its log
    const char* earlier = nullptr;  // the switches of a render before this one, whose log part stays
  } cases[] = {
      {"a failing rerun returns its own error", "sage-refuse,exit=7", false, "Video engine failed (exit 7). ", 2},
      {"sd without SageAttention and a failing rerun", "sage-unknown,exit=7", false, "Video engine failed (exit 7). ",
       2},
      {"a partial first clip and a rerun that writes nothing", "sage-partial,no-output", false,
       "Video engine failed (exit 0). ", 2},
      {"a cancel while sd runs: no rerun", "hang", true, "Video generation was stopped.", 1},
      // Only what sd wrote during this run counts.
      {"an earlier run's refusal in the log", "exit=7", false, "Video engine failed (exit 7). ", 1,
       "sage-unknown,exit=7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All runs append to this one log, each after a "\n=== " header.
    const fs::path sd_log_path = home() / "runtime/logs/sd-video.log";
    // A failing render first leaves "unknown argument: --sage-attn" in the log before log_start.
    // The case's own run must not act on that older text.
    if (c.earlier) {
      fake_sd(c.earlier);
      auto before = make()->render_video("wan-small", "fox", output(), nullptr, rt::CancellationToken::none());
      ASSERT_FALSE(before.ok());
      ASSERT_NE(tarn_test::read_file(sd_log_path).find("unknown argument: --sage-attn"), std::string::npos);
    }
    // The byte offset where this case's part of the log begins; 0 when the log does not exist yet.
    const size_t log_start = fs::exists(sd_log_path) ? fs::file_size(sd_log_path) : 0;
    fake_sd(c.switches);
    auto m = make();
    rt::CancellationToken cancel;
    std::thread canceller;
    if (c.cancel_while_running) {
      // Waits until sd has begun writing the clip, up to 60 s, so the cancel arrives while sd
      // runs.
      canceller = std::thread([&] {
        tarn_test::eventually([&] { return fs::exists(output()); }, 60s);
        cancel.cancel();
      });
    }
    tarn_test::LogCapture log;
    auto result = m->render_video("wan-small", "fox", output(), nullptr, cancel);
    // Joined before any ASSERT: returning early with a joinable thread would terminate the
    // process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().message().starts_with(c.message_start)) << result.error().full();
    EXPECT_FALSE(fs::exists(output()));
    const std::string sd_log = tarn_test::read_file(sd_log_path).substr(log_start);
    size_t runs = 0;
    // Counts run headers. A refused first run plus its rerun gives 2; a cancelled hang gives 1.
    for (size_t at = sd_log.find("\n=== "); at != std::string::npos; at = sd_log.find("\n=== ", at + 1)) ++runs;
    EXPECT_EQ(runs, c.runs);
    // With two runs, the warning quotes the first run's exit 1, while the returned error is the
    // rerun's own.
    if (c.runs == 2) {
      EXPECT_NE(log.text().find(" WARN tarn_core::runtime::manager: SageAttention refused, making the clip without it: "
                                "Video engine failed (exit 1). "),
                std::string::npos)
          << log.text();
      if (std::string_view(c.switches).starts_with("sage-unknown")) {
        EXPECT_EQ(log.text().find("unknown argument"), std::string::npos)
            << "the error's last lines are the usage text's, so the log decided";
      }
    }
    // Only what was recorded before the engine ran.
    ASSERT_EQ(events(*m).size(), 1u);
    EXPECT_EQ(events(*m).front().kind, "video_rendering");
    expect_card_free(*m);
    fs::remove_all(home() / "runtime/logs");
  }
}

// A render waiting for a held card must end on cancel with a stopped error, having recorded
// nothing.
TEST_F(Render, ACancelWhileAnotherJobHoldsTheCardEndsAtOnce) {
  struct Case {
    const char* name;
    bool picture;
  } cases[] = {{"a clip", false}, {"a picture", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = make();
    // Held by the test, so the render below can only wait.
    auto held = m->claim_gpu(rt::CancellationToken::none());
    ASSERT_TRUE(held);
    rt::CancellationToken cancel;
    std::optional<Error> error;
    std::thread waiter([&] {
      if (c.picture) {
        auto r = m->render_picture("fox", home() / "pictures/p.png", cancel);
        if (!r) error = r.error();
      } else {
        auto r = m->render_video("wan-small", "fox", output(), nullptr, cancel);
        if (!r) error = r.error();
      }
    });
    // The cancel is sent only once the render is queued as the one waiting claim, not before it
    // asks.
    ASSERT_TRUE(tarn_test::eventually([&] { return m->gpu_claims_waiting() == 1; }));
    cancel.cancel();
    waiter.join();
    ASSERT_TRUE(error);
    EXPECT_TRUE(is_stopped(*error));
    EXPECT_TRUE(events(*m).empty());
    EXPECT_FALSE(m->video_busy());
    // Released last; expect_card_free then shows the cancelled render left no claim of its own.
    held->release();
    expect_card_free(*m);
  }
}

// Each readiness error must come back, with no event recorded, before the render tries to claim
// the card.
TEST_F(Render, ReadinessTextsEndTheRenderBeforeTheClaim) {
  struct Case {
    const char* name;
    Backend backend;
    std::function<void(Render&)> arrange;
    std::string message;
  } cases[] = {
      {"Zell on the processor", Backend::Cpu, nullptr, "Zell needs an NVIDIA GPU with a CUDA driver."},
      {"no Zell package", Backend::Cuda, [](Render& t) { fs::remove(t.home() / "runtime/bin/cuda/zell/installed.json"); },
       "Download Zell to install its CUDA runtime."},
      {"no Python where the override points", Backend::Cuda,
       [](Render& t) { t.override_ = [&t](Component, Backend) { return t.home() / "nowhere/python.exe"; }; },
       "Zell's runtime is missing. Download Zell to install it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reinstalls the packages a previous case removed; override_ is not reset, and only the last
    // case sets it.
    Render::SetUp();
    if (c.arrange) c.arrange(*this);
    auto m = make(c.backend);
    auto held = m->claim_gpu(rt::CancellationToken::none());
    // The card is held elsewhere: a render that claimed it would wait here for ever.
    auto result = m->render_video("zell-v", "fox", output(), nullptr, rt::CancellationToken::none());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().full(), c.message);
    EXPECT_TRUE(events(*m).empty());
  }
}

// A Zell clip end to end: the request the bridge received, progress reports, the events and the
// clip's shape.
TEST_F(Render, ZellClip) {
  const fs::path seen = home() / "seen.json";
  // The Zell bridge writes what it received to this file.
  zell_switches_.set("seen=" + seen.string());
  auto m = make();
  tarn_test::Reports reports;
  auto result = m->render_video("zell-v", "a \"red\" fox", output(), reports.callback(), rt::CancellationToken::none());
  ASSERT_TRUE(result.ok()) << result.error().full();
  const auto& r = result->request;
  // zell-v's catalogue entry has no defaults, so these numbers do not come from the catalogue.
  EXPECT_EQ(std::tie(r.width, r.height, r.frames, r.fps), std::make_tuple(64u, 64u, 8u, 8u));
  EXPECT_EQ(r.sampler, "zell-heun");
  const std::vector<Event> expected = {
      {"video_rendering", "zell-v", "Zell 64x64, 8 frames; 768 MiB tensor budget"},
      {"video_rendered", "zell-v", fmt::format("Zell in {} ms", result->elapsed_ms)},
  };
  EXPECT_EQ(events(*m), expected);
  const auto got = nlohmann::json::parse(tarn_test::read_file(seen));
  // The "text" field is itself a JSON string and is parsed a second time.
  const auto request = nlohmann::json::parse(got["text"].get<std::string>());
  // The motion weights are passed, not the image ones listed second.
  EXPECT_EQ(request["model"], (folder("zell") / "zell-nature-motion-v1.npz").string());
  EXPECT_EQ(request["prompt"], "a \"red\" fox");
  EXPECT_EQ(request["seed"], r.seed);
  // At least one progress report reached the callback.
  EXPECT_FALSE(reports.copy().empty());
  const std::string probe = tarn_test::probe(output());
  EXPECT_NE(probe.find("width=64"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=8"), std::string::npos) << probe;
  expect_card_free(*m);
}

TEST_F(Render, AFailedZellRunRecordsNoEventAfterTheStart) {
  // The bridge hangs and the one-second limit ends the run, so the test does not wait long.
  zell_switches_.set("hang");
  zell_limit_ = 1s;
  auto m = make();
  auto result = m->render_video("zell-v", "fox", output(), nullptr, rt::CancellationToken::none());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Zell generation timed out after five minutes.");
  // Only the start event: a failed Zell run records nothing after it.
  ASSERT_EQ(events(*m).size(), 1u);
  EXPECT_EQ(events(*m).front().kind, "video_rendering");
  expect_card_free(*m);
}

TEST_F(Render, Pictures) {
  const fs::path png = home() / "pictures/p-1.png";
  auto m = make();
  // Picture renders take no model id; pic is the catalogue's only image model.
  auto result = m->render_picture("a \"red\" fox", png, rt::CancellationToken::none());
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(result->path, png);
  EXPECT_EQ(std::tie(result->width, result->height), std::make_tuple(64u, 128u));
  // The seed chosen for the render stays below 2,000,000,000.
  EXPECT_LT(result->seed, 2000000000u);
  const std::vector<Event> expected = {
      {"image_rendering", "pic", "64x128 steps=2"},
      {"image_rendered", "pic", fmt::format("in {} s", result->elapsed_ms / 1000)},
  };
  EXPECT_EQ(events(*m), expected);
  const std::string probe = tarn_test::probe(png);
  EXPECT_NE(probe.find("codec_name=png"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=64"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=128"), std::string::npos) << probe;
  // Both streams after the header.
  const std::string log = tarn_test::read_file(home() / "runtime/logs/sd-image.log");
  // The log begins with the run header, so its "\n=== " is at offset 0. Both the error and output
  // streams must appear after it.
  const size_t header = log.find("\n=== ");
  ASSERT_EQ(header, 0u);
  EXPECT_GT(log.find("this line goes to the error stream"), header);
  EXPECT_GT(log.find("save result to"), header);
  expect_card_free(*m);
}

// Removing only the cuda sd binary makes the picture render claim the card, record its start, and
// then fail.
TEST_F(Render, AMissingPictureEngineFailsAfterTheClaim) {
  fs::remove(home() / "runtime/bin/cuda/sd/sd-cli.exe");
  auto m = make();
  std::atomic<int> yields{0};
  // Counts the yield calls the manager makes to free the card for the picture render.
  m->set_gpu_yield([&] { ++yields; });
  auto result = m->render_picture("fox", home() / "pictures/p.png", rt::CancellationToken::none());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(),
            "Picture engine binary missing: " + (home() / "runtime/bin/cuda/sd/sd-cli.exe").string());
  EXPECT_EQ(yields, 1) << "Chat's engine has left the card";
  const std::vector<Event> expected = {{"image_rendering", "pic", "64x128 steps=2"}};
  EXPECT_EQ(events(*m), expected);
  // The failed render still releases its claim.
  expect_card_free(*m);
}

}  // namespace
}  // namespace tarn_core::runtime
