/*
 * Tests the Trainer: picking a card, run-id and path rules, where the train folder comes from,
 * loading and saving run records, and how a run's task ends. Each TrainerTest builds a Trainer
 * over a fresh runtime and temp home. It drives the Trainer through spawn_run, stop_run, stop,
 * update_run, delete_run and set_folder, then checks both the run.json files and the "train"
 * events a ui_events receiver collects. TrainerOptions such as run_body, sleep, now_text and
 * follow_interval replace the trainer's work and timing, so each ending can be forced. BridgeTest
 * and RealBridgeTest drive run_bridge against a Python child, either kStandInBridge or the
 * built-in script over a fake trainer. They check exit codes, events, logs, the child's
 * environment and cancellation of a whole process tree.
 */
#include "tarn_core/train/trainer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "process_support.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/settings.h"
#include "tarn_core/train/bridge.h"
#include "tarn_core/train/log_tail.h"
#include "tarn_core/ui_events.h"
#include "train/look_home.h"
#include "train/sample_run.h"
#include "train/trainer_fixture.h"

namespace tarn_core::train {
namespace {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_test::eventually;

using tarn_test::run_named;
using namespace fixture;

// choose_card matches the vendor case-insensitively and picks the NVIDIA card with the most bytes,
// with ties going to the later one. An integrated NVIDIA card is accepted. When only another
// vendor's discrete card exists, it is still reported but named in the message, while an
// integrated card of another vendor counts as no card at all. Zero total bytes gives no gpu_gb.
TEST(TrainerRules, CardChoice) {
  struct Case {
    const char* why;
    std::vector<gpu::GpuDevice> devices;
    std::optional<std::string> unsupported, name;
    std::optional<double> gb;
  };
  const std::string none = "Training needs an NVIDIA graphics card, and none was found.";
  const Case cases[] = {
      {"no device", {}, none, std::nullopt, std::nullopt},
      {"the larger NVIDIA card",
       {device("A", "nvidia", 12 * kGiB), device("B", "nvidia", 8 * kGiB)}, std::nullopt, "A", 12.0},
      {"the later of equal cards", {device("A", "nvidia", 8 * kGiB), device("B", "nvidia", 8 * kGiB)},
       std::nullopt, "B", 8.0},
      {"vendor in capitals", {device("A", "amd", 16 * kGiB), device("B", "NVIDIA", 4 * kGiB)}, std::nullopt, "B", 4.0},
      {"integrated NVIDIA alone", {device("I", "Nvidia", 2 * kGiB, true)}, std::nullopt, "I", 2.0},
      {"integrated other vendor alone", {device("I", "intel", 2 * kGiB, true)}, none, std::nullopt, std::nullopt},
      {"a card of another vendor",
       {device("I", "intel", 32 * kGiB, true), device("R", "amd", 16 * kGiB)},
       "Training needs an NVIDIA graphics card; this computer has R.", "R", 16.0},
      {"zero bytes", {device("Z", "nvidia", 0)}, std::nullopt, "Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const CardChoice got = choose_card(c.devices);
    EXPECT_EQ(got.unsupported, c.unsupported);
    EXPECT_EQ(got.gpu_name, c.name);
    EXPECT_EQ(got.gpu_gb, c.gb);
  }
}

TEST(TrainerRules, RunIdsAndWholePaths) {
  struct IdCase {
    const char* id;
    bool ok;
  };
  // The cases accept only non-empty ids of letters, digits and hyphens. Dots, spaces, either slash
  // and non-ASCII bytes are refused, so ".." and "a/b" can never name a path outside the runs
  // folder.
  for (const auto& c : {IdCase{"20261028-091403-0a1f", true}, IdCase{"ABC-def-09", true}, IdCase{"", false},
                        IdCase{"a.b", false}, IdCase{"a b", false}, IdCase{"a/b", false}, IdCase{"a\\b", false},
                        IdCase{"..", false}, IdCase{"\xC3\xA9", false}}) {
    EXPECT_EQ(well_formed_run_id(c.id), c.ok) << c.id;
  }
  struct PathCase {
    const char* path;
    bool windows, native;
  };
  // is_absolute_windows is checked beside the host's own test. Drive paths with either slash, UNC
  // paths and device paths count as Windows-absolute; drive-relative C:x and root-only \x do not.
  // On this POSIX host only /home/x is natively absolute.
  const PathCase paths[] = {
      {R"(C:\x)", true, false},  {"C:/x", true, false},          {"C:x", false, false},
      {R"(\x)", false, false},   {"x", false, false},            {R"(\\server\share)", true, false},
      {R"(\\?\C:\x)", true, false}, {R"(\\.\pipe\x)", true, false}, {"/home/x", false, true},
      {"", false, false},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_absolute_windows(c.path), c.windows);
    EXPECT_EQ(fs::path(c.path).is_absolute(), c.native);
  }
  // same_folder ignores trailing and doubled separators but compares letter case exactly.
  EXPECT_TRUE(same_folder("/a/b/", "/a/b"));
  EXPECT_TRUE(same_folder("/a//b", "/a/b"));
  EXPECT_FALSE(same_folder("/a/B", "/a/b"));
}

TEST_F(TrainerTest, FolderComesFromTheTrimmedSetting) {
  auto t = make();
  EXPECT_EQ(t->folder(), home() / "train");
  // A setting of only blanks falls back to home/train. Any other value is trimmed at both ends
  // before use, and run_dir builds on the trimmed folder.
  ASSERT_TRUE(settings_->set("train.folder", "   ").ok());
  EXPECT_EQ(t->folder(), home() / "train");
  ASSERT_TRUE(settings_->set("train.folder", " \t/data/train\xE2\x80\x83 ").ok());
  EXPECT_EQ(t->folder(), fs::path("/data/train"));
  EXPECT_EQ(t->run_dir("r1"), fs::path("/data/train/runs/r1"));
}

// Sorts newest created first and skips an unparseable record and one with a repeated key, leaving
// their files in place. A run found Training becomes Stopped with kClosedWhileTraining, losing
// seconds_left and finished_at, and that converted record is written back.
TEST_F(TrainerTest, LoadRunsConvertsSortsAndReadsOnce) {
  auto t = make();
  write_run(run_named("old", "2026-10-02T08:00:00Z"), runs());
  write_run(run_named("new", "2026-10-10T08:00:00Z"), runs());
  train::Run working = run_named("mid", "2026-10-05T08:00:00Z", RunStatus::Training);
  working.seconds_left = 40;
  write_run(working, runs());
  tarn_test::write_file(runs() / "broken" / "run.json", "{not json");
  tarn_test::write_file(runs() / "dup" / "run.json", R"({"id": "a", "id": "b"})");

  t->load_runs();
  std::vector<std::string> ids;
  for (const auto& r : t->runs()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  auto mid = t->find_run("mid");
  ASSERT_TRUE(mid.has_value());
  EXPECT_EQ(mid->status, RunStatus::Stopped);
  EXPECT_EQ(mid->error, std::string(kClosedWhileTraining));
  EXPECT_FALSE(mid->seconds_left.has_value());
  EXPECT_FALSE(mid->finished_at.has_value());
  EXPECT_EQ(parse_run(tarn_test::read_file(runs() / "mid" / "run.json")), *mid);
  EXPECT_TRUE(fs::exists(runs() / "broken" / "run.json"));

  // The same folder, spelt with a trailing separator, is not read again.
  write_run(run_named("later", "2026-11-01T00:00:00Z"), runs());
  // The loaded folder is compared after normalising, so a trailing separator names the same folder
  // and the run written since is not picked up.
  ASSERT_TRUE(settings_->set("train.folder", (home() / "train").string() + "/").ok());
  t->load_runs();
  EXPECT_FALSE(t->find_run("later").has_value());
  // A path differing only in letter case is a new folder, so the list is replaced by its contents,
  // here nothing.
  ASSERT_TRUE(settings_->set("train.folder", (home() / "TRAIN").string()).ok());
  t->load_runs();
  EXPECT_TRUE(t->runs().empty()) << "letter case names another folder";
}

// Runs with equal creation times keep the order directory_iterator yields. That order is not
// defined by name, so the test reads it first and compares against it.
TEST_F(TrainerTest, EqualCreationTimesKeepTheFolderOrder) {
  auto t = make();
  for (const char* id : {"c", "a", "b"}) write_run(run_named(id, "2026-10-02T08:00:00Z"), runs());
  std::vector<std::string> listed;
  for (fs::directory_iterator it(runs()); it != fs::directory_iterator(); ++it) {
    listed.push_back(it->path().filename().string());
  }
  t->load_runs();
  std::vector<std::string> ids;
  for (const auto& r : t->runs()) ids.push_back(r.id);
  EXPECT_EQ(ids, listed);
}

// update_run publishes every change but writes run.json only when the record on disk is not fresh.
// The cases show a just-written file is skipped, while one three seconds old or dated in the
// future is rewritten.
TEST_F(TrainerTest, UpdatesThatKeepTheStatusSaveOnlyAnOldRecord) {
  auto t = make();
  write_run(run_named("r", "2026-10-02T08:00:00Z", RunStatus::Ready), runs());
  t->load_runs();
  const fs::path record = runs() / "r" / "run.json";
  struct Case {
    const char* why;
    const char* touch;  // a `touch -d` date, or none for a fresh record
    bool saved;
  };
  const Case cases[] = {
      {"fresh record", nullptr, false},
      {"three seconds old", "3 seconds ago", true},
      {"in the future", "1 hour", true},
  };
  // step grows each case, so the step found on disk shows whether this update reached the file.
  int step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::write_file(record, to_record_text(*t->find_run("r")));
    if (c.touch) {
      // touch -d moves the record's modification time; this needs a touch that accepts relative
      // dates such as "3 seconds ago".
      const std::string cmd = "touch -d '" + std::string(c.touch) + "' '" + record.string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    auto rx = ui_events::subscribe();
    ++step;
    t->update_run("r", [&](train::Run& r) { r.step = static_cast<uint32_t>(step); });
    // The event arrives in every case, saved or not, carrying the new step.
    EXPECT_EQ(parse_run(tarn_test::read_file(record))->step == static_cast<uint32_t>(step), c.saved);
    const auto events = train_events(rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["run"]["step"], step);
  }
  // A status change is always written.
  tarn_test::write_file(record, to_record_text(*t->find_run("r")));
  t->set_stage("r", looks::LookStage::Cache, RunStatus::Loading, 0);
  EXPECT_EQ(parse_run(tarn_test::read_file(record))->status, RunStatus::Loading);
  // Same status, new stage: the record just written by the call above is fresh, so the disk keeps
  // Cache while memory shows Train.
  t->set_stage("r", looks::LookStage::Train, RunStatus::Loading, 0);
  EXPECT_EQ(parse_run(tarn_test::read_file(record))->look->stage, looks::LookStage::Cache);
  EXPECT_EQ(t->find_run("r")->look->stage, looks::LookStage::Train);
  // An unknown id changes and publishes nothing.
  auto rx = ui_events::subscribe();
  // An unknown id never reaches the callback, so nothing is changed and no event is sent.
  t->update_run("nope", [](train::Run& r) { r.step = 99; });
  EXPECT_TRUE(train_events(rx).empty());
}

TEST_F(TrainerTest, AFailedSaveIsLoggedAndStillPublished) {
  auto t = make();
  // A regular file stands where the train folder should be, so creating the run's folder fails.
  // The save error is logged with the run id, and the run still reaches the event stream.
  tarn_test::write_file(home() / "blocker", "x");
  ASSERT_TRUE(settings_->set("train.folder", (home() / "blocker").string()).ok());
  tarn_test::LogCapture log;
  auto rx = ui_events::subscribe();
  ASSERT_TRUE(t->spawn_run(run_named("r", "t", RunStatus::Waiting)).ok());
  ASSERT_TRUE(eventually([&] { return !t->working_id(); }));
  ASSERT_TRUE(eventually([&] { return log.text().find("Could not keep training run r: Could not create") != std::string::npos; }))
      << log.text();
  bool published = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : train_events(rx)) published = published || e.contains("run");
    return published;
  }));
}

TEST_F(TrainerTest, RunTaskEndings) {
  struct Case {
    const char* why;
    bool stop_user, stop_shutdown;
    bool fails;
    RunStatus status;
    std::optional<std::string> error;
  };
  // A cancelled run is Stopped whatever its body returns: with no error for a user stop, and with
  // kClosedWhileTraining after stop(). An uncancelled failure is Failed with its chain joined
  // outermost first by ": ": context "The trainer stopped" over "out of memory" over "CUDA error"
  // reads "The trainer stopped: out of memory: CUDA error".
  const Case cases[] = {
      {"success", false, false, false, RunStatus::Ready, std::nullopt},
      {"failure with its chain", false, false, true, RunStatus::Failed,
       "The trainer stopped: out of memory: CUDA error"},
      {"user stop", true, false, true, RunStatus::Stopped, std::nullopt},
      {"shutdown", false, true, true, RunStatus::Stopped, std::string(kClosedWhileTraining)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::atomic<bool> entered{false};
    TrainerOptions o;
    // A fixed clock, so finished_at can be compared exactly in every ending.
    o.now_text = [] { return std::string("2026-10-28T10:00:00Z"); };
    o.run_body = [&](const std::shared_ptr<Trainer>&, const std::string&, const rt::CancellationToken& token) -> Result<void> {
      entered = true;
      if (c.stop_user || c.stop_shutdown) {
        while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
        // The token, not the error's kind, decides: this reads like an ordinary failure.
        return Error("CUDA error").context("The trainer stopped");
      }
      if (c.fails) return Error("CUDA error").context("out of memory").context("The trainer stopped");
      return ok();
    };
    auto t = make(std::move(o));
    auto rx = ui_events::subscribe();
    auto spawned = t->spawn_run(run_named("r", "t", RunStatus::Waiting));
    ASSERT_TRUE(spawned.ok());
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    if (c.stop_user) {
      // Stopping an id that is not the working one does nothing; r keeps working.
      t->stop_run("other");
      EXPECT_EQ(t->working_id(), "r");
      t->stop_run("r");
    }
    if (c.stop_shutdown) t->stop();
    ASSERT_TRUE(eventually([&] { return t->find_run("r")->status == c.status; }));
    const train::Run done = *t->find_run("r");
    EXPECT_EQ(done.error, c.error);
    EXPECT_EQ(done.finished_at, "2026-10-28T10:00:00Z");
    EXPECT_FALSE(t->working_id().has_value());
    // The final save can land after the status changes, so the test waits for the file to equal
    // the run in memory.
    ASSERT_TRUE(eventually([&] { return parse_run(tarn_test::read_file(runs() / "r" / "run.json")) == done; }));
    // Listed, then state, ..., the final run, then state.
    std::vector<ordered_json> events;
    ASSERT_TRUE(eventually([&] {
      for (auto& e : train_events(rx)) events.push_back(std::move(e));
      // Events arrive over time, so they are gathered until at least four have come and a bare
      // state event is last; the one before it carries the final status.
      return events.size() >= 4 && events.back() == ordered_json{{"kind", "state"}};
    }));
    EXPECT_EQ(events[0]["run"]["status"], "waiting");
    EXPECT_EQ(events[1], (ordered_json{{"kind", "state"}}));
    EXPECT_EQ(events[events.size() - 2]["run"]["status"], std::string(to_text(c.status)));
  }
}

// stop() sleeps through the sleep option between polls of the working run and gives up after the
// poll count, even when the body ignores its token. With nothing working, it returns without a
// single sleep.
TEST_F(TrainerTest, StopWaitsFiftyPollsForADeafBody) {
  std::atomic<bool> release{false}, entered{false};
  std::atomic<int> polls{0};
  TrainerOptions o;
  o.sleep = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 100ms);
    ++polls;
  };
  o.run_body = [&](const std::shared_ptr<Trainer>&, const std::string&, const rt::CancellationToken&) -> Result<void> {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return ok();
  };
  auto t = make(std::move(o));
  t->stop();
  EXPECT_EQ(polls, 0) << "no working run: back at once";
  // The options are given positionally, so this relies on TrainerOptions' field order: 50 polls
  // and 100ms are what stop() uses, as the count of sleep calls shows.
  auto again = make(TrainerOptions{std::chrono::seconds(2), 50, 100ms, [&](std::chrono::milliseconds) { ++polls; },
                                   [&](const std::shared_ptr<Trainer>&, const std::string&,
                                       const rt::CancellationToken&) -> Result<void> {
                                     entered = true;
                                     while (!release) std::this_thread::sleep_for(1ms);
                                     return ok();
                                   },
                                   {}});
  ASSERT_TRUE(again->spawn_run(run_named("r", "t", RunStatus::Waiting)).ok());
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  again->stop();
  EXPECT_EQ(polls, 50);
  // After stop gives up, the run is still working; it ends only when its body returns once
  // released.
  EXPECT_EQ(again->working_id(), "r");
  release = true;
  ASSERT_TRUE(eventually([&] { return !again->working_id(); }));
}

// Nothing would ever end a run listed without a task, so the trainer would stay busy.
TEST_F(TrainerTest, SpawnWithoutARuntimeRefusesAndLeavesNothingWorking) {
  auto t = make();
  // Clearing the current runtime after make is what makes spawn_run refuse, and the refused run
  // must be neither listed nor working.
  rt::set_current(nullptr);
  auto spawned = t->spawn_run(run_named("r", "t", RunStatus::Waiting));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().message(), "Training needs the app's async runtime.");
  EXPECT_EQ(t->working_id(), std::nullopt);
  EXPECT_EQ(t->busy_reason(), std::nullopt);
  EXPECT_TRUE(t->runs().empty());
}

// delete_run refuses malformed ids before any event. A well-formed id whose folder or listing is
// gone still counts as deleted: what exists is removed and one removed event is published.
TEST_F(TrainerTest, DeleteRun) {
  std::atomic<bool> release{false};
  TrainerOptions o;
  o.run_body = [&](const std::shared_ptr<Trainer>&, const std::string&, const rt::CancellationToken&) -> Result<void> {
    while (!release) std::this_thread::sleep_for(1ms);
    return ok();
  };
  auto t = make(std::move(o));
  write_run(run_named("listed", "2026-01-01T00:00:00Z"), runs());
  write_run(run_named("unlisted", "2026-01-01T00:00:00Z"), runs());
  t->load_runs();
  // unlisted's folder is recreated after loading with an unreadable record, so deletion must not
  // depend on parsing it.
  fs::remove_all(runs() / "unlisted");
  tarn_test::write_file(runs() / "unlisted" / "run.json", "late");
  tarn_test::write_file(home() / "videos" / "looks" / "listed.avi", "clip");
  // A folder named like the refused id x.y, inside the train folder, shows a refused delete
  // removes nothing.
  tarn_test::write_file(home() / "train" / "x.y" / "keep", "");

  struct Case {
    const char* id;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", "No such run."},       {"x.y", "No such run."}, {"a b", "No such run."},
      {"../x", "No such run."},   {"listed", std::nullopt}, {"unlisted", std::nullopt},
      {"never-was", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto rx = ui_events::subscribe();
    auto r = t->delete_run(c.id);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error().message()), c.error);
    const auto events = train_events(rx);
    if (c.error) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], (ordered_json{{"removed", c.id}}));
      EXPECT_FALSE(fs::exists(runs() / c.id));
    }
  }
  // Deleting listed also removed its clip under videos/looks and dropped it from the runs list.
  EXPECT_FALSE(fs::exists(home() / "videos" / "looks" / "listed.avi"));
  EXPECT_TRUE(fs::exists(home() / "train" / "x.y" / "keep"));
  EXPECT_FALSE(t->find_run("listed").has_value());

  ASSERT_TRUE(t->spawn_run(run_named("busy", "t", RunStatus::Waiting)).ok());
  // The working run cannot be deleted. release afterwards lets its body return so the test can
  // end.
  auto refused = t->delete_run("busy");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Stop the training first.");
  release = true;
}

TEST_F(TrainerTest, RunLogRefusesIdsThatLeaveTheRunsFolder) {
  auto t = make();
  tarn_test::write_file(runs() / "r1" / "train.log", "one\r\ntwo\r\n");
  tarn_test::write_file(runs() / "train.log", "outside");
  // CRLF becomes LF and the final line end is dropped. Malformed ids, and runs without a log, give
  // an empty string, so the train.log beside the run folders is never returned.
  EXPECT_EQ(t->run_log("r1"), "one\ntwo");
  for (const char* id : {"", ".", "..", "a.b", "r1/..", "x\\y"}) EXPECT_EQ(t->run_log(id), "") << id;
  EXPECT_EQ(t->run_log("missing"), "");
}

TEST_F(TrainerTest, SetFolder) {
  auto t = make();
  const fs::path target = home() / "elsewhere" / "train";
  auto rx = ui_events::subscribe();
  // Relative and empty paths are refused before anything is created, as the check that no relative
  // folder appeared shows.
  for (const char* relative : {"relative", "", "./x"}) {
    auto r = t->set_folder(relative);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Choose a whole folder path.");
  }
  EXPECT_FALSE(fs::exists(home() / "relative"));
  tarn_test::write_file(home() / "file", "");
  // A file inside the path makes creating the folder fail. No event is sent for any of these
  // refusals.
  auto blocked = t->set_folder(home() / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "Could not create " + (home() / "file" / "sub").string());
  EXPECT_TRUE(train_events(rx).empty());

  // Setup progress without an error counts as busy and blocks a folder change.
  t->set_setup_progress(setup::SetupProgress{"Getting the installer (uv)", 0, setup::TOTAL_BYTES, std::nullopt});
  auto busy = t->set_folder(target);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "Wait for the training or the setup to finish first.");
  // A failed setup no longer holds the folder.
  t->set_setup_progress(setup::SetupProgress{"x", 0, setup::TOTAL_BYTES, std::string("It failed.")});
  EXPECT_FALSE(t->busy_reason().has_value());

  write_run(run_named("there", "2026-01-01T00:00:00Z"), target / "runs");
  // On success the setting keeps the path as given, and a state event then a runs event are
  // published. Runs already in the new folder appear at the next load_runs.
  ASSERT_TRUE(t->set_folder(target).ok());
  EXPECT_EQ(settings_->get("train.folder"), target.string());
  EXPECT_EQ(train_events(rx), (std::vector<ordered_json>{{{"kind", "state"}}, {{"kind", "runs"}}}));
  t->load_runs();
  ASSERT_EQ(t->runs().size(), 1u);
  EXPECT_EQ(t->runs()[0].id, "there");
}

TEST_F(TrainerTest, StateAsJson) {
  set_devices({device("NVIDIA GeForce RTX 4070", "nvidia", 12 * kGiB)});
  auto t = make();
  tarn_test::write_file(home() / "add-ons" / "looks" / "a.json",
                        looks::to_record_text({"a", "A", "wan2.1-t2v-1.3b", 1.0, std::nullopt, "2026-01-01T00:00:00Z"}));
  tarn_test::write_file(home() / "add-ons" / "looks" / "a.safetensors", "w");
  // The state keeps a fixed key order and nests the looks state. One look is found from its record
  // and weights pair in add-ons/looks.
  const ordered_json state = to_json(t->state());
  EXPECT_TRUE(state["unsupported"].is_null());
  EXPECT_EQ(state["folder"], (home() / "train").string());
  EXPECT_TRUE(state["freeBytes"].is_number_unsigned());
  EXPECT_EQ(state["gpuName"], "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(state["gpuGb"], 12.0);
  EXPECT_TRUE(state["working"].is_null());
  ordered_json looks = state["looks"];
  EXPECT_EQ(looks["looks"].size(), 1u);
  looks.erase("looks");
  // baseBytes 123 is the catalogue's 100 + 20 + 3, optional file included; needsBytes equals 12 *
  // kGiB, the card's size here.
  EXPECT_EQ(looks, ordered_json::parse(R"({"installed": false, "installing": null, "setupBytes": 6216149731,
    "baseId": "wan2.1-t2v-1.3b", "baseName": "Wan Base", "baseInstalled": false, "baseBytes": 123,
    "minVramGb": 8, "fits": true, "needsBytes": 12884901888, "stepSeconds": 5, "looksFolder": ")" +
                                       (home() / "add-ons" / "looks").string() + "\"}"));
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unsupported", "folder", "freeBytes", "gpuName", "gpuGb", "working", "looks"}));

  struct Fits {
    double gb;
    bool fits;
  };
  // The cases show fits holds at 7.5 GB and fails at 7.4 GB against minVramGb 8; with no card
  // size, fits is null.
  for (const auto& f : {Fits{7.5, true}, Fits{7.4, false}}) {
    EXPECT_EQ(t->looks_state(home() / "train", f.gb).fits, f.fits) << f.gb;
  }
  EXPECT_FALSE(t->looks_state(home() / "train", std::nullopt).fits.has_value());
}

// A stand-in bridge: each verb shows one thing run_bridge must do with a child.
constexpr const char* kStandInBridge = R"PY(import json, os, signal, subprocess, sys, time
events, verb, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
def event(**e):
    with open(events, "a", newline="") as f:
        f.write(json.dumps(e) + "\r\n")
if verb == "echo":
    keys = ["HOME", "TQDM_DISABLE", "PYTHONPATH", "VIRTUAL_ENV", "COLUMNS"]
    json.dump({"argv": sys.argv, "cwd": os.getcwd(), "env": {k: os.environ.get(k) for k in keys}},
              open("seen.json", "w"))
    print("to stdout", flush=True)
    print("to stderr", file=sys.stderr, flush=True)
    event(kind="fetch", done=2, total=5)
    event(kind="note", text="noted")
    event(kind="step", step=4, loss=0.5, at=10.0)
    with open(events, "a") as f:
        f.write('{"kind": "step", "step": 99}')
    sys.exit(int(rest[0]))
if verb == "signal":
    os.kill(os.getpid(), signal.SIGTERM)
if verb == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    deaf = "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\ntime.sleep(600)"
    kids = [subprocess.Popen([sys.executable, "-c", deaf]) for _ in range(2)]
    with open("pids", "w") as f:
        f.write("".join(f"p {p}\n" for p in [os.getpid()] + [k.pid for k in kids]))
    time.sleep(600)
if verb == "flood":
    with open(events, "a") as f:
        for i in range(1, 200001):
            f.write(json.dumps({"kind": "fetch", "done": i, "total": 200000}) + "\n")
)PY";

// Writes a bridge script into home/train, then spawns run id_ whose body calls run_bridge and
// keeps its result. Outcome holds that result and the run as find_run shows it once nothing is
// working.
class BridgeTest : public TrainerTest {
 protected:
  struct Outcome {
    std::optional<Result<int>> result;
    train::Run run;
  };
  // Runs one bridge command as the body of run "r" and waits for the run to end.
  Outcome run_words(std::vector<std::string> words, TrainerOptions o = {}, bool make_run_dir = true,
                    std::function<void(Trainer&)> meanwhile = {}, fs::path python = "/usr/bin/python3") {
    // The built-in script for RealBridgeTest, otherwise kStandInBridge, written to the same
    // tarn_train.py name.
    if (real_script_) {
      EXPECT_TRUE(setup::write_bridge_script(home() / "train").ok());
    } else {
      tarn_test::write_file(home() / "train" / "tarn_train.py", kStandInBridge);
    }
    // Shared because the body is copied into the options and runs on the trainer's task. It stays
    // empty if the body never reached run_bridge.
    auto result = std::make_shared<std::optional<Result<int>>>();
    o.run_body = [=, this](const std::shared_ptr<Trainer>& t, const std::string& id,
                           const rt::CancellationToken& token) -> Result<void> {
      // Without the run folder, run_bridge cannot open train.log, which FailuresBeforeTheChildRuns
      // relies on.
      if (make_run_dir) fs::create_directories(t->run_dir(id));
      *result = t->run_bridge(id, python, home() / "train", t->run_dir(id), words, token);
      // A bridge error becomes the body's error, so the run ends through the trainer's usual
      // Failed or Stopped paths.
      if (!result->value().ok()) return result->value().error();
      return ok();
    };
    auto t = make(std::move(o));
    rx_ = std::make_unique<ui_events::Receiver>(ui_events::subscribe());
    EXPECT_TRUE(t->spawn_run(run_named(id_, "t", RunStatus::Waiting)).ok());
    // meanwhile runs while the child is still going, so a test can read its pids and cancel
    // mid-run.
    if (meanwhile) meanwhile(*t);
    // Sixty seconds allows for Python start-up and the 200000-line flood cases.
    EXPECT_TRUE(eventually([&] { return !t->working_id(); }, std::chrono::seconds(60)));
    return {*result, t->find_run(id_).value_or(train::Run{})};
  }
  fs::path run_folder() const { return runs() / id_; }
  // A cancelled command: stopped, and nothing of its tree (`pids`) left.
  static void expect_stopped(const Outcome& got, const std::vector<pid_t>& pids) {
    // Three pids: the bridge and its two children. The run must say stopped, and all three must be
    // gone within ten seconds.
    ASSERT_EQ(pids.size(), 3u);
    ASSERT_TRUE(got.result && !got.result->ok());
    EXPECT_EQ(got.result->error().message(), "The training was stopped.");
    EXPECT_EQ(got.run.status, RunStatus::Stopped);
    EXPECT_TRUE(tarn_test::alive_after(pids, 10s).empty());
  }
  std::unique_ptr<ui_events::Receiver> rx_;
  bool real_script_ = false;
  std::string id_ = "r";  // a new id a case: the last save of a run may still be under way
};

// The built-in bridge script under the stand-in trainer, its misbehaviour set through FAKE_MUSUBI.
class RealBridgeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Set after the base SetUp and before any run_words, so every case writes the built-in script.
    real_script_ = true;
  }
  void TearDown() override {
    ::unsetenv("FAKE_MUSUBI");
    BridgeTest::TearDown();
  }
  Outcome train(const std::string& fake, TrainerOptions o = {}, std::function<void(Trainer&)> meanwhile = {}) {
    material(true);
    return script(fake, trainer_words(), std::move(o), std::move(meanwhile));
  }
  Outcome script(const std::string& fake, const std::vector<std::string>& words, TrainerOptions o = {},
                 std::function<void(Trainer&)> meanwhile = {}) {
    ::setenv("FAKE_MUSUBI", fake.c_str(), 1);
    // The bridge gets the trainer verb and the fake musubi folder ahead of the script's own words.
    std::vector<std::string> all = {"trainer", musubi().string()};
    all.insert(all.end(), words.begin(), words.end());
    return run_words(all, std::move(o), true, std::move(meanwhile));
  }
  // Two captioned pieces in a dataset of their own, the base files, and the caches when `cached`.
  void material(bool cached) {
    // Removes earlier material, so caches from a previous case never count.
    fs::remove_all(material_dir());
    for (const char* stem : {"a_0", "b_0"}) {
      tarn_test::write_file(material_dir() / "videos" / (std::string(stem) + ".mp4"), "piece");
      tarn_test::write_file(material_dir() / "videos" / (std::string(stem) + ".txt"), "a calm sea");
      if (!cached) continue;
      for (const char* kind : {"_wan.safetensors", "_wan_te.safetensors"}) {
        tarn_test::write_file(material_dir() / "cache" / (std::string(stem) + kind), "cached");
      }
    }
    // The dataset points at the videos and cache folders just written, with one 480x272 resolution
    // and 33 target frames.
    tarn_test::write_file(dataset(), "[general]\ncaption_extension = \".txt\"\nbatch_size = 1\n\n[[datasets]]\n"
                                     "resolution = [480, 272]\nvideo_directory = '" + (material_dir() / "videos").string() +
                                     "'\ncache_directory = '" + (material_dir() / "cache").string() +
                                     "'\ntarget_frames = [33]\n");
    // The DiT's patch embedding takes patch_'s shape, which a case sets to make loading fail.
    tarn_test::look_home::write_converted_dit(material_dir() / "dit.safetensors", patch_);
    for (const char* f : {"vae.safetensors", "t5.safetensors"}) {
      tarn_test::write_file(material_dir() / f, "base");
    }
  }
  // The converted DiT's patch embedding.
  std::vector<uint64_t> patch_ = {2, 3, 1, 2, 2};
  // The last two words are --max_train_epochs and its value 2, which the cache test's short_words
  // drops one of.
  std::vector<std::string> trainer_words() const {
    return {"wan_train_network.py", "--task", "t2v-1.3B", "--sdpa", "--mixed_precision", "bf16", "--fp8_base",
            "--optimizer_type", "adamw8bit", "--learning_rate", "2e-4", "--gradient_checkpointing",
            "--max_data_loader_n_workers", "1", "--network_module", "networks.lora_wan", "--network_dim", "32",
            "--timestep_sampling", "shift", "--discrete_flow_shift", "3.0", "--seed", "42", "--output_name", "look",
            "--save_precision", "fp16", "--dit", (material_dir() / "dit.safetensors").string(), "--dataset_config",
            dataset().string(), "--output_dir", out().string(), "--max_train_epochs", "2"};
  }
  static fs::path musubi() { return fs::path(TARN_SOURCE_DIR) / "tests" / "fakes" / "musubi-tuner"; }
  fs::path out() const { return home() / "out"; }
  fs::path material_dir() const { return home() / "material"; }
  fs::path dataset() const { return material_dir() / "dataset.toml"; }
};

TEST_F(RealBridgeTest, TrainerOutcomesAndTheirExplanations) {
  const std::string oom = "The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or "
                          "close what else uses the card.";
  struct Case {
    std::string fake;
    int code;
    uint32_t steps;
    size_t losses;
    bool look;
    std::optional<std::string> explained;
    std::vector<uint64_t> patch = {2, 3, 1, 2, 2};
  };
  const Case cases[] = {
      {"", 0, 4, 4, true, std::nullopt},
      // Loaded as strictly as the real trainer loads it: a patch embedding in ggml's four dimensions fails.
      {"", 1, 0, 0, false,
       "RuntimeError: Error(s) in loading state_dict for WanModel:\n"
       "size mismatch for patch_embedding.weight: copying a param with shape torch.Size([2, 3, 2, 2]) from "
       "checkpoint, the shape in current model is torch.Size([2, 3, 1, 2, 2]).",
       {2, 3, 2, 2}},
      {"steps=7", 0, 7, 7, true, std::nullopt},
      {"nan-loss", 0, 4, 0, true, std::nullopt},
      {"no-output", 0, 4, 4, false, std::nullopt},
      // Each redraw is one line of the log; the last twelve explain, so the first line is gone.
      {"exit=5,steps=6", 5, 6, 6, false,
       "steps:  16%|####      | 1/6 [00:01<00:02, 2.80it/s]\n"
       "steps:  16%|####      | 1/6 [00:01<00:02, 2.80it/s, avr_loss=0.1000]\n"
       "steps:  33%|####      | 2/6 [00:01<00:02, 2.80it/s, avr_loss=0.1000]\n"
       "steps:  33%|####      | 2/6 [00:01<00:02, 2.80it/s, avr_loss=0.0500]\n"
       "steps:  50%|####      | 3/6 [00:01<00:02, 2.80it/s, avr_loss=0.0500]\n"
       "steps:  50%|####      | 3/6 [00:01<00:02, 2.80it/s, avr_loss=0.0333]\n"
       "steps:  66%|####      | 4/6 [00:01<00:02, 2.80it/s, avr_loss=0.0333]\n"
       "steps:  66%|####      | 4/6 [00:01<00:02, 2.80it/s, avr_loss=0.0250]\n"
       "steps:  83%|####      | 5/6 [00:01<00:02, 2.80it/s, avr_loss=0.0250]\n"
       "steps:  83%|####      | 5/6 [00:01<00:02, 2.80it/s, avr_loss=0.0200]\n"
       "steps: 100%|####      | 6/6 [00:01<00:02, 2.80it/s, avr_loss=0.0200]\n"
       "steps: 100%|####      | 6/6 [00:01<00:02, 2.80it/s, avr_loss=0.0167]"},
      {"oom", 1, 0, 0, false, oom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("FAKE_MUSUBI=" + c.fake);
    id_ = "r" + std::to_string(&c - cases);
    // Output is cleared so look.safetensors shows only this case's result.
    fs::remove_all(out());
    patch_ = c.patch;
    const Outcome got = train(c.fake);
    ASSERT_TRUE(got.result && got.result->ok()) << (got.result ? got.result->error().full() : "no result");
    EXPECT_EQ(got.result->value(), c.code);
    EXPECT_EQ(got.run.step, c.steps);
    EXPECT_EQ(got.run.total_steps, c.steps);
    ASSERT_EQ(got.run.losses.size(), c.losses);
    // Each step keeps its own loss, though the trainer first redraws a new step with the one before's.
    for (size_t i = 0; i < got.run.losses.size(); ++i) {
      const double step = static_cast<double>(i + 1);
      // Losses are 0.1/step rounded to four decimals as the trainer prints them: step 3 keeps
      // 0.0333, not 0.1/3.
      EXPECT_EQ(got.run.losses[i], std::make_pair(step, std::stod(fmt::format("{:.4f}", 0.1 / step))));
    }
    EXPECT_EQ(fs::exists(out() / "look.safetensors"), c.look);
    if (c.explained) {
      // The out-of-memory tail is explained with fixed advice; the other failures are explained by
      // their last log lines.
      EXPECT_EQ(explain_failure(log_tail(run_log_path(run_folder()))), *c.explained);
    }
    const std::string events = tarn_test::read_file(run_folder() / "events.jsonl");
    // Every case, failing or not, leaves an exit event carrying its code in events.jsonl.
    EXPECT_NE(events.find("\"code\": " + std::to_string(c.code) + ", \"kind\": \"exit\""), std::string::npos);
  }
}

// Steps run in order over shared material. The trainer fails until both caches exist, and a cache
// script can be told to fail. A trainer missing its final word exits 2, and with both caches it
// writes the look and a first-pass checkpoint.
TEST_F(RealBridgeTest, TheCacheScriptsFillWhatTheTrainerNeeds) {
  material(false);
  const std::vector<std::string> latents = {"wan_cache_latents.py", "--dataset_config", dataset().string(), "--vae",
                                            (material_dir() / "vae.safetensors").string()};
  const std::vector<std::string> texts = {"wan_cache_text_encoder_outputs.py", "--dataset_config", dataset().string(),
                                          "--fp8_t5", "--batch_size", "8", "--t5",
                                          (material_dir() / "t5.safetensors").string()};
  std::vector<std::string> short_words = trainer_words();
  // Drops the epoch count's value, leaving --max_train_epochs without one.
  short_words.pop_back();
  struct Case {
    const char* why;
    std::string fake;
    std::vector<std::string> words;
    int code;
  };
  const Case cases[] = {
      {"the trainer before any cache", "", trainer_words(), 1},
      {"a cache script told to fail", "cache-exit=4", latents, 4},
      {"the latents", "", latents, 0},
      {"the trainer with half its caches", "", trainer_words(), 1},
      {"the captions", "", texts, 0},
      {"the trainer missing a word", "", short_words, 2},
      {"the trainer with both caches", "", trainer_words(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    id_ = "c" + std::to_string(&c - cases);
    const Outcome got = script(c.fake, c.words);
    ASSERT_TRUE(got.result && got.result->ok()) << (got.result ? got.result->error().full() : "no result");
    EXPECT_EQ(got.result->value(), c.code);
  }
  for (const char* stem : {"a_0", "b_0"}) {
    // The text cache holds the caption, so each stem's file shows its own caption was read.
    EXPECT_EQ(tarn_test::read_file(material_dir() / "cache" / (std::string(stem) + "_wan_te.safetensors")), "a calm sea");
  }
  EXPECT_TRUE(fs::exists(out() / "look.safetensors"));
  EXPECT_TRUE(fs::exists(out() / "look-000001.safetensors")) << "a checkpoint for the first of two passes";
}

TEST_F(RealBridgeTest, AFloodingTrainerIsOneChangePerFollow) {
  TrainerOptions o;
  // With only the final follow, all 200000 lines must fold into one published training change.
  o.follow_interval = std::chrono::hours(1);  // only the follow after the child's end
  const Outcome got = train("flood=200000", std::move(o));
  ASSERT_TRUE(got.result && got.result->ok()) << (got.result ? got.result->error().full() : "no result");
  EXPECT_EQ(got.result->value(), 0);
  EXPECT_EQ(got.run.step, 4u);
  int training = 0;
  for (const auto& e : train_events(*rx_)) training += e.contains("run") && e["run"]["status"] == "training";
  EXPECT_EQ(training, 1) << "one follow, one change";
  EXPECT_GT(fs::file_size(run_log_path(run_folder())), 200000u * 20) << "every flooded line reached the log";
}

TEST_F(RealBridgeTest, CancelWithDeafGrandchildrenLeavesNothing) {
  const fs::path pidfile = home() / "pids";
  std::vector<pid_t> pids;
  // The fake ignores SIGTERM and starts two grandchildren; stop_run must still leave none of the
  // three processes.
  const Outcome got = train("hang,ignore-term,grandchildren=2,pidfile=" + pidfile.string(), {}, [&](Trainer& t) {
    pids = tarn_test::tree_pids(pidfile, 3);
    t.stop_run("r");
  });
  expect_stopped(got, pids);
}

TEST_F(BridgeTest, ExitCodesLogEventsAndTheChildsSetting) {
  struct Case {
    std::vector<std::string> words;
    int code;
  };
  // A child killed by a signal reports 128 plus the signal number; 143 for SIGTERM on Linux.
  for (const auto& c : {Case{{"echo", "0"}, 0}, Case{{"echo", "3"}, 3}, Case{{"echo", "130"}, 130},
                        Case{{"signal"}, 128 + SIGTERM}}) {
    SCOPED_TRACE(c.words[0] + " " + std::to_string(c.code));
    id_ = "r" + std::to_string(c.code);
    // Lines of an earlier command of the run are not applied again.
    tarn_test::write_file(run_folder() / "events.jsonl", R"({"kind": "fetch", "done": 7, "total": 70})" "\n");
    const Outcome got = run_words(c.words);
    ASSERT_TRUE(got.result && got.result->ok()) << (got.result ? got.result->error().full() : "no result");
    EXPECT_EQ(got.result->value(), c.code);
    if (c.words[0] != "echo") continue;
    EXPECT_EQ(got.run.fetch_done, 2u);
    EXPECT_EQ(got.run.fetch_total, 5u);
    // The unterminated step 99 line is left unapplied, so step stays 4.
    EXPECT_EQ(got.run.step, 4u) << "the last line had no line end";
    EXPECT_EQ(got.run.losses, (std::vector<std::pair<double, double>>{{4, 0.5}}));
    // stdout and stderr both go to train.log, in the order written.
    EXPECT_EQ(tarn_test::read_file(run_folder() / "train.log"), "to stdout\nto stderr\n");
    const auto seen = ordered_json::parse(tarn_test::read_file(run_folder() / "seen.json"));
    const fs::path train = home() / "train";
    // The child is started with the script, then the events file, then the words.
    EXPECT_EQ(seen["argv"], ordered_json::array({(train / "tarn_train.py").string(),
                                                  (run_folder() / "events.jsonl").string(), "echo", c.words[1]}));
    EXPECT_EQ(seen["cwd"], fs::canonical(run_folder()).string());
    // HOME moves into train/profile, PYTHONPATH and VIRTUAL_ENV are removed, and TQDM_DISABLE and
    // COLUMNS are set.
    EXPECT_EQ(seen["env"], ordered_json::parse(R"({"HOME": ")" + (train / "profile").string() +
                                               R"(", "TQDM_DISABLE": "1", "PYTHONPATH": null, "VIRTUAL_ENV": null,
                                               "COLUMNS": "160"})"));
  }
}

// Two failures before the child runs: no run folder means train.log cannot be written. A missing
// Python gives "Python did not start" with the system's error kept as its cause.
TEST_F(BridgeTest, FailuresBeforeTheChildRuns) {
  const Outcome no_dir = run_words({"echo", "0"}, {}, false);
  ASSERT_TRUE(no_dir.result && !no_dir.result->ok());
  EXPECT_EQ(no_dir.result->error().message(), "Could not write " + (run_folder() / "train.log").string());
  const Outcome no_python = run_words({"echo", "0"}, {}, true, {}, home() / "no-python");
  ASSERT_TRUE(no_python.result && !no_python.result->ok());
  EXPECT_EQ(no_python.result->error().message(), "Python did not start");
  EXPECT_GT(no_python.result->error().chain().size(), 1u) << "the system's error is its cause";
}

TEST_F(BridgeTest, CancelKillsADeafTreeAndSaysStopped) {
  std::vector<pid_t> pids;
  const Outcome got = run_words({"deaf"}, {}, true, [&](Trainer& t) {
    // Waits for the three pids the deaf verb writes, then stops; SIGTERM alone cannot end these
    // processes.
    pids = tarn_test::tree_pids(run_folder() / "pids", 3);
    t.stop_run("r");
  });
  expect_stopped(got, pids);
}

TEST_F(BridgeTest, AFloodIsOneChangePerFollow) {
  TrainerOptions o;
  // With only the final follow, 200000 fetch lines must yield one published waiting change.
  o.follow_interval = std::chrono::hours(1);  // only the follow after the child's end
  const Outcome got = run_words({"flood"}, std::move(o));
  ASSERT_TRUE(got.result && got.result->ok());
  EXPECT_EQ(got.run.fetch_done, 200000u);
  int progress = 0;
  for (const auto& e : train_events(*rx_)) {
    if (e.contains("run") && e["run"]["status"] == "waiting" && e["run"]["fetchDone"].get<uint64_t>() > 0) ++progress;
  }
  EXPECT_EQ(progress, 1) << "one follow, one change";
}

}  // namespace
}  // namespace tarn_core::train
