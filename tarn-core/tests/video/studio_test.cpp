/*
 * Drives VideoStudio against FakeRuntime, a scripted video runtime, and watches clips through
 * clip(), clips() and the "video" events published on the ui_events bus. Each render pops the next
 * queued Script, and an empty queue gives a plain successful render, so tests queue scripts before
 * submitting. Blocking scripts hold a render until release() or, when they honour it, the
 * cancellation token; this keeps one clip running while others wait. The fixture installs a task
 * runtime per test, and its TearDown stops the studio and releases the fake so no render is left
 * waiting.
 */
#include "tarn_core/video/studio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <tuple>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/video/avi.h"
#include "video/avi_builder.h"

namespace tarn_core::video::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using runtime::Stage;
using tarn_test::eventually;
using Report = std::tuple<Stage, uint32_t, uint32_t>;

// What one render of the stand-in does.
struct Script {
  // Progress calls made in order as soon as the render starts, before any block.
  std::vector<Report> reports;
  // Waits for release() (or, when it honours its token, for the token) after its reports.
  bool block = false;
  // When false, the render neither wakes for the token nor checks it afterwards, so a cancelled
  // render still writes its file and returns success.
  bool honour_token = true;
  // Returned as the render's error, but only when the token has not stopped an honouring render
  // first.
  std::optional<Error> fail;
};

Script blocking(bool honour_token = true) {
  Script s;
  s.block = true;
  s.honour_token = honour_token;
  return s;
}

Script reporting(std::vector<Report> reports) {
  Script s;
  s.reports = std::move(reports);
  return s;
}

// The runtime as the studio sees it: scripted progress, a native clip written with our own writer,
// a token honoured or ignored, a given error chain.
class FakeRuntime : public runtime::VideoRuntime {
 public:
  std::optional<std::string> problem() override { return problem_for(std::nullopt); }
  std::optional<std::string> problem_for(const std::optional<std::string>&) override {
    std::lock_guard lk(m_);
    return problem_;
  }
  // The preferred model for none, an alias that resolves to it, nothing for anything else.
  std::optional<runtime::InstalledModel> model(const std::optional<std::string>& id) override {
    // The studio then keeps any other id exactly as submitted, as
    // SubmitQueuesTheTrimmedPromptWithTheModelItChose expects.
    if (id && *id != "wan-alias") return std::nullopt;
    runtime::InstalledModel m;
    m.id = "wan-small";
    return m;
  }
  Result<runtime::RenderResult> render(const std::optional<std::string>&, const std::string& prompt,
                                       const fs::path& output, runtime::VideoProgress progress,
                                       const rt::CancellationToken& token) override {
    // A default Script when none is queued: no reports, no block, token honoured, success.
    Script s;
    {
      std::lock_guard lk(m_);
      if (!scripts_.empty()) {
        s = std::move(scripts_.front());
        scripts_.pop_front();
      }
      // Recorded under the lock at the very start, so started() counting prompts tells a test that
      // a render has begun.
      prompts_.push_back(prompt);
      progress_ = progress;
    }
    cv_.notify_all();
    for (const auto& [stage, done, total] : s.reports) progress(stage, done, total);
    if (s.block) {
      std::unique_lock lk(m_);
      if (s.honour_token) {
        // Returns when release() has set released_ or when a stop is requested on the token,
        // whichever comes first.
        cv_.wait(lk, token.stop_token(), [&] { return released_; });
      } else {
        cv_.wait(lk, [&] { return released_; });
      }
      // Consumes the release, so one release() lets one blocked render through. A release with no
      // render waiting stays set and lets the next blocking render pass at once.
      released_ = false;
    }
    // runtime::stopped() is the error the studio treats as a cancel rather than a failure.
    if (s.honour_token && token.is_cancelled()) return finish(runtime::stopped());
    if (s.fail) return finish(*s.fail);
    write_native(output);
    runtime::RenderResult r;
    r.file = output;
    // Fixed values that the tests read back as the clip's seed and as a lower bound on elapsedMs.
    r.request.seed = 42;
    r.elapsed_ms = 1000;
    return finish(std::move(r));
  }

  void script(Script s) {
    std::lock_guard lk(m_);
    scripts_.push_back(std::move(s));
  }
  void set_problem(std::optional<std::string> p) {
    std::lock_guard lk(m_);
    problem_ = std::move(p);
  }
  void release() {
    {
      std::lock_guard lk(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  size_t started() {
    std::lock_guard lk(m_);
    return prompts_.size();
  }
  std::vector<std::string> prompts() {
    std::lock_guard lk(m_);
    return prompts_;
  }
  // The progress callable of the last render, for reports after it has returned.
  runtime::VideoProgress last_progress() {
    std::lock_guard lk(m_);
    return progress_;
  }
  // Bumped in finish just before each return, so it counts renders that have returned; tests read
  // it without the lock.
  std::atomic<int> returned{0};

 private:
  template <class T>
  T finish(T value) {
    ++returned;
    return value;
  }
  static void write_native(const fs::path& output) {
    // The descriptor goes to avi::File. Tests read this clip back as 32 by 18, 3 frames at 16 fps.
    const int fd = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto writer = avi::AviWriter::create(avi::File(fd), 32, 18, 16, 1, 3);
    if (!writer.ok()) return;
    // Each frame's gradient depends on its index, so the three frames differ.
    for (int i = 0; i < 3; ++i) (void)writer->write_frame(tarn_test::avi::jpeg(tarn_test::avi::gradient(32, 18, i), 32, 18));
    (void)std::move(*writer).finish();
  }

  std::mutex m_;
  // The _any variant is what allows waiting with a stop_token.
  std::condition_variable_any cv_;
  std::deque<Script> scripts_;
  std::vector<std::string> prompts_;
  runtime::VideoProgress progress_;
  std::optional<std::string> problem_;
  bool released_ = false;
};

// The "video" payloads published since the receiver was made.
struct VideoEvents {
  // Subscribing in the member initializer means only events published after construction are seen.
  ui_events::Receiver rx = ui_events::subscribe();
  std::vector<ordered_json> all;
  // Drains every pending message, keeps only "video" events, and appends them to all. Repeated
  // calls therefore return everything seen so far, and clearing the returned vector starts the
  // count afresh.
  std::vector<ordered_json>& take() {
    for (;;) {
      auto r = rx.try_recv();
      if (r.kind != ui_events::Received::Kind::Message) break;
      if (r.event.name == "video") all.push_back(*r.event.payload);
    }
    return all;
  }
  // The clip `id` as each payload lists it.
  std::vector<ordered_json> of(const std::string& id) {
    // Each payload is an array of clips; this yields each payload's entry for the id in order, and
    // payloads without it add nothing.
    std::vector<ordered_json> out;
    for (const auto& p : take()) {
      for (const auto& c : p) {
        if (c["id"] == id) out.push_back(c);
      }
    }
    return out;
  }
};

class Studio : public ::testing::Test {
 protected:
  // submit needs a current task runtime; one test removes it to check the refusal.
  void SetUp() override { rt::set_current(rt::Runtime::create()); }
  // Stopping first keeps a new render from starting; the release then frees any render still
  // blocked, before the runtime is cleared.
  void TearDown() override {
    if (studio_) studio_->stop();
    fake_->release();
    rt::set_current(nullptr);
  }
  // Kept in studio_ so wait_for and TearDown work on the latest studio.
  std::shared_ptr<VideoStudio> make(StudioOptions o = {}) {
    studio_ = VideoStudio::create(fake_, videos(), std::move(o));
    return studio_;
  }
  fs::path videos() const { return tmp_ / "videos"; }
  // Polls until the status matches. On a timeout it fails the test and returns an empty Clip, so
  // later expectations fail instead of dereferencing nothing.
  Clip wait_for(const std::string& id, Status status) {
    EXPECT_TRUE(eventually([&] {
      auto c = studio_->clip(id);
      return c && c->status == status;
    })) << id << " never became " << status_text(status);
    return studio_->clip(id).value_or(Clip{});
  }
  // Per-render working folders in videos() carry this prefix; tests expect none left once a clip
  // has ended. A missing folder sets ec and yields false.
  bool native_folders_left() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(videos(), ec)) {
      if (e.path().filename().string().rfind(".tarn-native-", 0) == 0) return true;
    }
    return false;
  }

  tarn_test::TempDir tmp_;
  std::shared_ptr<FakeRuntime> fake_ = std::make_shared<FakeRuntime>();
  std::shared_ptr<VideoStudio> studio_;
};

// The cases follow the order of the checks: a blank prompt is refused before the model's problem,
// that before closing, and closing before the missing task runtime. Each refusal queues and
// publishes nothing.
TEST_F(Studio, SubmitRefusesInItsOrderAndChangesNothing) {
  struct Case {
    const char* name;
    std::string prompt;
    std::optional<std::string> problem;
    bool closing;
    bool runtime;
    std::string message;
  } cases[] = {
      {"blank before the model's problem", " \n\t\xe3\x80\x80", "No video model is downloaded yet.", true, true,
       "Write what the video should show."},
      {"the model's problem before closing", "a lake", "No video model is downloaded yet.", true, true,
       "No video model is downloaded yet."},
      {"closing", "a lake", std::nullopt, true, true, "Tarn is closing."},
      {"no task runtime", "a lake", std::nullopt, false, false, "Clips need the app's async runtime."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->set_problem(c.problem);
    auto studio = make();
    if (c.closing) studio->stop();
    auto runtime = rt::current();
    // Cleared only around submit and restored right after, so TearDown and the next case still
    // have a runtime.
    if (!c.runtime) rt::set_current(nullptr);
    // Subscribed after make and stop, so only events caused by submit would appear.
    VideoEvents events;
    auto r = studio->submit(c.prompt, std::nullopt, Resolution::P720);
    rt::set_current(runtime);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // is_blank marks only the blank-prompt refusal.
    EXPECT_EQ(is_blank(r.error()), c.message == "Write what the video should show.");
    EXPECT_TRUE(studio->clips().empty());
    EXPECT_TRUE(events.take().empty());
  }
}

TEST_F(Studio, SubmitQueuesTheTrimmedPromptWithTheModelItChose) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> stored;
  } cases[] = {
      {std::nullopt, "wan-small"},
      {"wan-alias", "wan-small"},
      {"look:my-cat", "look:my-cat"},
      {"not-installed", "not-installed"},
  };
  // The first clip holds the worker, so every later clip stays queued and busy keeps reporting a
  // render.
  fake_->script(blocking());
  auto studio = make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.value_or("none"));
    VideoEvents events;
    auto clip = studio->submit("  a heron\n", c.given, Resolution::P1080);
    ASSERT_TRUE(clip.ok()) << clip.error().full();
    // No id and the alias both store the resolved wan-small, while a look id and an uninstalled id
    // are stored as given.
    EXPECT_EQ(clip->modelId, c.stored);
    EXPECT_EQ(clip->prompt, "a heron");
    EXPECT_EQ(clip->id.rfind("vid_", 0), 0u);
    const ordered_json j = to_json(*clip);
    // Resolution::P1080 is written as 1920 by 1080 in the clip's JSON.
    EXPECT_EQ(j["width"], 1920);
    EXPECT_EQ(j["height"], 1080);
    // Every payload that holds the new clip lists it first (the worker may publish meanwhile).
    size_t holding = 0;
    for (const auto& payload : events.take()) {
      bool holds = false;
      for (const auto& c : payload) holds = holds || c["id"] == clip->id;
      if (!holds) continue;
      ++holding;
      EXPECT_EQ(payload[0]["id"], clip->id);
    }
    EXPECT_GE(holding, 1u);
  }
  EXPECT_EQ(studio->busy().value(), "a clip is rendering");
}

TEST_F(Studio, TwoQuickSubmitsRunOneAfterTheOther) {
  // Only the first render blocks; the second takes the default script and runs once the first is
  // released.
  fake_->script(blocking());
  auto studio = make();
  auto first = studio->submit("one", std::nullopt, Resolution::P720);
  auto second = studio->submit("two", std::nullopt, Resolution::P720);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  wait_for(first->id, Status::Running);
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));
  EXPECT_EQ(studio->clip(second->id)->status, Status::Queued);
  fake_->release();

  for (const auto& id : {first->id, second->id}) {
    SCOPED_TRACE(id);
    const Clip done = wait_for(id, Status::Done);
    EXPECT_EQ(done.file, videos() / (id + ".avi"));
    // width and height come from Resolution::P720, while the source size, frames and fps come from
    // the fake's native clip.
    EXPECT_EQ(done.width, 1280u);
    EXPECT_EQ(done.height, 720u);
    EXPECT_EQ(done.sourceWidth, 32u);
    EXPECT_EQ(done.sourceHeight, 18u);
    EXPECT_EQ(done.frames, 3u);
    EXPECT_EQ(done.fps, 16u);
    EXPECT_EQ(done.seed, 42u);
    EXPECT_GE(done.elapsedMs, 1000u);
    EXPECT_EQ(done.reconstruction, "tarn-edge-v1");
    EXPECT_TRUE(done.startedAt.has_value());
    EXPECT_TRUE(fs::is_regular_file(videos() / (id + ".avi")));
    EXPECT_TRUE(fs::is_regular_file(videos() / (id + ".json")));
  }
  // Renders run in submission order.
  EXPECT_EQ(fake_->prompts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(native_folders_left());
  EXPECT_EQ(studio->busy().value(), std::nullopt);
}

// The render's SAVING never reaches the clip, nor a report made after the render returned; with a
// clock that stands still, the render's reports are published exactly by the rule.
TEST_F(Studio, ProgressReachesTheClipInStageOrder) {
  fake_->script(reporting({{Stage::Loading, 0, 0},
                  {Stage::Sampling, 1, 20},
                  {Stage::Sampling, 2, 20},
                  {Stage::Sampling, 20, 20},
                  {Stage::Decoding, 0, 10},
                  {Stage::Decoding, 5, 10},
                  {Stage::Saving, 0, 1}}));
  std::atomic<bool> fired{false};
  StudioOptions o;
  // With a clock that never moves, no report is published for time passed, only by the other parts
  // of the rule.
  const auto still = std::chrono::steady_clock::now();
  // The first clock reading after the render has returned is the worker's, before the
  // reconstruction: the render reports once more just then.
  o.monotonic = [&, still] {
    // On the first clock reading after the render returned, sends a late Sampling 3/20 through the
    // render's own callable, exactly once; it must not reach the clip.
    if (fake_->returned > 0 && !fired.exchange(true)) fake_->last_progress()(Stage::Sampling, 3, 20);
    return still;
  };
  auto studio = make(o);
  VideoEvents events;
  auto clip = studio->submit("one", std::nullopt, Resolution::P720);
  ASSERT_TRUE(clip.ok());
  wait_for(clip->id, Status::Done);
  EXPECT_TRUE(fired);

  std::vector<std::string> stages;
  std::vector<std::string> counts;
  for (const auto& c : events.of(clip->id)) {
    if (c["status"] != "RUNNING") continue;
    stages.push_back(c["stage"].get<std::string>());
    counts.push_back(c["stage"].get<std::string>() + " " + c["done"].dump() + "/" + c["total"].dump());
  }
  // The worker's own publication, then the render's first report, its stage changes and its full count.
  ASSERT_GE(counts.size(), 5u);
  // The worker publishes LOADING 0/0. The render's first report, also 0/0, is published next, then
  // Sampling 1/20 as a new stage. 2/20 is dropped and 20/20 is published as a full count. Decoding
  // 0/10 is a new stage, and 5/10 is dropped.
  EXPECT_EQ(std::vector<std::string>(counts.begin(), counts.begin() + 5),
            (std::vector<std::string>{"LOADING 0/0", "LOADING 0/0", "SAMPLING 1/20", "SAMPLING 20/20", "DECODING 0/10"}));
  std::vector<std::string> order;
  for (const auto& s : stages) {
    if (order.empty() || order.back() != s) order.push_back(s);
  }
  // RECONSTRUCTING and SAVING are the studio's own steps after the render. The render's own SAVING
  // and the late SAMPLING never appear.
  EXPECT_EQ(order, (std::vector<std::string>{"LOADING", "SAMPLING", "DECODING", "RECONSTRUCTING", "SAVING"}));
}

// The worked sequence of the publication rule, one report at a time, on an injected clock.
TEST_F(Studio, TheProgressRuleOnAnInjectedClock) {
  // The clip stays running with no reports of its own, so only the sink below changes its
  // progress.
  fake_->script(blocking());
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  const auto base = std::chrono::steady_clock::now();
  StudioOptions o;
  o.monotonic = [now, base] { return base + std::chrono::milliseconds(now->load()); };
  auto studio = make(o);
  auto clip = studio->submit("one", std::nullopt, Resolution::P720);
  ASSERT_TRUE(clip.ok());
  wait_for(clip->id, Status::Running);
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));
  // A sink of its own for the clip; its first report is published although the worker already
  // published.
  const auto sink = studio->progress_sink(clip->id);
  // At 200 ms only 30 ms have passed since the 170 ms publication, so nothing is sent. At 420 ms,
  // 250 ms have passed and it publishes. The backward reading at 100 ms is dropped. The 700 ms
  // reading, 280 ms after 420 ms, publishes, so the interval runs from the last publication.
  struct Step {
    int64_t at_ms;
    Report report;
    bool published;
  } steps[] = {
      {0, {Stage::Sampling, 3, 20}, true},     // the sink's first report
      {100, {Stage::Sampling, 4, 20}, false},  // 100 ms later, same stage
      {150, {Stage::Sampling, 20, 20}, true},  // the count is complete
      {160, {Stage::Decoding, 0, 10}, true},   // a new stage
      {170, {Stage::Decoding, 0, 0}, true},    // nothing to count
      {200, {Stage::Decoding, 1, 10}, false},
      {420, {Stage::Decoding, 2, 10}, true},   // 250 ms since the last
      {100, {Stage::Decoding, 3, 10}, false},  // the clock reads earlier
      {700, {Stage::Decoding, 4, 10}, true},
  };
  VideoEvents events;
  for (const auto& s : steps) {
    const auto& [stage, done, total] = s.report;
    SCOPED_TRACE(std::string(runtime::stage_name(stage)) + " " + std::to_string(done) + " at " + std::to_string(s.at_ms));
    now->store(s.at_ms);
    const size_t before = events.take().size();
    sink(stage, done, total);
    // Each report publishes one event or none.
    EXPECT_EQ(events.take().size() - before, s.published ? 1u : 0u);
    // Unpublished reports still change the clip.
    const auto c = studio->clip(clip->id);
    EXPECT_EQ(c->stage, stage);
    EXPECT_EQ(c->done, done);
  }
}

TEST_F(Studio, CancelWhileQueuedAndWhileRunning) {
  fake_->script(blocking());
  auto studio = make();
  auto running = studio->submit("one", std::nullopt, Resolution::P1080);
  auto queued = studio->submit("two", std::nullopt, Resolution::P1080);
  ASSERT_TRUE(running.ok() && queued.ok());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));

  VideoEvents events;
  // A queued clip is cancelled at once. It keeps its requested 1920 by 1080, gets no error, and
  // publishes CANCELLED.
  studio->cancel(queued->id);
  const Clip q = studio->clip(queued->id).value();
  EXPECT_EQ(q.status, Status::Cancelled);
  EXPECT_EQ(q.width, 1920u);
  EXPECT_EQ(q.height, 1080u);
  EXPECT_EQ(q.error, std::nullopt);
  EXPECT_EQ(events.of(queued->id).back()["status"], "CANCELLED");

  // The token wakes the blocked render. The clip then ends with width 0, no file, no record and no
  // working folder.
  studio->cancel(running->id);
  const Clip r = wait_for(running->id, Status::Cancelled);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.file, std::nullopt);
  EXPECT_FALSE(fs::exists(videos() / (running->id + ".avi")));
  EXPECT_FALSE(fs::exists(videos() / (running->id + ".json")));
  EXPECT_FALSE(native_folders_left());

  // The cancelled queued clip is skipped when its turn comes: the next render is the next clip's.
  auto third = studio->submit("three", std::nullopt, Resolution::P720);
  ASSERT_TRUE(third.ok());
  wait_for(third->id, Status::Done);
  // "two" was never rendered.
  EXPECT_EQ(fake_->prompts(), (std::vector<std::string>{"one", "three"}));

  // A finished clip and an unknown id: nothing changes and nothing is published.
  ASSERT_TRUE(eventually([&] {
    const auto seen = events.of(third->id);
    return !seen.empty() && seen.back()["status"] == "DONE";
  }));
  // Empties the accumulated payloads so the next take() shows only new events.
  events.take().clear();
  studio->cancel(third->id);
  studio->cancel("vid_nothing");
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(studio->clip(third->id)->status, Status::Done);
}

TEST_F(Studio, HowARunningClipEnds) {
  struct Case {
    const char* name;
    // Braced initializers fill reports, block, honour_token and fail in that order.
    Script script;
    bool cancel_while_rendering;
    Status status;
    std::optional<std::string> error;
  } cases[] = {
      {"a render error keeps its whole chain", {{}, false, true, Error("sd exited with 1").context("Video generation failed")},
       false, Status::Failed, "Video generation failed: sd exited with 1"},
      {"a stop deep in the chain is a cancel", {{}, false, true, runtime::stopped().context("The render ended")}, false,
       Status::Cancelled, std::nullopt},
      {"a token cancelled while a deaf render runs", {{}, true, false, std::nullopt}, true, Status::Cancelled,
       std::nullopt},
  };
  tarn_test::LogCapture log;
  auto studio = make();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->script(c.script);
    // Counted before the submit, so the wait below is for this case's render.
    const size_t before = fake_->started();
    auto clip = studio->submit("one", std::nullopt, Resolution::P720);
    ASSERT_TRUE(clip.ok());
    // The deaf render is cancelled and then released. It returns success with a file, but the clip
    // must still end cancelled with its output discarded.
    if (c.cancel_while_rendering) {
      ASSERT_TRUE(eventually([&] { return fake_->started() == before + 1; }));
      studio->cancel(clip->id);
      fake_->release();
    }
    const Clip end = wait_for(clip->id, c.status);
    EXPECT_EQ(end.error, c.error);
    // No part of a render result is kept on a clip that did not finish.
    EXPECT_EQ(end.frames, 0u);
    EXPECT_EQ(end.seed, 0u);
    EXPECT_FALSE(fs::exists(videos() / (clip->id + ".avi")));
    EXPECT_FALSE(fs::exists(videos() / (clip->id + ".json")));
    EXPECT_FALSE(native_folders_left());
  }
  EXPECT_NE(log.text().find("Clip vid_"), std::string::npos);
  EXPECT_NE(log.text().find(" failed: Video generation failed: sd exited with 1"), std::string::npos) << log.text();
  // Only the failure is logged; the cancels are not.
  const std::string text = log.text();
  size_t warnings = 0;
  for (size_t at = text.find("WARN"); at != std::string::npos; at = text.find("WARN", at + 1)) ++warnings;
  // Only the failed case may log a warning.
  EXPECT_EQ(warnings, 1u) << text;
}

TEST_F(Studio, ARecordThatCannotBeWrittenFailsTheClip) {
  fake_->script(blocking());
  tarn_test::LogCapture log;
  auto studio = make();
  auto clip = studio->submit("one", std::nullopt, Resolution::P720);
  ASSERT_TRUE(clip.ok());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));
  const fs::path record = videos() / (clip->id + ".json");
  // A non-empty directory occupies the record's path, so writing the record fails after the render
  // succeeded.
  fs::create_directories(record / "taken");
  fake_->release();
  const Clip end = wait_for(clip->id, Status::Failed);
  ASSERT_TRUE(end.error.has_value());
  // The error begins with the record's path, and the video written for the clip is removed as
  // well.
  EXPECT_EQ(end.error->rfind("Could not write " + record.string() + ": ", 0), 0u) << *end.error;
  EXPECT_FALSE(fs::exists(videos() / (clip->id + ".avi")));
  EXPECT_EQ(end.width, 0u);
  EXPECT_NE(log.text().find("Clip " + clip->id + " failed: Could not write "), std::string::npos) << log.text();
}

TEST_F(Studio, DeleteTakesOnlyFinishedClips) {
  // The first clip renders through; the second blocks; the third finds the queue empty and gets
  // the default.
  fake_->script({});
  fake_->script(blocking());
  tarn_test::LogCapture log;
  auto studio = make();
  auto done = studio->submit("one", std::nullopt, Resolution::P720);
  ASSERT_TRUE(done.ok());
  wait_for(done->id, Status::Done);
  auto gone = studio->submit("two", std::nullopt, Resolution::P720);
  ASSERT_TRUE(gone.ok());
  auto queued = studio->submit("three", std::nullopt, Resolution::P720);
  ASSERT_TRUE(queued.ok());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 2; }));

  // delete_clip refuses running, queued and unknown clips, and the refused running clip is still
  // listed.
  EXPECT_FALSE(studio->delete_clip(gone->id));     // running
  EXPECT_FALSE(studio->delete_clip(queued->id));   // queued
  EXPECT_FALSE(studio->delete_clip("vid_nothing"));
  EXPECT_TRUE(studio->clip(gone->id).has_value());

  VideoEvents events;
  // Removes both files and the clip, with one publication.
  EXPECT_TRUE(studio->delete_clip(done->id));
  EXPECT_FALSE(fs::exists(videos() / (done->id + ".avi")));
  EXPECT_FALSE(fs::exists(videos() / (done->id + ".json")));
  EXPECT_FALSE(studio->clip(done->id).has_value());
  EXPECT_EQ(events.take().size(), 1u);

  // A finished clip whose video was removed outside goes without a word.
  fake_->release();
  wait_for(gone->id, Status::Done);
  // The video is removed outside the studio; the delete still succeeds, removes the record and
  // logs nothing.
  fs::remove(videos() / (gone->id + ".avi"));
  EXPECT_TRUE(studio->delete_clip(gone->id));
  EXPECT_FALSE(fs::exists(videos() / (gone->id + ".json")));
  EXPECT_EQ(log.text().find("Could not delete clip"), std::string::npos) << log.text();
}

TEST_F(Studio, StopWithOneRunningAndTwoQueued) {
  fake_->script({});
  fake_->script(blocking());
  auto studio = make();
  auto earlier = studio->submit("earlier", std::nullopt, Resolution::P720);
  ASSERT_TRUE(earlier.ok());
  wait_for(earlier->id, Status::Done);
  auto running = studio->submit("one", std::nullopt, Resolution::P720);
  auto second = studio->submit("two", std::nullopt, Resolution::P720);
  auto third = studio->submit("three", std::nullopt, Resolution::P720);
  ASSERT_TRUE(running.ok() && second.ok() && third.ok());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 2; }));

  // When stop returns, the running clip is cancelled, the queued ones are left queued, and no
  // further render starts, since started() stays at 2.
  studio->stop();
  EXPECT_EQ(studio->clip(running->id)->status, Status::Cancelled);
  EXPECT_EQ(studio->clip(second->id)->status, Status::Queued);
  EXPECT_EQ(studio->clip(third->id)->status, Status::Queued);
  EXPECT_EQ(fake_->started(), 2u);
  auto late = studio->submit("late", std::nullopt, Resolution::P720);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "Tarn is closing.");

  // A studio built anew on the folder knows only the finished clip.
  auto again = VideoStudio::create(fake_, videos());
  const auto listed = again->clips();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, earlier->id);
  EXPECT_EQ(listed[0].status, Status::Done);
}

TEST_F(Studio, StopAbandonsARenderThatIgnoresItsToken) {
  fake_->script(blocking(false));
  StudioOptions o;
  // Bounds how long stop waits for the render to return.
  o.stop_wait = 50ms;
  auto studio = make(o);
  auto clip = studio->submit("deaf", std::nullopt, Resolution::P720);
  ASSERT_TRUE(clip.ok());
  ASSERT_TRUE(eventually([&] { return fake_->started() == 1; }));

  // Stop returns after its bound although the render still runs.
  studio->stop();
  // stop has returned while the deaf render is still blocked and the clip still shows running.
  EXPECT_EQ(fake_->returned, 0);
  EXPECT_EQ(studio->clip(clip->id)->status, Status::Running);

  // When the render ends at last, the worker finds the studio gone and leaves its folder alone.
  std::weak_ptr<VideoStudio> weak = studio;
  studio.reset();
  // Both references are dropped. The expired weak pointer shows the studio was destroyed while its
  // worker was still inside the render.
  studio_.reset();
  EXPECT_TRUE(weak.expired());
  // Subscribed before the release, so any event from the late render would be caught.
  VideoEvents events;
  fake_->release();
  ASSERT_TRUE(eventually([&] { return fake_->returned == 1; }));
  // Once the render ends, no working folder is left behind, no clip files are written, and nothing
  // is published.
  EXPECT_TRUE(eventually([&] { return !native_folders_left(); }));
  EXPECT_FALSE(fs::exists(videos() / (clip->id + ".avi")));
  EXPECT_FALSE(fs::exists(videos() / (clip->id + ".json")));
  EXPECT_TRUE(events.take().empty());
}

}  // namespace
}  // namespace tarn_core::video::studio
