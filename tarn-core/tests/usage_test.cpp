/*
 * Tests the usage service against a temporary home: how usage.json is loaded, repaired and written
 * at start, and how recorded counts are held and capped. They also cover the sharing setting and
 * reset, and the listener that counts clip and run statuses from the process-wide UI event bus.
 * Further groups check when a report is due, what it holds, and how sending reacts to each answer
 * from a local collector process. Time comes from a hand-moved clock and the endpoint from an
 * environment hook.
 */
#include "tarn_core/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/build_info.h"
#include "tarn_core/settings.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"
#include "tarn_core/ui_events.h"
#include "usage/collector.h"

namespace tarn_core::usage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings::Setting;
using tarn_test::eventually;
using tarn_test::read_file;
using tarn_test::write_file;

// A valid install id seeded into records that must keep it.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Dereferences without a check, so only times known to parse may be passed.
Timestamp at(std::string_view text) { return *time_text::parse_rfc3339(text); }

// A clock the test moves by hand.
struct FakeClock {
  // The service may read the clock from its report task while the test moves it, so both sides
  // lock.
  std::mutex m;
  Timestamp now = at("2026-12-14T16:05:33Z");
  Timestamp get() {
    std::lock_guard lk(m);
    return now;
  }
  void set(Timestamp t) {
    std::lock_guard lk(m);
    now = t;
  }
};

// A home folder with its settings, and the usage service's options pointed at it.
struct Home {
  tarn_test::TempDir dir;
  Paths paths = Paths::at(dir.path());
  // Loaded from the temporary home and shared with the service, so a set() here is seen by the
  // service.
  std::shared_ptr<settings::Settings> settings = *settings::Settings::load(paths.settings_file());
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Returned for TARN_RS_USAGE_URL; nullopt reads as the variable being unset.
  std::optional<std::string> usage_url;

  fs::path file() const { return paths.data_dir() / "usage.json"; }
  void seed(const std::string& text) const { write_file(file(), text); }
  void set(Setting s, const std::string& v) const { ASSERT_TRUE(settings->set(settings::key(s), v).ok()); }

  Usage::Options options() const {
    Usage::Options o;
    // The hook answers only for TARN_RS_USAGE_URL and reports every other name as unset, so the
    // host environment plays no part. The URL is captured by value, so changing usage_url later
    // needs a new options().
    o.env = [url = usage_url](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TARN_RS_USAGE_URL") return url;
      return std::nullopt;
    };
    // Captures the shared clock, so moving home.clock moves the service's time too.
    o.clock = [c = clock] { return c->get(); };
    return o;
  }
  std::shared_ptr<Usage> make(Usage::Options o) const { return Usage::create(paths, settings, std::move(o)); }
  std::shared_ptr<Usage> make() const { return make(options()); }
  // An unreadable file yields an install of <unreadable>, which fails any comparison with a real
  // record instead of throwing.
  Stored on_disk() const { return parse_stored(read_file(file())).value_or(Stored{"<unreadable>", {}, {}}); }
};

// lastSent and counts are raw JSON text, so null or a quoted time can be passed.
std::string seeded(const std::string& counts, const std::string& last_sent = "null") {
  return R"({"install":")" + kId + R"(","counts":)" + counts + R"(,"lastSent":)" + last_sent + "}";
}

// With no file, start makes a 36-character id, writes the empty record in stored_text's form at
// once, and logs nothing.
TEST(Usage, FirstStartWritesAFreshRecord) {
  tarn_test::LogCapture log;
  Home home;
  auto usage = home.make();
  const Stored s = usage->stored();
  EXPECT_EQ(s.install.size(), 36u);
  EXPECT_EQ(read_file(home.file()), "{\n  \"install\": \"" + s.install + "\",\n  \"counts\": {},\n  \"lastSent\": null\n}");
  EXPECT_EQ(log.text(), "");
}

// Start keeps any id is_uuid_text accepts exactly as written. It replaces any other id with a
// fresh one but keeps the counts, and it cleans the counts. A file the strict reader refuses is
// replaced as a whole, so its counts and lastSent are dropped.
TEST(Usage, LoadTable) {
  struct Case {
    std::string name;
    std::string text;
    // The install id kept; empty when a new one must be made.
    std::string kept_id;
    Counts counts;
    std::optional<std::string> last_sent;
  };
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + seeded(R"({"video.clip":{"uses":2,"failed":1}})"), kId,
       {{"video.clip", {2, 1}}}, std::nullopt},
      {"upper case kept", R"({"install":")" + upper + R"("})", upper, {}, std::nullopt},
      {"braces kept", R"({"install":"{)" + kId + R"(}"})", "{" + kId + "}", {}, std::nullopt},
      {"32 digits kept", R"({"install":"0f8fad5bd9cb469fa16570867728950e"})", "0f8fad5bd9cb469fa16570867728950e",
       {}, std::nullopt},
      {"URN kept", R"({"install":"urn:uuid:)" + kId + R"("})", "urn:uuid:" + kId, {}, std::nullopt},
      {"abc replaced", R"({"install":"abc"})", "", {}, std::nullopt},
      {"empty id replaced", R"({"install":""})", "", {}, std::nullopt},
      {"no id at all", R"({"counts":{"train.run":{"uses":1,"failed":0}}})", "", {{"train.run", {1, 0}}},
       std::nullopt},
      {"counts cleaned",
       seeded(R"({"pdf.save":{"uses":5,"failed":0},"video.clip":{"uses":250000,"failed":3},)"
              R"("train.run":{"uses":4,"failed":9},"models.download":{"uses":0,"failed":0}})"),
       kId, {{"train.run", {4, 4}}, {"video.clip", {100000, 3}}}, std::nullopt},
      {"lastSent to UTC", seeded("{}", R"("2026-12-14T17:05:33.5+01:00")"), kId, {}, "2026-12-14T16:05:33.500Z"},
      {"lastSent whole seconds", seeded("{}", R"("2026-12-14T16:05:33Z")"), kId, {}, "2026-12-14T16:05:33Z"},
      // Every broken file below names a valid id: a fresh record must not keep it.
      {"not an object", "[" + seeded("{}") + "]", "", {}, std::nullopt},
      {"negative count", seeded(R"({"video.clip":{"uses":-1,"failed":0}})"), "", {}, std::nullopt},
      {"count without failed", seeded(R"({"video.clip":{"uses":1}})"), "", {}, std::nullopt},
      {"lastSent yesterday", seeded("{}", R"("yesterday")"), "", {}, std::nullopt},
      {"uses twice", seeded(R"({"video.clip":{"uses":1,"uses":2,"failed":0}})"), "", {}, std::nullopt},
      {"install twice", R"({"install":")" + kId + R"(","install":")" + kId + R"("})", "", {}, std::nullopt},
      {"trailing text", seeded("{}") + " }", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    Home home;
    home.seed(c.text);
    auto usage = home.make();
    const Stored s = usage->stored();
    // A fresh id must be a new canonical one: lower case, with no braces and no URN prefix.
    if (c.kept_id.empty()) {
      EXPECT_TRUE(is_uuid_text(s.install));
      EXPECT_NE(s.install, kId);
      EXPECT_EQ(s.install.find_first_of("ABCDEF{}:"), std::string::npos);
    } else {
      EXPECT_EQ(s.install, c.kept_id);
    }
    EXPECT_EQ(s.counts, c.counts);
    // Times are compared through format_rfc3339, which shows .500 for a half second and no
    // fraction for whole seconds.
    EXPECT_EQ(s.last_sent ? std::optional(time_text::format_rfc3339(*s.last_sent)) : std::nullopt, c.last_sent);
    // Written back at once, cleaned, without a mark; nothing is logged about a broken file.
    EXPECT_EQ(read_file(home.file()), stored_text(s));
    EXPECT_EQ(log.text(), "");
  }
}

// A file already in stored_text's exact form is left untouched. Its modification time is set a day
// back so any rewrite would show.
TEST(Usage, ARecordAlreadyAsASaveWritesItIsNotRewrittenAtStart) {
  Home home;
  Stored s{kId, {{"video.clip", {2, 1}}}, std::nullopt};
  home.seed(stored_text(s));
  const auto old_time = fs::file_time_type::clock::now() - 24h;
  fs::last_write_time(home.file(), old_time);
  auto usage = home.make();
  EXPECT_EQ(usage->stored().install, kId);
  EXPECT_EQ(read_file(home.file()), stored_text(s));
  EXPECT_EQ(fs::last_write_time(home.file()), old_time);
}

// record adds uses and failures to the tool's entry and saves. Example: 99999 plus 5 uses gives
// 100000; the next use stays at 100000 and its 3 failures fit below it. Adding the 32-bit maximum
// twice to 7 saturates instead of wrapping and ends held at 100000 for both. A failure with no
// uses still leaves an entry of 0 and 0.
TEST(Usage, RecordTable) {
  struct Call {
    Tool tool;
    uint32_t uses, failed;
  };
  struct Case {
    std::string name;
    std::string counts;
    std::vector<Call> calls;
    Counts want;
  };
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  const std::vector<Case> cases = {
      {"one use", "{}", {{Tool::ModelsDownload, 1, 0}}, {{"models.download", {1, 0}}}},
      {"each tool by its name", "{}",
       {{Tool::VideoClip, 1, 0}, {Tool::ModelsDownload, 2, 0}, {Tool::TrainRun, 3, 1}},
       {{"models.download", {2, 0}}, {"train.run", {3, 1}}, {"video.clip", {1, 0}}}},
      {"failures held at the uses", "{}", {{Tool::VideoClip, 2, 5}}, {{"video.clip", {2, 2}}}},
      {"a failure with no uses leaves 0 and 0", "{}", {{Tool::TrainRun, 0, 1}}, {{"train.run", {0, 0}}}},
      {"uses held at 100000", R"({"video.clip":{"uses":99999,"failed":0}})",
       {{Tool::VideoClip, 5, 0}, {Tool::VideoClip, 1, 3}}, {{"video.clip", {100000, 3}}}},
      {"additions saturate instead of wrapping", R"({"video.clip":{"uses":7,"failed":7}})",
       {{Tool::VideoClip, kMax32, kMax32}, {Tool::VideoClip, kMax32, kMax32}}, {{"video.clip", {100000, 100000}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    home.seed(seeded(c.counts));
    auto usage = home.make();
    for (const auto& call : c.calls) usage->record(call.tool, call.uses, call.failed);
    EXPECT_EQ(usage->stored().counts, c.want);
    // Each call saves at once, so the file matches memory after the last call.
    EXPECT_EQ(home.on_disk().counts, c.want);
  }
}

// Sharing is off before the service is made. The record written at start is then removed, so any
// later write would show.
TEST(Usage, SharingOffCountsNothingAndWritesNothing) {
  Home home;
  home.set(Setting::ShareUsage, "false");
  auto usage = home.make();
  fs::remove(home.file());
  usage->record(Tool::ModelsDownload, 1, 0);
  usage->track_status(nlohmann::ordered_json{{"id", "c1"}, {"status", "QUEUED"}}, Tool::VideoClip);
  EXPECT_TRUE(usage->stored().counts.empty());
  EXPECT_FALSE(fs::exists(home.file()));
  // Ids are tracked all the same.
  EXPECT_TRUE(usage->tracking("c1"));
}

// The RUNNING status counts one more use, so the clip goes from 3 to 4 uses. Turning off saves the
// setting, empties the counts on disk and forgets tracked ids, but keeps the install id and
// lastSent.
TEST(Usage, TurningOffDropsCountsAndIdsButKeepsTheIdAndLastSent) {
  Home home;
  home.seed(seeded(R"({"video.clip":{"uses":3,"failed":1}})", R"("2026-12-13T10:00:00Z")"));
  auto usage = home.make();
  usage->track_status(nlohmann::ordered_json{{"id", "c1"}, {"status", "RUNNING"}}, Tool::VideoClip);

  ASSERT_TRUE(usage->set_enabled(true).ok());
  EXPECT_EQ(usage->stored().counts, (Counts{{"video.clip", {4, 1}}}));
  EXPECT_TRUE(usage->tracking("c1"));

  ASSERT_TRUE(usage->set_enabled(false).ok());
  EXPECT_EQ(home.settings->get(Setting::ShareUsage), "false");
  EXPECT_EQ(home.on_disk(), (Stored{kId, {}, at("2026-12-13T10:00:00Z")}));
  EXPECT_FALSE(usage->tracking("c1"));

  ASSERT_TRUE(usage->set_enabled(true).ok());
  EXPECT_EQ(home.settings->get(Setting::ShareUsage), "true");
}

// set_enabled reports failure when the settings file cannot be replaced, and the counts on hand
// are kept.
TEST(Usage, TurningOffWhenTheSettingsCannotBeSavedKeepsTheCounts) {
  Home home;
  home.seed(seeded(R"({"video.clip":{"uses":3,"failed":1}})"));
  auto usage = home.make();
  // A folder in the file's place makes the settings' replace fail, also for root.
  fs::remove(home.settings->file());
  fs::create_directories(home.settings->file() / "x");
  auto r = usage->set_enabled(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(usage->stored().counts, (Counts{{"video.clip", {3, 1}}}));
  // The value is in force in memory: nothing more is counted.
  usage->record(Tool::VideoClip, 1, 0);
  EXPECT_EQ(usage->stored().counts, (Counts{{"video.clip", {3, 1}}}));
}

// reset makes a new id, clears counts and lastSent, writes that record and forgets tracked ids.
TEST(Usage, ResetGivesAFreshRecordAndForgetsIds) {
  Home home;
  home.seed(seeded(R"({"video.clip":{"uses":3,"failed":1}})", R"("2026-12-13T10:00:00Z")"));
  auto usage = home.make();
  usage->track_status(nlohmann::ordered_json{{"id", "c1"}, {"status", "RUNNING"}}, Tool::VideoClip);
  usage->reset();
  const Stored s = usage->stored();
  EXPECT_NE(s.install, kId);
  EXPECT_TRUE(is_uuid_text(s.install));
  EXPECT_TRUE(s.counts.empty());
  EXPECT_FALSE(s.last_sent);
  EXPECT_EQ(home.on_disk(), s);
  EXPECT_FALSE(usage->tracking("c1"));
}

// A directory with a child in place of usage.json makes every save fail. record still updates
// memory and logs a warning that carries the replace error.
TEST(Usage, AnUnwritableFileOnlyWarnsAndKeepsCountsInMemory) {
  tarn_test::LogCapture log;
  Home home;
  fs::create_directories(home.file() / "x");
  auto usage = home.make();
  usage->record(Tool::VideoClip, 2, 0);
  EXPECT_EQ(usage->stored().counts, (Counts{{"video.clip", {2, 0}}}));
  const std::string text = log.text();
  EXPECT_NE(text.find(" WARN tarn_core::usage: Could not write the usage counts: Could not replace "), std::string::npos)
      << text;
}

// ---- the listener, over the process's real bus ----

class UsageListener : public ::testing::Test {
 protected:
  // Each test gets a fresh runtime. The bus is process-wide, so its receiver count before any
  // listener is kept as the baseline.
  void SetUp() override {
    rt::set_current(rt::Runtime::create());
    baseline_ = ui_events::BUS->receiver_count();
  }
  void TearDown() override {
    if (usage_) usage_->stop();
    rt::set_current(nullptr);
  }

  // Starts the listener and waits until it has subscribed.
  void start() {
    // stop() only aborts: the previous listener may still hold its receiver for a moment.
    ASSERT_TRUE(eventually([&] { return ui_events::BUS->receiver_count() == baseline_; }));
    usage_ = home_->make();
    // The listener tests pass an empty device source; only statuses matter here.
    usage_->start({});
    ASSERT_TRUE(eventually([&] { return ui_events::BUS->receiver_count() > baseline_; }));
  }
  // Publishes a marker on the other tool's topic and waits for it: everything before has been handled.
  void settle(Tool tested) {
    // Unique marker ids make each settle wait for a new sighting.
    const std::string id = "marker-" + std::to_string(++markers_);
    const nlohmann::ordered_json item{{"id", id}, {"status", "RUNNING"}};
    if (tested == Tool::VideoClip) {
      // Using the other topic keeps the marker's own RUNNING use out of the tested tool's count.
      ui_events::publish("train", nlohmann::ordered_json{{"run", item}});
    } else {
      ui_events::publish("video", nlohmann::ordered_json::array({item}));
    }
    ASSERT_TRUE(eventually([&] { return usage_->tracking(id); }));
  }
  // Gives nullopt when the tool has no entry, which tells nothing counted apart from 0 and 0.
  std::optional<Count> count(Tool tool) const {
    auto counts = usage_->stored().counts;
    auto it = counts.find(std::string(tool_name(tool)));
    return it == counts.end() ? std::nullopt : std::optional(it->second);
  }

  std::unique_ptr<Home> home_ = std::make_unique<Home>();
  std::shared_ptr<Usage> usage_;
  int markers_ = 0;
  size_t baseline_ = 0;
};

// A video item: id and status plus an extra field.
nlohmann::ordered_json clip(const std::string& id, const std::string& status) {
  return {{"id", id}, {"status", status}, {"prompt", "a lake"}};
}
template <class... Items>
nlohmann::ordered_json clips(Items... items) {
  auto list = nlohmann::ordered_json::array();
  (list.push_back(std::move(items)), ...);
  return list;
}
// The train topic carries one object holding the item under "run".
nlohmann::ordered_json run(const std::string& id, const std::string& status) {
  return {{"run", {{"id", id}, {"status", status}}}};
}

// The first sighting of an id in a working status counts one use; later sightings count nothing.
// FAILED on an id already seen adds one failure, once, while a first sighting as FAILED, and DONE,
// CANCELLED or READY, add nothing. Statuses match in any case, but topics match only exactly.
// Items without a string id and status, or outside the expected shape, are skipped. Ids are shared
// between tools, so an id seen under train is not counted again under video.
TEST_F(UsageListener, EventTable) {
  struct Event {
    std::string topic;
    nlohmann::ordered_json payload;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    Tool tool;
    std::optional<Count> want;
  };
  std::vector<Event> ten_lists;
  for (int i = 0; i < 10; ++i) ten_lists.push_back({"video", clips(clip("c1", "QUEUED"))});
  auto then = [](std::vector<Event> a, std::vector<Event> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"ten queued lists give one use", ten_lists, Tool::VideoClip, Count{1, 0}},
      {"queued, running, failed: one use, one failure",
       then(ten_lists, {{"video", clips(clip("c1", "RUNNING"))},
                        {"video", clips(clip("c1", "FAILED"))},
                        {"video", clips(clip("c1", "FAILED"))}}),
       Tool::VideoClip, Count{1, 1}},
      {"done adds nothing", {{"video", clips(clip("c1", "RUNNING"))}, {"video", clips(clip("c1", "DONE"))}},
       Tool::VideoClip, Count{1, 0}},
      {"cancelled adds nothing",
       {{"video", clips(clip("c1", "QUEUED"))}, {"video", clips(clip("c1", "CANCELLED"))}}, Tool::VideoClip,
       Count{1, 0}},
      {"first seen failed counts nothing", {{"video", clips(clip("c1", "FAILED"))}}, Tool::VideoClip, std::nullopt},
      {"lower-case statuses", {{"video", clips(clip("c1", "running"))}, {"video", clips(clip("c1", "failed"))}},
       Tool::VideoClip, Count{1, 1}},
      {"each clip of a list", {{"video", clips(clip("a", "QUEUED"), clip("b", "RUNNING"), clip("c", "DONE"))}},
       Tool::VideoClip, Count{2, 0}},
      {"other shapes ignored",
       {{"video", nlohmann::ordered_json{{"id", "c1"}, {"status", "QUEUED"}}},
        {"video", clips(nlohmann::ordered_json{{"id", 5}, {"status", "QUEUED"}}, nlohmann::ordered_json{{"id", "x"}},
                         nlohmann::ordered_json("c1"), nlohmann::ordered_json{{"id", "y"}, {"status", nullptr}})},
        {"Video", clips(clip("c1", "QUEUED"))},
        {"downloads", clips(clip("c1", "QUEUED"))}},
       Tool::VideoClip, std::nullopt},
      {"a run through its working statuses",
       {{"train", run("r1", "WAITING")}, {"train", run("r1", "fetching")}, {"train", run("r1", "TRAINING")},
        {"train", run("r1", "EXPORTING")}, {"train", run("r1", "FAILED")}},
       Tool::TrainRun, Count{1, 1}},
      {"a run ending ready", {{"train", run("r1", "LOADING")}, {"train", run("r1", "READY")}}, Tool::TrainRun,
       Count{1, 0}},
      {"train messages without a run",
       {{"train", nlohmann::ordered_json{{"kind", "runs"}}}, {"train", nlohmann::ordered_json{{"removed", "r1"}}},
        {"train", clips(clip("r1", "WAITING"))}},
       Tool::TrainRun, std::nullopt},
      {"the same id under both tools counts once", {{"train", run("x", "WAITING")}, {"video", clips(clip("x", "QUEUED"))}},
       Tool::TrainRun, Count{1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home and listener, so counts and tracked ids start empty.
    if (usage_) usage_->stop();
    home_ = std::make_unique<Home>();
    start();
    for (const auto& e : c.events) ui_events::publish(e.topic, e.payload);
    settle(c.tool);
    EXPECT_EQ(count(c.tool), c.want);
  }
}

// The tracked set holds 512 ids, and the 513th empties it before being added. In the second list
// only new is unseen. Afterwards c0 is unknown again, so its next sighting counts another use and
// brings the total to 514.
TEST_F(UsageListener, The513thIdEmptiesTheSet) {
  start();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = 0; i < 512; ++i) list.push_back(clip("c" + std::to_string(i), "QUEUED"));
  ui_events::publish("video", list);
  list.push_back(clip("new", "QUEUED"));
  ui_events::publish("video", list);
  settle(Tool::VideoClip);
  EXPECT_TRUE(usage_->tracking("new"));
  EXPECT_FALSE(usage_->tracking("c0"));
  // 512 uses, then one for the new id.
  EXPECT_EQ(count(Tool::VideoClip), (Count{512 + 1, 0}));
  ui_events::publish("video", clips(clip("c0", "RUNNING")));
  settle(Tool::VideoClip);
  EXPECT_EQ(count(Tool::VideoClip), (Count{512 + 2, 0}));
}

TEST_F(UsageListener, WhileSharingIsOffIdsAreTrackedButNothingIsCounted) {
  home_->set(Setting::ShareUsage, "false");
  start();
  // The record written at start is removed so any write would show.
  fs::remove(home_->file());
  ui_events::publish("video", clips(clip("c1", "QUEUED")));
  ui_events::publish("train", run("r1", "TRAINING"));
  settle(Tool::VideoClip);
  EXPECT_TRUE(usage_->tracking("c1"));
  EXPECT_TRUE(usage_->tracking("r1"));
  EXPECT_TRUE(usage_->stored().counts.empty());
  EXPECT_FALSE(fs::exists(home_->file()));
}

// The receiver count is polled because the listener may release its receiver after stop returns.
TEST_F(UsageListener, EndsWhenStopped) {
  start();
  const size_t listening = ui_events::BUS->receiver_count();
  usage_->stop();
  EXPECT_TRUE(eventually([&] { return ui_events::BUS->receiver_count() < listening; }));
}

// ---- due checks, the report's content, the overview ----

TEST(Usage, IsDueTable) {
  // Due means no last send, a last send at least 24 hours before now, or one later than now. One
  // nanosecond short of 24 hours is not due.
  const Timestamp now = at("2026-12-14T16:05:33Z");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"null", true},
      {R"("2026-12-13T16:06:33Z")", false},  // 23 h 59 min ago
      {R"("2026-12-13T16:05:33.000000001Z")", false},
      {R"("2026-12-13T16:05:33Z")", true},  // 24 h ago
      {R"("2026-12-01T00:00:00Z")", true},
      {R"("2026-12-14T16:05:33Z")", false},
      {R"("2026-12-14T16:05:33.000000001Z")", true},  // in the future: the clock went back
      {R"("2027-01-01T00:00:00Z")", true},
  };
  for (const auto& [last_sent, want] : cases) {
    SCOPED_TRACE(last_sent);
    Home home;
    home.seed(seeded("{}", last_sent));
    // is_due takes now as an argument, so the fake clock plays no part here.
    EXPECT_EQ(home.make()->is_due(now), want);
  }
}

// What the composition root hands over from its GPU inventory: here a fixed list.
DeviceSource inventory_of(std::vector<ReportDevice> devices) {
  // The list is captured by value and returned on each call; the token is not used.
  return [devices](const rt::CancellationToken&) { return devices; };
}

ReportDevice card(std::string vendor, uint64_t total, bool integrated) {
  return ReportDevice{std::move(vendor), total, integrated};
}

// Only the exact value dev gives the dev channel; a different case, surrounding space or an empty
// value all report stable.
TEST(Usage, ReportChannelTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev", "dev"}, {"Dev", "stable"}, {" dev", "stable"}, {"dev ", "stable"}, {"stable", "stable"}, {"", "stable"},
  };
  for (const auto& [stored, want] : cases) {
    SCOPED_TRACE(stored);
    Home home;
    home.set(Setting::UpdateChannel, stored);
    EXPECT_EQ(home.make()->next_report().channel, want);
  }
}

// With sharing and the URL override both off, sends is false, yet the overview still shows the
// next report with the seeded counts.
TEST(Usage, OverviewShowsTheNextReportWhateverTheSettings) {
  Home home;
  home.usage_url = " OFF ";
  home.seed(seeded(R"({"video.clip":{"uses":3,"failed":1}})", R"("2026-12-13T10:00:00Z")"));
  home.set(Setting::ShareUsage, "false");
  auto usage = home.make();
  // Before start there is no inventory and so no "gpu".
  EXPECT_EQ(to_json(usage->overview()).dump(),
            R"({"enabled":false,"sends":false,"lastSent":"2026-12-13T10:00:00Z","next":{"install":")" + kId +
                R"(","version":")" + build_info::BuildInfo::current().version +
                R"(","os":"Windows","channel":"stable","tools":{"video.clip":{"uses":3,"failed":1}}}})");
  // The discrete device is chosen from this inventory and shows in the overview once start and
  // stop have run.
  usage->start(inventory_of({card("intel", 16ull << 30, true), card("amd", 8ull << 30, false)}));
  usage->stop();
  const auto next = usage->overview().next;
  ASSERT_TRUE(next.gpu);
  EXPECT_EQ(*next.gpu, (UsageGpu{"amd", 8.0}));
  // Read straight after start: an empty inventory gives vendor none with no vramGb.
  usage->start(inventory_of({}));
  EXPECT_EQ(usage->overview().next.gpu, (UsageGpu{"none", std::nullopt}));
}

// ---- sending, against the stand-in collector ----

class UsageSending : public ::testing::Test {
 protected:
  // Each test gets its own runtime, cleared again afterwards.
  void SetUp() override { rt::set_current(rt::Runtime::create()); }
  void TearDown() override { rt::set_current(nullptr); }

  // A service with both settings on, pointed at `url`, holding three uses and a failure of clips
  // and two downloads.
  std::shared_ptr<Usage> service(const std::string& url, std::chrono::milliseconds request_timeout = 15s) {
    // A new home per call, so table cases do not share a record.
    home_ = std::make_unique<Home>();
    home_->usage_url = url;
    // Attempts are skipped until the notice is marked shown.
    home_->set(Setting::UsageNoticeShown, "true");
    home_->seed(seeded(R"({"models.download":{"uses":2,"failed":0},"video.clip":{"uses":3,"failed":1}})"));
    auto o = home_->options();
    // The no-answer tests shorten this so a hanging server ends the exchange within a second.
    o.request_timeout = request_timeout;
    return home_->make(std::move(o));
  }

  // The counts service() seeds, in the name order Counts keeps.
  const Counts seeded_counts_{{"models.download", {2, 0}}, {"video.clip", {3, 1}}};
  tarn_test::LogCapture log_;
  std::unique_ptr<Home> home_;
};

// 2xx is taken, and 4xx other than 429 is refused for good. Both remove the counts and set
// lastSent to the clock's time. 429, 5xx, a redirect and any other status leave the record as it
// was. The log uses status_text, not the collector's phrase: 404:Nope:gone logs Not Found with the
// body gone.
TEST_F(UsageSending, AnswerTable) {
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    bool taken;  // the counts come off and lastSent is set
    std::string line;
  };
  const std::vector<Case> cases = {
      {"204 taken", {"204"}, true, " INFO tarn_core::usage: Usage report sent"},
      {"200 with a body", {"200:OK:thanks"}, true, " INFO tarn_core::usage: Usage report sent"},
      {"404 refused for good", {"404:Nope:gone"}, true,
       " WARN tarn_core::usage: The server refused the usage report (HTTP 404 Not Found: gone); it is dropped"},
      {"400 without a body", {"400"}, true,
       " WARN tarn_core::usage: The server refused the usage report (HTTP 400 Bad Request: ); it is dropped"},
      {"429 not taken", {"429"}, false,
       " INFO tarn_core::usage: The server did not take the usage report (HTTP 429 Too Many Requests)"},
      {"503 not taken", {"503:Down:busy"}, false,
       " INFO tarn_core::usage: The server did not take the usage report (HTTP 503 Service Unavailable)"},
      {"a redirect is not followed", {"302"}, false,
       " INFO tarn_core::usage: The server did not take the usage report (HTTP 302 Found)"},
      {"a status without a phrase", {"599:Odd"}, false,
       " INFO tarn_core::usage: The server did not take the usage report (HTTP 599)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::UsageCollector collector(c.answers);
    auto usage = service(collector.url());
    // Only log text written after this offset belongs to the case.
    const auto mark = log_.text().size();
    usage->attempt(rt::CancellationToken::none());
    // Exactly one request each time, so a 302 is not followed.
    ASSERT_EQ(collector.requests().size(), 1u);
    const Stored s = home_->on_disk();
    EXPECT_EQ(s.counts, c.taken ? Counts{} : seeded_counts_);
    EXPECT_EQ(s.last_sent, c.taken ? std::optional(home_->clock->get()) : std::nullopt);
    // Memory and disk must agree after the attempt.
    EXPECT_EQ(s, usage->stored());
    const std::string text = log_.text().substr(mark);
    EXPECT_NE(text.find(c.line + "\n"), std::string::npos) << text;
  }
}

// No listener on the port, a server silent past the one-second timeout and a malformed URL all
// keep counts and lastSent. Each logs that the report did not reach the server.
TEST_F(UsageSending, NoAnswerKeepsEverything) {
  struct Case {
    std::string name;
    std::string url;
    std::string line;
  };
  // Made once for the table and used only by the hanging case.
  tarn_test::UsageCollector hanging({"hang"});
  const std::vector<Case> cases = {
      {"no server", "http://127.0.0.1:" + std::to_string(tarn_test::free_loopback_port()) + "/v1/ping",
       " INFO tarn_core::usage: The usage report did not reach the server: "},
      {"a hanging server", hanging.url(), " INFO tarn_core::usage: The usage report did not reach the server: "},
      {"not an address", "not a url", " INFO tarn_core::usage: The usage report did not reach the server: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto usage = service(c.url, 1s);
    const auto mark = log_.text().size();
    usage->attempt(rt::CancellationToken::none());
    EXPECT_EQ(home_->on_disk(), (Stored{kId, seeded_counts_, std::nullopt}));
    const std::string text = log_.text().substr(mark);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// A 20000-byte refusal body appears in the log as its first 4096 bytes only.
TEST_F(UsageSending, ARefusalsBodyIsCutAt4096Bytes) {
  tarn_test::UsageCollector collector({"404:Nope:" + std::string(20000, 'A')});
  auto usage = service(collector.url());
  usage->attempt(rt::CancellationToken::none());
  const std::string text = log_.text();
  EXPECT_NE(text.find("(HTTP 404 Not Found: " + std::string(4096, 'A') + "); it is dropped"), std::string::npos);
  EXPECT_EQ(text.find(std::string(4097, 'A')), std::string::npos);
}

TEST_F(UsageSending, TheReportAsTheCollectorReceivedIt) {
  tarn_test::UsageCollector collector({"204"});
  auto usage = service(collector.url("/v1/ping"));
  // Start and stop give the service its inventory: 24564 MiB is about 23.99 GiB and is sent as
  // 24.0.
  usage->start(inventory_of({card("nvidia", 24564ull << 20, false)}));
  usage->stop();
  usage->attempt(rt::CancellationToken::none());
  const auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/v1/ping");
  EXPECT_EQ(r["body"], R"({"install":")" + kId + R"(","version":")" + build_info::BuildInfo::current().version +
                           R"(","os":"Windows","channel":"stable","gpu":{"vendor":"nvidia","vramGb":24.0},)"
                           R"("tools":{"models.download":{"uses":2,"failed":0},"video.clip":{"uses":3,"failed":1}}})");
  std::map<std::string, std::string> headers;
  // Header names are lowered so the checks hold whatever case the client sends.
  for (const auto& h : r["headers"]) headers[text::ascii_lower(h[0].get<std::string>())] = h[1];
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["user-agent"], "Tarn/" + build_info::BuildInfo::current().version);
}

// With the notice not shown, or sharing anything but exactly true, an attempt sends nothing,
// changes nothing and logs nothing.
TEST_F(UsageSending, SkippedAttemptsSendAndChangeNothing) {
  struct Case {
    std::string name;
    Setting setting;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"notice not shown", Setting::UsageNoticeShown, "false"},
      {"sharing off", Setting::ShareUsage, "false"},
      {"sharing not exactly on", Setting::ShareUsage, "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::UsageCollector collector({"204"});
    auto usage = service(collector.url());
    home_->set(c.setting, c.value);
    const auto mark = log_.text().size();
    usage->attempt(rt::CancellationToken::none());
    EXPECT_TRUE(collector.requests().empty());
    EXPECT_EQ(home_->on_disk(), (Stored{kId, seeded_counts_, std::nullopt}));
    EXPECT_EQ(log_.text().substr(mark), "");
  }
}

// The collector waits 3 seconds before answering, which leaves time to record during the exchange.
// Only what was sent comes off: the seeded 3 clip uses and 1 failure go, the 2 uses recorded
// meanwhile stay, and lastSent is set.
TEST_F(UsageSending, UsesCountedDuringTheExchangeStay) {
  tarn_test::UsageCollector collector({"delay:3:204"});
  auto usage = service(collector.url());
  std::thread sending([&] { usage->attempt(rt::CancellationToken::none()); });
  // The request has arrived, so the exchange is under way.
  ASSERT_TRUE(collector.wait_for(1));
  usage->record(Tool::VideoClip, 2, 0);
  sending.join();
  EXPECT_EQ(home_->on_disk(), (Stored{kId, {{"video.clip", {2, 0}}}, home_->clock->get()}));
}

// A reset during the exchange starts a fresh record. The later success neither removes that
// record's count nor sets its lastSent.
TEST_F(UsageSending, AnEraseDuringTheExchangeLeavesTheFreshRecordAlone) {
  tarn_test::UsageCollector collector({"delay:3:204"});
  auto usage = service(collector.url());
  std::thread sending([&] { usage->attempt(rt::CancellationToken::none()); });
  ASSERT_TRUE(collector.wait_for(1));
  usage->reset();
  usage->record(Tool::ModelsDownload, 1, 0);
  const std::string fresh_id = usage->stored().install;
  sending.join();
  EXPECT_EQ(home_->on_disk(), (Stored{fresh_id, {{"models.download", {1, 0}}}, std::nullopt}));
}

// Cancelling the token while the server hangs ends the attempt with no change to the record.
TEST_F(UsageSending, AnAttemptStoppedHalfwayChangesAndSaysNothing) {
  tarn_test::UsageCollector collector({"hang"});
  auto usage = service(collector.url());
  const auto mark = log_.text().size();
  rt::CancellationToken token;
  std::thread sending([&] { usage->attempt(token); });
  ASSERT_TRUE(collector.wait_for(1));
  token.cancel();
  sending.join();
  EXPECT_EQ(home_->on_disk(), (Stored{kId, seeded_counts_, std::nullopt}));
  // Had the stop gone unnoticed, the exchange would have run into its time-out and said so.
  EXPECT_EQ(log_.text().substr(mark), "");
}

// With no first wait and a 20 ms every_wait, the task sends at once. It sends again only after the
// fake clock is moved a day past the recorded send.
TEST_F(UsageSending, TheReportTaskSendsWhenDueAndAgainADayLater) {
  tarn_test::UsageCollector collector({"204"});
  home_ = std::make_unique<Home>();
  home_->usage_url = collector.url();
  home_->set(Setting::UsageNoticeShown, "true");
  auto o = home_->options();
  o.first_wait = 0ms;
  o.every_wait = 20ms;
  auto usage = home_->make(std::move(o));
  usage->start({});
  ASSERT_TRUE(collector.wait_for(1));
  // Waits for the success to be stored before moving the clock, so the day counts from the
  // recorded lastSent.
  ASSERT_TRUE(eventually([&] { return usage->stored().last_sent.has_value(); }));
  home_->clock->set(home_->clock->get() + 24h);
  ASSERT_TRUE(collector.wait_for(2));
  usage->stop();
}

}  // namespace
}  // namespace tarn_core::usage
