/*
 * Drives ModelDownloadService over a RuntimeManager built on a temporary home with a two-model
 * catalogue. The real installer is replaced by ScriptedInstall, so each install attempt blocks
 * until the test releases it or its token is cancelled. Tests act through launch, pause, resume
 * and stop, then read state(). Most checks poll with eventually, because the service's tasks run
 * on the app runtime and settle later. brief() flattens the lists into one string, so whole state
 * sequences compare as text. Other tests cover the failure message text, progress throttling
 * against a hand-set clock, file removal on stop, the busy check and the warnings given without a
 * runtime.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both models list shared.safetensors, which lets the stop test check that a file another
// installed model still uses is kept.
constexpr const char* kCatalog = R"({"schema": 2, "models": [
  {"id": "a", "family": "fam", "task": "video",
   "artifacts": [{"file": "a.safetensors", "bytes": 10}, {"file": "shared.safetensors", "bytes": 10}]},
  {"id": "b", "family": "fam", "task": "video",
   "artifacts": [{"file": "b.safetensors", "bytes": 10}, {"file": "shared.safetensors", "bytes": 10}]}]})";
// No engine components, so an install covers only the model artifacts.
constexpr const char* kEngines = R"({"components": {}})";

using tarn_test::eventually;

// An install that waits until the test lets one attempt end, or until its token is cancelled (then
// it ends at once unless `hold` keeps it waiting for a release anyway).
struct ScriptedInstall {
  std::mutex m;
  std::condition_variable_any cv;
  // Counts entries into run; the increment is notified under the lock, and tests poll it through
  // attempts_now.
  int attempts = 0;
  // Permits: each release lets one waiting attempt end. Unused releases pile up, so a release
  // given before an attempt starts lets that attempt end at once.
  int releases = 0;
  // When set, cancellation no longer wakes the wait. A paused or stopped attempt then stays alive
  // until released, which keeps one task running across a pause and resume.
  bool hold = false;
  std::optional<std::string> error;
  // (done, total) pairs handed to the progress callback at the start of every attempt, before it
  // waits.
  std::vector<std::pair<uint64_t, uint64_t>> reports;

  Result<bool> run(const std::string&, const downloader::ProgressCallback& progress, const rt::CancellationToken& token) {
    std::unique_lock lk(m);
    ++attempts;
    cv.notify_all();
    for (const auto& [done, total] : reports) progress(done, total);
    if (hold) {
      cv.wait(lk, [&] { return releases > 0; });
    } else {
      // The stop_token overload of condition_variable_any::wait also returns once stop is
      // requested, even while the predicate is still false.
      cv.wait(lk, token.stop_token(), [&] { return releases > 0; });
    }
    // A release is used up only if one is there, so an attempt woken by cancellation leaves the
    // count for the next attempt.
    if (releases > 0) --releases;
    // Cancellation is checked before the error, so a cancelled attempt answers false even when an
    // error is scripted.
    if (token.is_cancelled()) return false;
    if (error) return Error(*error);
    return true;
  }
  void release() {
    std::lock_guard lk(m);
    ++releases;
    cv.notify_all();
  }
  int attempts_now() {
    std::lock_guard lk(m);
    return attempts;
  }
};

// Comma-joined with no spaces; an empty list gives an empty string.
std::string names(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The lists a download moves through, in one line.
std::string brief(const LibraryState& s) {
  // For example, one text download of model a gives "d=[a] p=[] s=[] n=1".
  return fmt::format("d=[{}] p=[{}] s=[{}] n={}", names(s.downloadingModels), names(s.pausedModels),
                     names(s.stoppingModels), s.textDownloadingCount);
}

struct ManualClock {
  // Shared so every copy of the function from fn() sees later stores. The time point is that many
  // milliseconds after the steady clock's epoch.
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(0);
  std::function<std::chrono::steady_clock::time_point()> fn() const {
    return [ms = ms] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }
};

class Service : public ::testing::Test {
 protected:
  // Each call builds a fresh manager and service. The default installer captures the current
  // script_ by value, so a test that swaps script_ must do it before calling make.
  std::shared_ptr<ModelDownloadService> make(ModelDownloadService::Options o = {}) {
    gpu_inventory::GpuInventory::Options g;
    // The probe finds nothing and the backend is fixed to CPU, so no GPU probing runs.
    g.probe = [](const std::string&, const gpu_inventory::EnginePath&, const rt::CancellationToken&) {
      return gpu_inventory::ProbeResult{};
    };
    auto parts = tarn_test::runtime_parts(home_.path(), kCatalog, kEngines, gpu_inventory::GpuInventory::create(g));
    EXPECT_TRUE(parts.ok()) << parts.error().full();
    RuntimeOptions ro;
    ro.backend_preset = Backend::Cpu;
    manager_ = RuntimeManager::create(std::move(parts).value(), std::move(ro));
    if (!o.installer) {
      o.installer = [script = script_](const std::string& id, downloader::ProgressCallback p,
                                       const rt::CancellationToken& t) { return script->run(id, p, t); };
    }
    return ModelDownloadService::create(manager_, std::move(o));
  }

  AvailableModel model(const std::string& id, std::optional<std::string> registry = "TARN") {
    AvailableModel m;
    m.model = id;
    m.modelRegistry = std::move(registry);
    return m;
  }

  // Every task of the service has ended: nothing downloading, stopping or loading.
  static bool settled(ModelDownloadService& s) {
    auto st = s.state();
    return st.downloadingModels.empty() && st.stoppingModels.empty() && !st.isLoading &&
           st.textDownloadingCount == 0;
  }

  tarn_test::TempDir home_;
  std::shared_ptr<RuntimeManager> manager_;
  std::shared_ptr<ScriptedInstall> script_ = std::make_shared<ScriptedInstall>();
  // Last: set after the members above and put back before they go.
  tarn_test::RuntimeGuard runtime_{rt::Runtime::create()};
};

// After each step, the test polls until both the attempt count and the lists match. Hold only sets
// the flag and skips that check.
TEST_F(Service, StateSequences) {
  enum Op { Launch, LaunchRefused, Pause, Resume, Stop, Release, Hold };
  struct Step {
    Op op;
    const char* state;  // what the lists show once the step has settled
    // How many times run has been entered once the step has settled.
    int attempts;
  };
  struct Scenario {
    const char* name;
    std::optional<std::string> registry;
    std::vector<Step> steps;
  };
  // In the third scenario, hold keeps the cancelled attempt waiting, so n stays 1 through the
  // pause and the resume reuses that task. The first release ends the cancelled attempt, and the
  // task tries again as attempt 2. Without hold, in the second scenario, the pause wakes the
  // attempt, the task ends with n at 0, and the resume starts attempt 2. A launch given as
  // unsupported is still answered true, yet no attempt starts.
  const std::vector<Scenario> scenarios = {
      {"launch and finish", "TARN",
       {{Launch, "d=[a] p=[] s=[] n=1", 1}, {LaunchRefused, "d=[a] p=[] s=[] n=1", 1}, {Release, "d=[] p=[] s=[] n=0", 1}}},
      {"pause, the task ends, resume starts a new task", "TARN",
       {{Launch, "d=[a] p=[] s=[] n=1", 1},
        {Pause, "d=[] p=[a] s=[] n=0", 1},
        {Resume, "d=[a] p=[] s=[] n=1", 2},
        {Release, "d=[] p=[] s=[] n=0", 2}}},
      {"pause and resume before the task ends: the same task tries again", "TARN",
       {{Hold, "", 0},
        {Launch, "d=[a] p=[] s=[] n=1", 1},
        {Pause, "d=[] p=[a] s=[] n=1", 1},
        {Resume, "d=[a] p=[] s=[] n=1", 1},
        {LaunchRefused, "d=[a] p=[] s=[] n=1", 1},
        {Release, "d=[a] p=[] s=[] n=1", 2},
        {Release, "d=[] p=[] s=[] n=0", 2}}},
      {"stop while running; a launch during the stop is refused", "TARN",
       {{Hold, "", 0},
        {Launch, "d=[a] p=[] s=[] n=1", 1},
        {Stop, "d=[] p=[] s=[a] n=1", 1},
        {LaunchRefused, "d=[] p=[] s=[a] n=1", 1},
        {Release, "d=[] p=[] s=[] n=0", 1},
        {Launch, "d=[a] p=[] s=[] n=1", 2},
        {Release, "d=[] p=[] s=[] n=0", 2}}},
      {"stop while paused", "TARN",
       {{Launch, "d=[a] p=[] s=[] n=1", 1}, {Pause, "d=[] p=[a] s=[] n=0", 1}, {Stop, "d=[] p=[] s=[] n=0", 1}}},
      {"stop with nothing running", "TARN", {{Stop, "d=[] p=[] s=[] n=0", 0}}},
      {"pause of a model not downloading", "TARN", {{Pause, "d=[] p=[a] s=[] n=0", 0}}},
      {"unsupported registry", std::nullopt, {{Launch, "d=[] p=[] s=[] n=0", 0}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Each scenario gets a new script before make, so its attempts and releases start from zero.
    script_ = std::make_shared<ScriptedInstall>();
    auto s = make();
    const AvailableModel m = model("a", sc.registry);
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& step = sc.steps[i];
      SCOPED_TRACE(i);
      switch (step.op) {
        case Launch:
          EXPECT_TRUE(s->launch_download(m));
          break;
        case LaunchRefused:
          EXPECT_FALSE(s->launch_download(m));
          break;
        case Pause:
          s->pause_download("a");
          break;
        case Resume:
          s->resume_download(m);
          break;
        case Stop:
          s->stop_download(m);
          break;
        case Release:
          script_->release();
          break;
        case Hold:
          script_->hold = true;
          continue;
      }
      EXPECT_TRUE(eventually([&] { return script_->attempts_now() == step.attempts && brief(s->state()) == step.state; }))
          << brief(s->state()) << " after " << script_->attempts_now() << " attempts";
    }
    // Cancelled attempts return false rather than an error, so no scenario leaves an entry in
    // failed.
    EXPECT_TRUE(eventually([&] { return !s->state().isLoading; }));
    EXPECT_TRUE(s->state().failed.empty());
  }
}

// A pause or stop that lands between the launch and the task's first look is kept.
TEST_F(Service, PauseOrStopRightAfterTheLaunchIsNotLost) {
  // The pause or stop comes right after the launch, often before the task reaches run. Twenty
  // rounds of each give the scheduler several interleavings.
  for (bool stop : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(fmt::format("{} round {}", stop ? "stop" : "pause", round));
      script_ = std::make_shared<ScriptedInstall>();
      auto s = make();
      ASSERT_TRUE(s->launch_download(model("a")));
      if (stop) {
        s->stop_download(model("a"));
      } else {
        s->pause_download("a");
      }
      const char* want = stop ? "d=[] p=[] s=[] n=0" : "d=[] p=[a] s=[] n=0";
      // Reaching the paused state with n at 0 shows the task saw the pause even when it came
      // before its first look.
      ASSERT_TRUE(eventually([&] { return brief(s->state()) == want && !s->state().isLoading; }))
          << brief(s->state());
      // Nothing is left waiting on a token that nobody will cancel: the task ends and a new one may start.
      if (!stop) {
        // A relaunch is accepted only after the old task has ended, so it is polled rather than
        // expected at once.
        EXPECT_TRUE(eventually([&] { return s->launch_download(model("a")); }));
        s->stop_download(model("a"));
        EXPECT_TRUE(eventually([&] { return settled(*s); }));
      }
    }
  }
}

TEST_F(Service, FailureIsRecordedAndClearedByTheNextLaunch) {
  tarn_test::LogCapture log;
  auto s = make();
  // A scripted error makes run return Error after its release. The service records that error as a
  // failure.
  script_->error = "Could not download x: HTTP 404.";
  ASSERT_TRUE(s->launch_download(model("a")));
  script_->release();
  ASSERT_TRUE(eventually([&] { return settled(*s) && !s->state().failed.empty(); }));
  // The raw error is wrapped by failure_text into the user-facing sentence.
  EXPECT_EQ(s->state().failed.at("a"),
            "The download stopped: Could not download x: HTTP 404. Download it again to pick up where it left off.");
  // download_state reports the same text that failed holds.
  EXPECT_EQ(s->state().download_state("a").error, s->state().failed.at("a"));
  EXPECT_NE(log.text().find("ERROR tarn_core::runtime::downloads: Error downloading model a: Could not download x: "
                            "HTTP 404."),
            std::string::npos)
      << log.text();
  script_->error.reset();
  ASSERT_TRUE(s->launch_download(model("a")));
  // Waiting for the second attempt makes sure the new launch is under way before failed is checked
  // for being cleared.
  ASSERT_TRUE(eventually([&] { return script_->attempts_now() == 2; }));
  EXPECT_TRUE(s->state().failed.empty());
  script_->release();
  EXPECT_TRUE(eventually([&] { return settled(*s); }));
}

TEST(DownloadFailureText, FromTheErrorChain) {
  // A runtime string, so each use goes through fmt::runtime.
  const std::string stopped = "The download stopped: {}. Download it again to pick up where it left off.";
  const std::string damaged = "The download came out damaged, so it was thrown away. Download it again.";
  const std::string e_acute = "\xc3\xa9";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string chain;
    std::string text;
  };
  // A checksum mismatch anywhere in the chain gives the damaged text. Otherwise the first line is
  // trimmed of white space at both ends, including no-break and ideographic spaces. Then one
  // trailing run of full stops goes, so "end . ." keeps "end . ". The limit counts characters, not
  // bytes: 160 é (320 bytes) stay whole, while 200 x become 159 x plus an ellipsis.
  const std::vector<Case> cases = {
      {"checksum", "Checksum mismatch for a: expected 1 got 2", damaged},
      {"checksum in a cause", "Could not install a: Checksum mismatch for a", damaged},
      {"one line", "HTTP 404 downloading u", fmt::format(fmt::runtime(stopped), "HTTP 404 downloading u")},
      {"first line of CR LF lines", "first line.\r\nsecond", fmt::format(fmt::runtime(stopped), "first line")},
      {"trailing full stops and white space", " \u00a0spaced...\u3000 ", fmt::format(fmt::runtime(stopped), "spaced")},
      {"blank before the last full stops stays", "end . .", fmt::format(fmt::runtime(stopped), "end . ")},
      {"empty", "", fmt::format(fmt::runtime(stopped), "")},
      {"200 characters", std::string(200, 'x'),
       fmt::format(fmt::runtime(stopped), std::string(159, 'x') + "\u2026")},
      {"160 two-byte characters kept", times(e_acute, 160), fmt::format(fmt::runtime(stopped), times(e_acute, 160))},
      {"161 two-byte characters cut", times(e_acute, 161),
       fmt::format(fmt::runtime(stopped), times(e_acute, 159) + "\u2026")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_text(c.chain), c.text);
  }
}

// The "downloads" payloads with source "library" since `rx` was made.
size_t library_payloads(ui_events::Receiver& rx) {
  size_t n = 0;
  // Drains every queued message, so each call counts only what was published since the previous
  // call. Other events are dropped.
  for (auto r = rx.try_recv(); r.kind == ui_events::Received::Kind::Message; r = rx.try_recv()) {
    if (r.event.name == "downloads" && (*r.event.payload)["source"] == "library") ++n;
  }
  return n;
}

// The progress value is stored on every call, but a library payload goes out only when enough time
// has passed since the last publication.
TEST_F(Service, ProgressPublishesAtMostEvery250Ms) {
  ManualClock clock;
  ModelDownloadService::Options o;
  o.monotonic = clock.fn();
  auto s = make(std::move(o));
  auto rx = ui_events::subscribe();
  for (int64_t at = 0; at <= 700; at += 100) {
    SCOPED_TRACE(at);
    clock.ms->store(1000 + at);
    s->set_progress("a", static_cast<double>(at) / 1000.0);
    EXPECT_EQ(s->state().downloadingProgress.at("a"), static_cast<double>(at) / 1000.0);
    // Publishes at 1000, 1300 and 1600. The calls 100 and 200 ms after a publication send nothing,
    // while 300 ms after does.
    EXPECT_EQ(library_payloads(rx), (at % 300 == 0) ? 1u : 0u);
  }
  // Any other publication restarts the window; a clock reading earlier than it publishes nothing.
  s->pause_download("b");
  // The pause of "b" publishes at clock 1700 and restarts the window there.
  EXPECT_EQ(library_payloads(rx), 1u);
  clock.ms->store(1800);
  s->set_progress("a", 0.9);
  // 1800 is only 100 ms after the pause's publication.
  EXPECT_EQ(library_payloads(rx), 0u);
  clock.ms->store(1500);
  s->set_progress("a", 0.95);
  // 1500 lies before the last publication, which counts as too soon.
  EXPECT_EQ(library_payloads(rx), 0u);
}

TEST_F(Service, ProgressCallbackIgnoresTotalZeroAndStopsAtOne) {
  auto s = make();
  // A report with total 0 gives no fraction, so no progress entry is made.
  script_->reports = {{5, 0}};
  ASSERT_TRUE(s->launch_download(model("a")));
  ASSERT_TRUE(eventually([&] { return script_->attempts_now() == 1; }));
  EXPECT_FALSE(s->state().downloadingProgress.contains("a"));
  // The pause cancels the first attempt, so the resume starts a second one with the new reports.
  s->pause_download("a");
  ASSERT_TRUE(eventually([&] { return settled(*s); }));
  script_->reports = {{30, 20}};
  s->resume_download(model("a"));
  ASSERT_TRUE(eventually([&] { return script_->attempts_now() == 2; }));
  // Reports of 30 of 20 are capped at 1.0.
  EXPECT_EQ(s->state().downloadingProgress.at("a"), 1.0);
  script_->release();
  EXPECT_TRUE(eventually([&] { return settled(*s); }));
}

// A stop with nothing running removes model a's own file and side record. It keeps
// shared.safetensors because b's side record also lists it. The next refresh leaves only b
// installed.
TEST_F(Service, StopKeepsAFileAnotherInstalledModelUses) {
  auto s = make();
  const fs::path fam = home_ / "models/fam";
  auto catalog = Catalog::parse(kCatalog);
  for (const char* f : {"a.safetensors", "b.safetensors", "shared.safetensors"}) tarn_test::write_file(fam / f, "w");
  // The side records mark a and b as installed, with no digest.
  ASSERT_TRUE(write_side_record(fam / "a.safetensors", *catalog->find("a"), std::nullopt, true).ok());
  ASSERT_TRUE(write_side_record(fam / "b.safetensors", *catalog->find("b"), std::nullopt, true).ok());
  s->stop_download(model("a"));
  ASSERT_TRUE(eventually([&] { return settled(*s); }));
  EXPECT_FALSE(fs::exists(fam / "a.safetensors"));
  EXPECT_FALSE(fs::exists(fam / "a.safetensors.json"));
  EXPECT_TRUE(fs::exists(fam / "shared.safetensors"));
  EXPECT_TRUE(fs::exists(fam / "b.safetensors"));
  const auto st = s->state();
  EXPECT_EQ(st.installedModelNames, std::vector<std::string>{"b"});
}

TEST_F(Service, LauncherAndBusyCheck) {
  auto s = make();
  EXPECT_EQ(s->busy().value(), std::nullopt);
  // The manager's resume hands a model with a first ".part" to the service.
  tarn_test::write_file(home_ / "models/fam/a.safetensors.part", "half");
  manager_->resume_downloads();
  ASSERT_TRUE(eventually([&] { return script_->attempts_now() == 1; }));
  // While an attempt runs, busy gives a reason string instead of nullopt.
  EXPECT_EQ(s->busy().value(), std::optional<std::string>("a model is downloading"));
  EXPECT_EQ(manager_->recent_events(1).at(0).kind, "download_resumed");
  script_->release();
  ASSERT_TRUE(eventually([&] { return settled(*s); }));
  EXPECT_EQ(s->busy().value(), std::nullopt);
}

TEST(ServiceWithoutRuntime, LaunchStopAndRefreshOnlyWarn) {
  // A guard over nullptr leaves no runtime, so calls that need to spawn tasks can only log.
  tarn_test::RuntimeGuard none(nullptr);
  tarn_test::TempDir home;
  gpu_inventory::GpuInventory::Options g;
  g.probe = [](const std::string&, const gpu_inventory::EnginePath&, const rt::CancellationToken&) {
    return gpu_inventory::ProbeResult{};
  };
  ModelRegistry::Options r;
  r.env = [](const char*) { return std::optional<std::string>(); };
  auto parts = RuntimeParts::load_from(Paths::at(home.path()), kCatalog, kEngines, r,
                                       gpu_inventory::GpuInventory::create(g));
  auto s = ModelDownloadService::create(RuntimeManager::create(std::move(parts).value()));
  tarn_test::LogCapture log;
  AvailableModel m;
  m.model = "a";
  m.modelRegistry = "TARN";
  EXPECT_FALSE(s->launch_download(m));
  s->stop_download(m);
  s->refresh();
  const std::string text = log.text();
  const std::string warning = "WARN tarn_core::runtime::downloads: The download service needs the app's async runtime";
  size_t n = 0;
  // Counts each occurrence. Launch, stop and refresh each warn once, three in all.
  for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++n;
  EXPECT_EQ(n, 3u) << text;
  // The stop could not run, so the model stays stopping and cannot be launched again.
  EXPECT_EQ(brief(s->state()), "d=[] p=[] s=[a] n=0");
  // refresh_sync works without the runtime and lists both catalogue models.
  s->refresh_sync();
  EXPECT_EQ(s->state().availableModels.size(), 2u);
}

}  // namespace
}  // namespace tarn_core::runtime
