/*
 * Tests the Zell video engine from the pieces it is built from up to full renders. The pure
 * helpers come first: the bridge script's path, the runtime check, progress-line parsing and the
 * fixed native request. After them, `ZellRunTest` installs a package in a temporary home and
 * drives `render` through the process the package starts. The switches given to `fake()` before
 * each render pick how that process behaves. Each run's results are then checked: the returned
 * value, the progress reports, the engine log, the output clip, leftover `.zell-` request files,
 * and whether the started processes have ended.
 */
#include "tarn_core/runtime/zell_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/engine_runs.h"
#include "support/test_support.h"
#include "tarn_core/runtime/engine_process.h"

namespace tarn_core::runtime::zell_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_test::Report;

// The script's path is built from the interpreter's folder plus `../engine/tarn_bridge.py` and is
// never normalised. A bare `python.exe` has an empty parent, so `.` stands in for it and the
// result is `./../engine/tarn_bridge.py`.
TEST(ZellEngine, BridgeScriptSitsBesideThePythonFolderUnresolved) {
  struct Case {
    const char* python;
    const char* script;
  } cases[] = {
      {"/opt/zell/python/python.exe", "/opt/zell/python/../engine/tarn_bridge.py"},
      {"python/python.exe", "python/../engine/tarn_bridge.py"},
      {"python.exe", "./../engine/tarn_bridge.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.python);
    EXPECT_EQ(bridge_script(c.python), fs::path(c.script));
  }
}

// The runtime message wins over the checkpoint message. The "nothing" case lacks the checkpoint
// too, yet it reports the runtime as missing.
TEST(ZellEngine, CheckRuntimeNamesTheFirstMissingPiece) {
  constexpr const char* kRuntimeMissing = "Zell's runtime is missing. Download Zell to install it.";
  constexpr const char* kCheckpointMissing = "Zell's image checkpoint is missing. Download Zell again.";
  struct Case {
    const char* name;
    bool python;
    bool python_is_folder;
    bool bridge;
    bool checkpoint;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing", false, false, false, false, kRuntimeMissing},
      {"python is a folder", false, true, true, true, kRuntimeMissing},
      {"no bridge script", true, false, false, true, kRuntimeMissing},
      {"no image checkpoint", true, false, true, false, kCheckpointMissing},
      {"everything", true, false, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir dir;
    const fs::path python = dir / "zell/python/python.exe";
    if (c.python) tarn_test::write_file(python, "#!/bin/sh\n");
    // An existing path is not enough: a folder at the interpreter's path still counts as a missing
    // runtime, even when the bridge and the checkpoint are present.
    if (c.python_is_folder) fs::create_directories(python);
    if (c.bridge) tarn_test::write_file(dir / "zell/engine/tarn_bridge.py", "");
    // The image checkpoint is looked for beside the motion model, so both are written into
    // `models/zell`.
    const fs::path model = dir / "models/zell/zell-nature-motion-v1.npz";
    tarn_test::write_file(model, "motion");
    if (c.checkpoint) tarn_test::write_file(dir / "models/zell/zell-nature-image-v2.npz", "image");
    EXPECT_EQ(check_runtime(ZellEngine(python, dir / "logs"), model), c.expected);
  }
}


// The parser accepts an object with the keys `stage`, `done` and `total` in any order, with other
// keys ignored. It also accepts a three-element array of stage, done and total, with surrounding
// spaces allowed. Stage names must be upper case and known. Counts must be non-negative integers
// that fit 32 bits, so 4294967295 passes and 4294967296 fails. Trailing text, a second value, a
// duplicate key or a missing count make the whole line no progress. The parser does not cap `done`
// at `total`, so 60 of 50 is returned as is.
TEST(ZellEngine, ProgressLines) {
  struct Case {
    const char* line;
    std::optional<Progress> expected;
  } cases[] = {
      {R"({"stage":"SAMPLING","done":60,"total":50})", Progress{Stage::Sampling, 60, 50}},
      {R"({"total":50,"eta":3,"done":10,"stage":"SAMPLING"})", Progress{Stage::Sampling, 10, 50}},
      {R"({"stage":"DECODING","done":1,"total":2,"more":{"stage":"x","done":[-1]}})", Progress{Stage::Decoding, 1, 2}},
      {R"(  ["RECONSTRUCTING",3,4]  )", Progress{Stage::Reconstructing, 3, 4}},
      {R"({"stage":"SAVING","done":4294967295,"total":0})", Progress{Stage::Saving, 4294967295u, 0}},
      {R"({"stage":"sampling","done":1,"total":2})", std::nullopt},
      {R"({"stage":"PAINTING","done":1,"total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":1,"total":2} more)", std::nullopt},
      {R"({"stage":"SAMPLING","done":1,"total":2}{})", std::nullopt},
      {R"({"stage":"SAMPLING","done":-1,"total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":60.0,"total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":4294967296,"total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":"1","total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":[1],"total":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":1,"total":2,"done":2})", std::nullopt},
      {R"({"stage":"SAMPLING","done":1})", std::nullopt},
      {R"(["SAMPLING",1])", std::nullopt},
      {R"(["SAMPLING",1,2,3])", std::nullopt},
      {R"([1,"SAMPLING",2])", std::nullopt},
      {R"(["SAMPLING",[1],2])", std::nullopt},
      {R"("SAMPLING")", std::nullopt},
      {"UserWarning: the tensor budget is tight", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_progress(c.line), c.expected);
  }
}

// The prompt passes through unchanged, quotes and angle brackets included. Every other field is
// fixed: a 64x64 clip of 8 frames at 8 fps with 50 steps. Only the seed varies, and it stays below
// 2000000000.
TEST(ZellEngine, NativeRequestIsZellsOwnClip) {
  const VideoRequest r = native_request("a \"fox\" <lora:x:1>");
  EXPECT_EQ(r.prompt, "a \"fox\" <lora:x:1>");
  EXPECT_EQ(std::tie(r.width, r.height, r.frames, r.fps, r.steps), std::make_tuple(64u, 64u, 8u, 8u, 50u));
  EXPECT_EQ(r.cfg, 1.0);
  EXPECT_EQ(r.sampler, "zell-heun");
  EXPECT_EQ(r.negative, "");
  EXPECT_EQ(r.flags, "");
  EXPECT_EQ(r.add_on, std::nullopt);
  EXPECT_EQ(r.model, std::nullopt);
  EXPECT_LT(r.seed, 2000000000u);
}

// The stand-in package laid out as the installed Zell package of a temporary home.
class ZellRunTest : public tarn_test::EngineRunTest {
 public:
  ZellRunTest() : EngineRunTest("FAKE_ZELL", "zell-video.log", "videos/tmp-1/clip.avi") {}
  // Each call reinstalls the package and rewrites both checkpoints.
  // `FailuresBeforeTheStartTouchNoOutput` relies on this to start every case from this layout.
  void SetUp() override {
    EngineRunTest::SetUp();
    const fs::path package = dir_ / "runtime/bin/cuda/zell";
    tarn_test::install_zell_package(package, "Z3");
    python_ = package / "python/python.exe";
    model_ = dir_ / "models/zell/zell-nature-motion-v1.npz";
    tarn_test::write_file(model_, "motion");
    tarn_test::write_file(dir_ / "models/zell/zell-nature-image-v2.npz", "image");
  }

  // The limit defaults to the engine's own; only the time-limit test shortens it.
  ZellEngine engine(std::chrono::steady_clock::duration limit = ZellEngine::kDefaultTimeLimit) const {
    return ZellEngine(python_, logs_, limit);
  }

  Result<RenderResult> render(const VideoRequest& r, VideoProgress progress = nullptr,
                              const rt::CancellationToken& cancel = rt::CancellationToken::none(),
                              std::chrono::steady_clock::duration limit = ZellEngine::kDefaultTimeLimit) {
    // Builds a fresh engine for each call, so a changed `python_` or limit takes effect on the
    // next render.
    return zell_engine::render(engine(limit), model_, r, output_, std::move(progress), cancel);
  }

  // Request files left in the output's folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // A missing output folder leaves `ec` set and the loop empty, so the result is an empty list
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(output_.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".zell-")) out.push_back(name);
    }
    return out;
  }

  fs::path python_, model_;
};

TEST_F(ZellRunTest, RendersThroughTheBridgeWithItsRequestFileAndProgress) {
  const fs::path seen = dir_ / "seen.json";
  // With `seen=`, the started process records the request file's path, its text, its arguments and
  // an `isolated` value into `seen.json`. That record lets the request file be checked after it
  // has been deleted.
  fake("seen=" + seen.string());
  const VideoRequest r = native_request("a \"red\" fox\non two lines <lora:x:1>");
  tarn_test::Reports reports;
  auto result = render(r, reports.callback());
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(result->file, output_);
  EXPECT_EQ(result->request, r);

  // The request file: new in the output's folder, compact, the four keys in order, gone afterwards.
  const auto got = nlohmann::json::parse(tarn_test::read_file(seen));
  const fs::path request_file = got["path"].get<std::string>();
  EXPECT_EQ(request_file.parent_path(), output_.parent_path());
  const std::string name = request_file.filename().string();
  // Same length as the sample, so exactly six characters sit between `.zell-` and `.json`.
  EXPECT_EQ(name.size(), std::string(".zell-123456.json").size()) << name;
  EXPECT_TRUE(name.starts_with(".zell-") && name.ends_with(".json")) << name;
  // The request is compact JSON with `model`, `out`, `prompt` and `seed` in that order. The
  // prompt's quotes and newline are escaped, and the seed is a bare number.
  EXPECT_EQ(got["text"].get<std::string>(),
            R"({"model":")" + model_.string() + R"(","out":")" + output_.string() +
                R"(","prompt":"a \"red\" fox\non two lines <lora:x:1>","seed":)" + std::to_string(r.seed) + "}");
  EXPECT_EQ(got["argv"], nlohmann::json::array({"--request", request_file.string()}));
  EXPECT_EQ(got["isolated"], 1);
  EXPECT_FALSE(fs::exists(request_file));
  EXPECT_TRUE(leftovers().empty());

  // Good lines pass, done no higher than total; malformed ones are only logged.
  const std::vector<Report> expected = {
      {Stage::Loading, 0, 0},   {Stage::Sampling, 50, 50}, {Stage::Sampling, 10, 50},
      {Stage::Decoding, 1, 2},  {Stage::Sampling, 50, 50}, {Stage::Saving, 1, 1},
  };
  // The 60-of-50 line arrives as 50 of 50, which keeps each report's done no higher than its
  // total. The line with done -1 produces no report; it only shows up in the log below.
  EXPECT_EQ(reports.copy(), expected);
  const std::string log = tarn_test::read_file(log_);
  // `rfind` from position 0 succeeds only at 0, so the log must begin with this header line, its
  // leading newline included.
  EXPECT_EQ(log.rfind("\n=== Zell native 64x64, 8 frames, 768 MiB tensor budget\n", 0), 0u) << log;
  EXPECT_NE(log.find("\nUserWarning: the tensor budget is tight\n"), std::string::npos);
  EXPECT_NE(log.find("\n{\"stage\":\"SAMPLING\",\"done\":-1,\"total\":2}\n"), std::string::npos);
  // No carriage returns reach the log.
  EXPECT_EQ(log.find('\r'), std::string::npos);

  // The clip is probed for MJPEG at 64x64, 8 fps and 8 frames, which matches the native request.
  const std::string probe = tarn_test::probe(output_);
  for (const char* want : {"codec_name=mjpeg", "width=64", "height=64", "r_frame_rate=8/1", "nb_read_frames=8"}) {
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
  }
}

// The error message is "Zell failed. " followed by the last 12 log lines. The output is removed
// even when an older clip was there before the run, so no stale file can pass for a result.
TEST_F(ZellRunTest, FailuresDeleteTheOutputAndCarryTheLogTail) {
  struct Case {
    const char* name;
    const char* switches;
    bool older_output;
    const char* in_tail;
  } cases[] = {
      {"exit 3", "exit=3", false, "RuntimeError: CUDA out of memory"},
      {"exit 0 without output", "no-output", false, "UserWarning"},
      {"an older output with no-output", "no-output", true, "UserWarning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the cases, so each one sets its own switches before rendering.
    fake(c.switches);
    if (c.older_output) tarn_test::write_file(output_, "an older clip");
    auto result = render(native_request("fox"));
    ASSERT_FALSE(result.ok());
    const std::string tail = engine_process::log_tail(log_, 12);
    EXPECT_EQ(result.error().message(), "Zell failed. " + tail);
    EXPECT_NE(tail.find(c.in_tail), std::string::npos) << tail;
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ZellRunTest, TimeLimitAndCancelEndTheBridgeAndDeleteThePartialClip) {
  struct Case {
    const char* name;
    bool cancel;
    const char* message;
  } cases[] = {
      {"a 1 s limit", false, "Zell generation timed out after five minutes."},
      {"a cancel", true, "Video generation was stopped."},
  };
  // Both ways of ending the run must leave no output, no request file and no running process from
  // the pid file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidfile = dir_ / (std::string(c.name) + ".pids");
    fake("hang,helper,pidfile=" + pidfile.string());
    rt::CancellationToken cancel;
    std::thread canceller;
    if (c.cancel) {
      // The cancel waits until the partial clip exists and both processes have written their pids.
      // This way it stops a run already in progress, and both pids can be asserted afterwards.
      canceller = std::thread([&] {
        tarn_test::eventually([&] { return fs::exists(output_) && tarn_test::read_pids(pidfile).size() == 2; }, 60s);
        cancel.cancel();
      });
    }
    // Only the timed-out case gets the 1 s limit; the cancelled case keeps the default, so the
    // cancel is what ends it.
    auto result = render(native_request("fox"), nullptr, cancel, c.cancel ? ZellEngine::kDefaultTimeLimit : 1s);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    // Only the cancel produces the stopped error; the timeout produces a different one.
    EXPECT_EQ(is_stopped(result.error()), c.cancel);
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(leftovers().empty());
    const auto pids = tarn_test::read_pids(pidfile);
    if (c.cancel) {
      EXPECT_EQ(pids.size(), 2u);
    }
    EXPECT_TRUE(tarn_test::all_gone(pids));
  }
}

TEST_F(ZellRunTest, AHelperHoldingTheOutputIsEndedWithTheBridge) {
  const fs::path pidfile = dir_ / "pids";
  fake("helper,pidfile=" + pidfile.string());
  // The render runs on its own thread so the test can bound how long it waits.
  auto pending = std::async(std::launch::async, [this] { return render(native_request("fox")); });
  // Without the group's end the run would wait for the helper's sleep of 1000 s.
  if (pending.wait_for(60s) != std::future_status::ready) {
    // Kills the recorded processes before failing, so a hung helper does not outlive the test.
    for (pid_t p : tarn_test::read_pids(pidfile)) ::kill(p, SIGKILL);
    FAIL() << "the run waited for the helper";
  }
  auto result = pending.get();
  ASSERT_TRUE(result.ok()) << result.error().full();
  const auto pids = tarn_test::read_pids(pidfile);
  // The bridge and the helper both wrote a pid, and neither may remain once the render returns.
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_TRUE(tarn_test::all_gone(pids));
}

TEST_F(ZellRunTest, OutputThatFloodsOrIsNotTextIsDrained) {
  struct Case {
    const char* switches;
    Report last;
  } cases[] = {
      // The line of 200 KiB is read in pieces; the progress after it still arrives.
      {"flood=200", {Stage::Saving, 1, 1}},
      // After bytes that are not UTF-8 nothing more is progress, but the bridge still finishes.
      {"bad-utf8", {Stage::Sampling, 50, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switches);
    fake(c.switches);
    tarn_test::Reports reports;
    auto result = render(native_request("fox"), reports.callback());
    ASSERT_TRUE(result.ok()) << result.error().full();
    ASSERT_FALSE(reports.copy().empty());
    EXPECT_EQ(reports.copy().back(), c.last);
  }
  // The log is read after both cases ran, so it holds both runs' output: the flood's numbered
  // noise and the marker written in place of the bytes that are not text.
  const std::string log = tarn_test::read_file(log_);
  EXPECT_NE(log.find("noise 199 "), std::string::npos);
  EXPECT_NE(log.find(" not text\n"), std::string::npos);
}

TEST_F(ZellRunTest, FailuresBeforeTheStartTouchNoOutput) {
  // `\xff` is never valid in UTF-8, so the prompt cannot be encoded for the request file.
  const std::string not_utf8 = "fox \xff";
  struct Case {
    const char* name;
    std::function<void(ZellRunTest&)> arrange;
    std::string prompt;
    bool cancelled;
    std::string message;
  } cases[] = {
      {"cancelled before the start", nullptr, "fox", true, "Video generation was stopped."},
      {"no image checkpoint", [](ZellRunTest& t) { fs::remove(t.model_.parent_path() / "zell-nature-image-v2.npz"); },
       "fox", false, "Zell's image checkpoint is missing. Download Zell again."},
      {"no bridge", [](ZellRunTest& t) { fs::remove(t.python_.parent_path() / "../engine/tarn_bridge.py"); }, "fox",
       false, "Zell's runtime is missing. Download Zell to install it."},
      {"output without a folder", [](ZellRunTest& t) { t.output_ = "clip.avi"; }, "fox", false,
       "Zell output has no parent directory"},
      {"a prompt that is not UTF-8", nullptr, not_utf8, false, "Zell cannot be given the prompt: it is not UTF-8 text"},
      {"an output path that is not UTF-8", [](ZellRunTest& t) { t.output_ = t.dir_ / "videos/\xff/clip.avi"; }, "fox",
       false, "Zell cannot be given the output path "},
      {"a python that cannot start", [](ZellRunTest& t) { fs::permissions(t.python_, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::remove); },
       "fox", false, "Could not start Zell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the fixture's setup again so each case's `arrange` starts from the installed package
    // and both checkpoints.
    ZellRunTest::SetUp();
    if (c.arrange) c.arrange(*this);
    rt::CancellationToken cancel;
    if (c.cancelled) cancel.cancel();
    auto result = render(native_request(c.prompt), nullptr, cancel);
    ASSERT_FALSE(result.ok());
    // Only a prefix is compared, because some messages carry details after it, such as the output
    // path or the start error.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().full();
    EXPECT_FALSE(fs::exists(output_));
    EXPECT_TRUE(leftovers().empty());
  }
}

}  // namespace
}  // namespace tarn_core::runtime::zell_engine
