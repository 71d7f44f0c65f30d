// The sd video run against the stand-in sd program in tests/fakes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "support/engine_runs.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/video_engine.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_test::alive;
using tarn_test::count;
using tarn_test::read_pids;
using tarn_test::Report;
using tarn_test::Reports;
using tarn_test::run;

// How long a hanging stand-in may take to get there: Python behind an interpreter shim is slow to
// start on a loaded machine.
constexpr auto kStartWait = 60s;

// Runs SdEngine against the program that fake configures. The log is named sd-video.log and the
// output lives at videos/tmp-1/clip.avi. SetUp writes the main model and, next to it in
// models/wan, the files that the request names.
class SdRenderTest : public tarn_test::SdRunTest {
 protected:
  SdRenderTest() : SdRunTest("sd-video.log", "videos/tmp-1/clip.avi") {}
  void SetUp() override {
    SdRunTest::SetUp();
    model_ = dir_ / "models/wan/main.gguf";
    tarn_test::write_file(model_, "GGUF");
    tarn_test::write_file(dir_ / "models/wan/umt5.gguf", "GGUF");
    tarn_test::write_file(dir_ / "models/wan/vae.safetensors", "x");
    tarn_test::write_file(dir_ / "models/wan/high.gguf", "GGUF");
  }

  // Small sizes keep renders short, and extra entries override the base map. The prompt holds
  // quotes and an add-on tag so the logged command line shows both cleaning steps.
  VideoRequest request(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> d = {{"width", "64"},  {"height", "48"},        {"frames", "9"},
                                            {"fps", "8"},     {"steps", "10"},         {"cfg", "3.5"},
                                            {"flowShift", "3.0"}, {"t5xxl", "umt5.gguf"}, {"vae", "vae.safetensors"},
                                            {"flags", "--offload-to-cpu --diffusion-fa"}};
    for (auto& [k, v] : extra) d[k] = v;
    return VideoRequest::from_defaults(d, "a \"red\" fox <lora:look:1>");
  }

  // Builds a new SdEngine per call; by default nothing cancels and the default time limit applies.
  Result<RenderResult> render(const VideoRequest& r, VideoProgress progress = nullptr,
                              const rt::CancellationToken& cancel = rt::CancellationToken::none(),
                              std::chrono::steady_clock::duration limit = SdEngine::kDefaultTimeLimit) {
    return SdEngine(program_, logs_, limit).render(model_, r, output_, std::move(progress), cancel);
  }

  fs::path model_;
};

// With a high-noise model and --high-noise-steps 8, a 10-step request counts 18 steps. Every
// sampling report carries total 18, done runs from 1 to 18 once each, and the stages never move
// back.
TEST_F(SdRenderTest, TwoPassesReportOneCountAndTheLogKeepsEachBarOnce) {
  auto r = request({{"highNoise", "high.gguf"},
                    {"flags", "--offload-to-cpu --high-noise-sampling-method euler --high-noise-steps 8"}});
  Reports reports;
  tarn_test::LogCapture app_log;
  auto result = render(r, reports.callback());
  ASSERT_TRUE(result.ok()) << result.error().full();
  // The app log gets one summary line naming the clip, the seconds taken and the size, frames and
  // steps.
  EXPECT_NE(app_log.text().find(" INFO tarn_core::runtime::video_engine: Video clip.avi rendered in "),
            std::string::npos)
      << app_log.text();
  EXPECT_NE(app_log.text().find(" s (64x48, 9 frames, 10 steps)"), std::string::npos);
  EXPECT_EQ(result->file, output_);
  EXPECT_EQ(result->request, r);

  auto all = reports.copy();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), Report(Stage::Loading, 0, 0));
  std::vector<std::uint32_t> sampled;
  Stage last = Stage::Loading;
  for (auto [stage, done, total] : all) {
    EXPECT_GE(static_cast<int>(stage), static_cast<int>(last)) << "stages only move forward";
    last = stage;
    if (stage == Stage::Sampling && done > 0) {
      sampled.push_back(done);
      EXPECT_EQ(total, 18u);
    }
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t d = 1; d <= 18; ++d) expected.push_back(d);
  EXPECT_EQ(sampled, expected);
  EXPECT_EQ(all.back(), Report(Stage::Saving, 0, 0));

  // The engine log keeps each finished bar once and no redraws. Escapes, carriage returns and bare
  // level tags are stripped, while ordinary lines stay.
  std::string log = tarn_test::read_file(log_);
  EXPECT_EQ(count(log, "| 8/8 "), 1u);
  EXPECT_EQ(count(log, "| 10/10 "), 1u);
  EXPECT_EQ(count(log, "| 100/100 "), 1u);
  EXPECT_EQ(count(log, "| 3/10 "), 0u) << "redraws stay out of the log";
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(log.find("\n[INFO ]\n"), std::string::npos);
  EXPECT_NE(log.find("get_learned_condition completed"), std::string::npos);
  // The header: a blank line, the time in UTC and the whole command line unquoted.
  auto header = log.find("\n=== ");
  ASSERT_EQ(header, 0u);
  auto line_end = log.find('\n', 1);
  // Skips the 5 characters of "\n=== " to get the header line; the date's first dash sits at index
  // 4.
  std::string first = log.substr(5, line_end - 5);
  EXPECT_EQ(first[4], '-');
  // The prompt appears as "a 'red' fox " followed by the separating blank, which gives two blanks
  // before -W, because removing the tag leaves the blank before it.
  EXPECT_NE(first.find("Z " + program_.string() + " -M vid_gen --diffusion-model " + model_.string() +
                       " -p a 'red' fox  -W 64 -H 48 --video-frames 9 --fps 8 --steps 10 --cfg-scale 3.5 -s "),
            std::string::npos)
      << first;
  EXPECT_NE(first.find(" --high-noise-diffusion-model " + (dir_ / "models/wan/high.gguf").string() +
                       " --offload-to-cpu --high-noise-sampling-method euler --high-noise-steps 8"),
            std::string::npos);

  // A real peer reads the clip.
  std::string probe = run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                          "stream=codec_name,width,height,nb_read_frames -of default=nw=1 '" +
                          output_.string() + "' 2>&1");
  EXPECT_NE(probe.find("codec_name=mjpeg"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=64"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=48"), std::string::npos) << probe;
  EXPECT_NE(probe.find("nb_read_frames=9"), std::string::npos) << probe;
}

// Without a high-noise model, the bar's own total of 10 is the count. A second render appends to
// the same log, which then holds two headers.
TEST_F(SdRenderTest, WithoutHighNoiseTheBarsOwnTotalsAndRunsAppendToOneLog) {
  Reports reports;
  ASSERT_TRUE(render(request(), reports.callback()).ok());
  for (auto [stage, done, total] : reports.copy()) {
    if (stage == Stage::Sampling && done > 0) {
      EXPECT_EQ(total, 10u);
    }
  }
  auto again = render(request(), nullptr);
  ASSERT_TRUE(again.ok()) << again.error().full();
  EXPECT_EQ(count(tarn_test::read_file(log_), "\n=== "), 2u);
}

TEST_F(SdRenderTest, CancelKillsTheEngineAndItsGrandchildrenAndRemovesThePartialOutput) {
  auto pidfile = dir_ / "pids";
  // The engine hangs with two children, each with one grandchild, and all five write their ids to
  // pidfile. Cancelling must end all five, return the stopped error and remove the partial clip,
  // while the log keeps the line printed after that clip appeared.
  fake("hang,grandchildren=2,ignore-term,pidfile=" + pidfile.string());
  rt::CancellationToken cancel;
  std::thread canceller([&] {
    // Hanging: the engine, two children and a grandchild under each are written down, and the line
    // it prints after its partial output has reached the log. The grandchildren write their own ids,
    // so the engine may get there first. Its start alone can take seconds on a loaded machine.
    const auto end = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < end &&
           (read_pids(pidfile).size() < 5 || !fs::exists(output_) ||
            tarn_test::read_file(log_).find("waiting for the card") == std::string::npos))
      std::this_thread::sleep_for(10ms);
    cancel.cancel();
  });
  auto result = render(request(), nullptr, cancel);
  canceller.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_stopped(result.error()));
  EXPECT_EQ(result.error().message(), "Video generation was stopped.");
  EXPECT_FALSE(fs::exists(output_));
  auto pids = read_pids(pidfile);
  ASSERT_EQ(pids.size(), 5u);
  // Allows up to 2 s, in 10 ms steps, for the ended processes to be gone.
  for (int i = 0; i < 200; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || alive(p);
    if (!any) break;
    std::this_thread::sleep_for(10ms);
  }
  for (pid_t p : pids) EXPECT_FALSE(alive(p)) << "pid " << p << " survived";
  EXPECT_NE(tarn_test::read_file(log_).find("waiting for the card"), std::string::npos);
}

// Whatever sd started goes with it, however it ended, before the render returns and the card is
// given back.
TEST_F(SdRenderTest, NoChildOfSdOutlivesTheRender) {
  // Each kLeftBehind case ends sd in its own way and expects its own outcome. All five processes
  // must already be gone when render returns, since nothing waits here.
  for (const auto& c : tarn_test::kLeftBehind) {
    SCOPED_TRACE(c.name);
    const fs::path pidfile = dir_ / (std::string(c.name) + ".pids");
    fake(std::string(c.switches) + "pidfile=" + pidfile.string());
    EXPECT_EQ(render(request()).ok(), c.ok);
    const auto pids = tarn_test::read_pids(pidfile);
    EXPECT_EQ(pids.size(), 5u) << "sd, two children and a grandchild under each";
    EXPECT_EQ(tarn_test::survivors(pids), std::vector<pid_t>{});
  }
}

TEST_F(SdRenderTest, CancelThroughTheTaskRuntime) {
  auto runtime = rt::Runtime::create();
  tarn_test::RuntimeGuard current(runtime);
  fake("hang,grandchildren=1");
  // The render runs as a task, and the task's token is the one cancelled.
  auto handle = runtime->spawn([this](const rt::CancellationToken& token) { return render(request(), nullptr, token); });
  const auto end = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < end && !fs::exists(output_)) std::this_thread::sleep_for(10ms);
  // Cancels only after the clip file exists, a sign that the engine has started writing. join_for
  // then bounds the wait at 20 s.
  handle.token().cancel();
  auto result = handle.join_for(20s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(is_stopped(result->error()));
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(SdRenderTest, TimeLimitGivesTheTimeOutText) {
  fake("hang");
  auto started = std::chrono::steady_clock::now();
  // With a 1.5 s limit, the message counts whole minutes and so reads 0. A timeout is not the
  // stopped error.
  auto result = render(request(), nullptr, rt::CancellationToken::none(), 1500ms);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Video generation timed out after 0 minutes.");
  EXPECT_FALSE(is_stopped(result.error()));
  EXPECT_FALSE(fs::exists(output_));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Each failure gives "Video engine failed (exit N). " followed by the log's last 15 lines, which
// hold 14 line breaks. A crash by SIGSEGV reports 128 plus the signal number. A run that exits 0
// without writing the clip still fails.
TEST_F(SdRenderTest, FailuresCarryTheExitCodeAndTheLastFifteenLogLines) {
  struct Case {
    const char* switches;
    const char* flags;
    int code;
    const char* in_tail;
  };
  const Case cases[] = {
      {"exit=3", "", 3, "out of memory while allocating"},
      {"exit=255", "", 255, "out of memory while allocating"},
      {"crash", "", 128 + SIGSEGV, "loading model from"},
      {"no-output", "", 0, "generate_video completed"},
      {"sage-refuse", "--sage-attn", 1, "SageAttention is unavailable"},
  };
  for (const auto& c : cases) {
    fake(c.switches);
    auto result = render(request({{"flags", c.flags}}));
    ASSERT_FALSE(result.ok()) << c.switches;
    std::string tail = engine_process::log_tail(log_, 15);
    EXPECT_EQ(result.error().message(), "Video engine failed (exit " + std::to_string(c.code) + "). " + tail)
        << c.switches;
    EXPECT_EQ(count(tail, "\n"), 14u) << c.switches;
    EXPECT_NE(tail.find(c.in_tail), std::string::npos) << c.switches << "\n" << tail;
  }
}

// A file already at the output path is removed and the run fails, so an old clip is never taken
// for the new result.
TEST_F(SdRenderTest, AnOldClipAtTheOutputNeverPassesForANewOne) {
  tarn_test::write_file(output_, "an old clip");
  fake("no-output");
  auto result = render(request());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message().rfind("Video engine failed (exit 0). ", 0), 0u);
  EXPECT_FALSE(fs::exists(output_));
}

// Each block fails at a different setup step, with a message naming what failed. A missing program
// fails before the logs folder is made. The regular file named blocked makes any folder under it
// impossible, and for the output folder the error keeps its underlying cause in the chain.
TEST_F(SdRenderTest, SetupFailures) {
  {
    auto missing = dir_ / "nowhere/sd.exe";
    auto result = SdEngine(missing, logs_).render(model_, request(), output_, nullptr, rt::CancellationToken::none());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Video engine binary missing: " + missing.string());
    EXPECT_FALSE(fs::exists(logs_));
  }
  {
    tarn_test::write_file(dir_ / "blocked", "");
    auto out = dir_ / "blocked/tmp/clip.avi";
    auto result = SdEngine(program_, logs_).render(model_, request(), out, nullptr, rt::CancellationToken::none());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Could not create " + (dir_ / "blocked/tmp").string());
    EXPECT_GT(result.error().chain().size(), 1u);
  }
  {
    auto logs = dir_ / "blocked/logs";
    auto result = SdEngine(program_, logs).render(model_, request(), output_, nullptr, rt::CancellationToken::none());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Could not create " + logs.string());
  }
  {
    fs::create_directories(logs_ / "sd-video.log");  // a folder where the log must go
    auto result = render(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Could not open " + log_.string());
    // Removed so the last block gets past opening the log and fails at starting the program.
    fs::remove(logs_ / "sd-video.log");
  }
  {
    auto plain = dir_ / "plain/sd.exe";
    // The file exists but cannot be run, so the failure comes from starting it, with the system's
    // reason after the colon.
    tarn_test::write_file(plain, "not a program");  // no execute bit
    auto result = SdEngine(plain, logs_).render(model_, request(), output_, nullptr, rt::CancellationToken::none());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message().rfind("Could not start the video engine " + plain.string() + ": ", 0), 0u)
        << result.error().message();
  }
}

TEST_F(SdRenderTest, FloodingOutputIsReadThroughAndRedrawsStayOutOfTheLog) {
  // All 40000 lines must reach the log, and the render still ends normally with the Saving report.
  fake("flood=40000");
  Reports reports;
  auto result = render(request(), reports.callback());
  ASSERT_TRUE(result.ok()) << result.error().full();
  std::string log = tarn_test::read_file(log_);
  EXPECT_GE(count(log, "flood line"), 40000u);
  EXPECT_EQ(reports.copy().back(), Report(Stage::Saving, 0, 0));
}

TEST_F(SdRenderTest, TheReaderMayOutliveTheRender) {
  // The callback's state is shared with it: it is called after render has returned.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> calls{0};
    std::atomic<bool> saw_saving{false};
  };
  // Held by shared_ptr so the state lives as long as the reader's copy of the callback, which runs
  // after render has returned.
  auto gate = std::make_shared<Gate>();
  VideoProgress slow = [gate](Stage s, std::uint32_t, std::uint32_t) {
    // fetch_add returns the count before this call, so 1 means the second call, which blocks until
    // released.
    if (gate->calls.fetch_add(1) == 1) {  // the first call comes from render itself
      std::unique_lock lk(gate->m);
      gate->cv.wait(lk, [&] { return gate->release; });
    }
    if (s == Stage::Saving) gate->saw_saving.store(true);
  };
  auto started = std::chrono::steady_clock::now();
  auto result = render(request(), slow);
  {
    std::lock_guard lk(gate->m);
    gate->release = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(result.ok()) << result.error().full();
  // render waited at least kReaderGrace for the blocked reader before returning without it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, SdEngine::kReaderGrace);
  // Allows up to 5 s for the released reader to deliver the Saving report.
  for (int i = 0; i < 500 && !gate->saw_saving.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gate->saw_saving.load()) << "late reports still arrive";
}

}  // namespace
}  // namespace tarn_core::runtime
