// The updater: its schedule on a fake clock, the offer and the snooze across checks, the dev
// channel's own take, the channel, the published status, and the installer download against real,
// misbehaving and local servers.
#include "tarn_core/update/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "feed_support.h"
#include "log_capture.h"
#include "runtime/http_servers.h"
#include "tarn_core/ui_events.h"

namespace {

namespace fs = std::filesystem;
namespace rt = tarn_core::rt;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_core::update::source::UpdateSource;
using tarn_core::update::updater::Updater;
using tarn_core::update::updater::UpdaterOptions;
using tarn_test::ManifestFields;

// A busy check whose answer the test sets; each answer in `queue` is given once, then `steady`.
class FakeBusy : public tarn_core::BusyCheck {
 public:
  // Answers come first from the one-shot queue in the order they were queued, and from the steady
  // value once the queue is empty. The lock lets the updater call this from its own threads while
  // the test changes the answers.
  tarn_core::Result<std::optional<std::string>> busy() override {
    std::lock_guard lk(m_);
    ++asked;
    if (!queue_.empty()) {
      auto r = queue_.front();
      queue_.pop_front();
      return r;
    }
    return steady_;
  }
  // Replaces the steady answer, which is given on every call after the queue runs dry; nullopt
  // means nothing is busy.
  void set(std::optional<std::string> reason) {
    std::lock_guard lk(m_);
    steady_ = std::move(reason);
  }
  // Queues one answer that comes before the steady one. For example, then(nullopt) followed by
  // set("a clip is rendering") answers idle on the first call and busy on every call after it.
  void then(std::optional<std::string> once) {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(once));
  }
  // Counts every call, whether the answer came from the queue or from the steady value.
  int asked = 0;

 private:
  std::mutex m_;
  std::deque<std::optional<std::string>> queue_;
  std::optional<std::string> steady_;
};

// The "update" messages published since it was made, each parsed.
class Published {
 public:
  // Drains without blocking and stops at the first Empty or Closed. Events with another name are
  // skipped, and the payload of each "update" event is dereferenced as it is kept.
  std::vector<ordered_json> take() {
    std::vector<ordered_json> out;
    for (;;) {
      auto r = rx_.try_recv();
      if (r.kind == tarn_core::ui_events::Received::Kind::Empty || r.kind == tarn_core::ui_events::Received::Kind::Closed)
        break;
      if (r.kind == tarn_core::ui_events::Received::Kind::Message && r.event.name == "update")
        out.push_back(*r.event.payload);
    }
    return out;
  }

 private:
  // The subscription opens when the object is built, so take() only sees statuses published after
  // that point. Tests therefore create a Published just before the action they watch.
  tarn_core::ui_events::Receiver rx_ = tarn_core::ui_events::subscribe();
};

// Polls every 10 ms until the limit passes, then tries once more. A condition that becomes true
// right at the deadline still passes.
template <class F>
bool eventually(F f, std::chrono::steady_clock::duration limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

class Updates : public ::testing::Test {
 protected:
  // A runtime is installed only when none is current, so all tests in the process share it.
  // studio_ is registered under "VideoStudio" so the updater's busy queries reach the fake.
  void SetUp() override {
    if (!rt::current()) rt::set_current(rt::Runtime::create());
    busy_->register_check("VideoStudio", studio_);
  }

  // The source is built on store_ as it is when this runs, so a case that swaps store_ must do it
  // before calling make. A fake clock, sleep or verify hook in o passes straight through. The
  // runtime and busy registry are filled in only when o leaves them empty.
  std::shared_ptr<Updater> make(const std::string& feed, UpdaterOptions o = {}) {
    auto source = std::make_shared<UpdateSource>(store_, tarn_test::options_with_feed(feed));
    if (!o.runtime) o.runtime = rt::current();
    if (!o.busy) o.busy = busy_;
    auto u = Updater::create(source, home_ / "tmp/update", std::move(o));
    // Records each installer path instead of running it, and fails with launch_error_ when that is
    // set. The lock is needed because the launch happens on the download's task.
    u->set_launcher([this](const fs::path& p) -> tarn_core::Result<void> {
      std::lock_guard lk(m_);
      launched_.push_back(p);
      if (launch_error_) return tarn_core::Error(*launch_error_);
      return tarn_core::ok();
    });
    // Counts quit requests instead of ending the process.
    u->set_quit([this] { ++quits_; });
    return u;
  }

  // Returns a copy taken under the lock, because the launcher may append from another thread.
  std::vector<fs::path> launched() {
    std::lock_guard lk(m_);
    return launched_;
  }

  // Root of the updater's staging folder, which is always home_/tmp/update here.
  tarn_test::TempDir home_;
  tarn_test::FeedFolder feed_;
  // Holds the channel setting; some cases swap it for a store seeded with another channel, or set
  // it to fail.
  std::shared_ptr<tarn_test::MemoryStore> store_ = std::make_shared<tarn_test::MemoryStore>();
  std::shared_ptr<tarn_core::BusyRegistry> busy_ = std::make_shared<tarn_core::BusyRegistry>();
  std::shared_ptr<FakeBusy> studio_ = std::make_shared<FakeBusy>();
  std::mutex m_;
  std::vector<fs::path> launched_;
  std::optional<std::string> launch_error_;
  // Atomic because the quit hook runs on the download's thread.
  std::atomic<int> quits_{0};
};

// Serializes through the library's conversion of UpdateStatus; ordered_json keeps the field order
// the string comparisons rely on.
std::string status_text(const Updater& u) { return ordered_json(u.status()).dump(); }

TEST_F(Updates, StatusJson) {
  // The feed at port 1 is never checked, so every field keeps its default.
  auto u = make("http://127.0.0.1:1/feed");
  EXPECT_EQ(status_text(*u),
            "{\"enabled\":true,\"currentVersion\":\"0.5.52\",\"buildLabel\":\"0.5.52 (8d3d99c, 2026-10-28)\","
            "\"channel\":\"stable\",\"isUpdateAvailable\":false,\"latestVersionInfo\":null,\"checking\":false,"
            "\"isDownloading\":false,\"downloadProgress\":0.0,\"updateError\":null,\"lastCheckError\":null,"
            "\"waitingNote\":null,\"snoozed\":false}");
  // An empty published field in the manifest shows up as null in latestVersionInfo.
  feed_.put_signed("stable", tarn_test::manifest_text({.published = ""}));
  auto v = make(feed_.root().string());
  v->check();
  const auto j = ordered_json(v->status());
  EXPECT_EQ(j["latestVersionInfo"].dump(),
            "{\"channel\":\"stable\",\"version\":\"0.6.0\",\"file\":\"tarn-setup-0.6.0.exe\","
            "\"url\":\"https://downloads.example/tarn-setup-0.6.0.exe\",\"sha256\":\"" +
                std::string(64, 'a') +
                "\",\"size\":100,\"commit\":\"1a2b3c4\",\"notes\":\"Faster clips.\",\"published\":null,"
                "\"title\":\"0.6.0 (1a2b3c4)\"}");
  EXPECT_TRUE(j["isUpdateAvailable"]);
  tarn_core::update::updater::UpdateStatus s;
  s.download_progress = 0.1f;
  // A float progress must print as its short form; widening 0.1f to double would show extra
  // digits.
  EXPECT_EQ(ordered_json(s)["downloadProgress"].dump(), "0.1");
}

// The schedule on a fake clock: which of its wakes run a check.
TEST_F(Updates, ScheduleOnAFakeClock) {
  // checks_s lists the seconds after start at which checks ran; when empty, a check is expected at
  // every wake.
  struct Case {
    const char* name;
    std::string feed;
    std::optional<std::string> channel;
    std::optional<int64_t> asked_at_s;  // a check asked for at this time
    std::vector<int64_t> checks_s;      // the scheduled checks within the first 35 minutes
  };
  // On the remote stable feed, checks are 900 s apart: 90, 990, 1890. A check asked for at 300 s
  // makes the next one due at 1200 s. Wakes fall on 90 + 60k, so the first wake at or after 1200
  // is 1230. The dev channel and a local feed check at every wake.
  const std::vector<Case> cases = {
      {"stable on the vendor's feed", "http://127.0.0.1:1/feed", std::nullopt, std::nullopt, {90, 990, 1890}},
      {"a check asked for moves the next one", "http://127.0.0.1:1/feed", std::nullopt, 300, {90, 300, 1230}},
      {"the dev channel", "http://127.0.0.1:1/feed", "dev", std::nullopt, {}},
      {"a local feed", feed_.root().string(), std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before make, since the source is built on store_. A nullopt channel leaves the
    // store without a stored value.
    store_ = std::make_shared<tarn_test::MemoryStore>(c.channel);
    // The clock reads real epoch times: the first check is due because none was made before.
    const int64_t start_ms = 1793213724000;
    int64_t now_ms = start_ms;
    std::vector<int64_t> sleeps_ms;
    std::vector<int64_t> checks_s;
    std::shared_ptr<Updater> u;
    UpdaterOptions o;
    // Time passes only through the sleep hook below, so every wake lands on an exact millisecond.
    o.now_ms = [&] { return now_ms; };
    o.sleep = [&](std::chrono::milliseconds d, const rt::CancellationToken&) {
      // A check is recorded at the sleep after the wake that made it. The comparison with back()
      // keeps one check from being counted twice, and last == 0 means no check has run yet.
      const int64_t last = u->last_check_ms();
      const int64_t at_s = (last - start_ms) / 1000;
      if (last != 0 && (checks_s.empty() || checks_s.back() != at_s)) checks_s.push_back(at_s);
      sleeps_ms.push_back(d.count());
      now_ms += d.count();
      // When a sleep ends at 270 s, the clock is moved to 300 s for the asked check and then put
      // back. The check's time therefore falls between the wakes at 270 and 330, which shows the
      // next check counts from it rather than from a wake.
      if (c.asked_at_s && now_ms - start_ms == *c.asked_at_s * 1000 - 30000) {
        now_ms += 30000;
        u->check();
        now_ms -= 30000;
      }
      // Returning false ends run_schedule once 35 minutes have passed, so the schedule's last wake
      // never runs a check.
      return now_ms - start_ms < 35 * 60 * 1000;
    };
    u = make(c.feed, o);
    u->run_schedule(rt::CancellationToken::none());
    ASSERT_GE(sleeps_ms.size(), 2u);
    // The first wake comes 90 s after start, and every later one 60 s apart.
    EXPECT_EQ(sleeps_ms.front(), 90000);
    for (size_t i = 1; i < sleeps_ms.size(); ++i) EXPECT_EQ(sleeps_ms[i], 60000);
    if (c.checks_s.empty()) {
      // Every wake checks: at 90 s and each minute after.
      ASSERT_EQ(checks_s.size(), sleeps_ms.size() - 1);
      for (size_t i = 0; i < checks_s.size(); ++i) EXPECT_EQ(checks_s[i], 90 + 60 * static_cast<int64_t>(i));
    } else {
      EXPECT_EQ(checks_s, c.checks_s);
    }
  }
}

// One feed, checked again and again: the offer, the check error and the snooze between checks.
TEST_F(Updates, OfferAndSnoozeAcrossChecks) {
  auto u = make(feed_.root().string());
  // Each put re-signs the stable manifest with a new version, and drop removes it so the next
  // check cannot read it.
  auto put = [&](const std::string& version) { feed_.put_signed("stable", tarn_test::manifest_text({.version = version})); };
  auto drop = [&] { fs::remove(feed_.root() / "stable/latest.json"); };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool available;
    std::string offer;  // the version on offer, empty for none
    std::string error;  // a text the last check error starts with
    bool snoozed;
  };
  // Prefix of the error for an unreadable manifest, ending in ": " before the reason.
  const std::string unreadable = "could not read " + feed_.manifest_url("stable") + ": ";
  // Steps run in order on one updater, and each starts from the state the previous step left.
  const std::vector<Step> steps = {
      {"a newer build", [&] { put("0.6.0"); u->check(); }, true, "0.6.0", "", false},
      {"a failed check keeps the offer", [&] { drop(); u->check(); }, true, "0.6.0", unreadable, false},
      {"the next good check clears the error", [&] { put("0.6.0"); u->check(); }, true, "0.6.0", "", false},
      {"snoozed", [&] { u->snooze(); }, true, "0.6.0", "", true},
      {"a newer offer while one stands keeps the snooze", [&] { put("0.6.1"); u->check(); }, true, "0.6.1", "", true},
      {"nothing newer drops the offer", [&] { put("0.5.52"); u->check(); }, false, "", "", true},
      {"an offer after a gap lifts the snooze", [&] { put("0.6.2"); u->check(); }, true, "0.6.2", "", false},
      {"an offer of another channel is dropped",
       [&] {
         ASSERT_TRUE(store_->set("dev").ok());
         u->check();
       },
       false, "", unreadable.substr(0, unreadable.size() - 2).replace(unreadable.find("stable"), 6, "dev"), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    const auto st = u->status();
    EXPECT_EQ(st.is_update_available, s.available);
    EXPECT_EQ(st.latest_version_info ? st.latest_version_info->version : "", s.offer);
    // rfind(prefix, 0) == 0 is a starts-with test. An empty expected error always matches, which
    // is why the next line checks separately that an error is present.
    EXPECT_EQ(st.last_check_error.value_or("").rfind(s.error, 0), 0u) << st.last_check_error.value_or("");
    EXPECT_EQ(st.last_check_error.has_value(), !s.error.empty());
    EXPECT_EQ(st.snoozed, s.snoozed);
  }
}

// The dev channel takes a found build by itself once nothing is busy, snoozed or not.
TEST_F(Updates, DevChannelTakesTheBuildWhenNothingIsBusy) {
  // The installer is served as a file URL from its own folder, and the manifest carries its real
  // digest and size so the download verifies.
  tarn_test::TempDir served;
  const std::string installer = tarn_test::pattern_bytes(5000);
  tarn_test::write_file(served / "tarn-setup.exe", installer);
  store_ = std::make_shared<tarn_test::MemoryStore>("dev");
  feed_.put_signed("dev", tarn_test::manifest_text({.channel = "dev",
                                                    .url = tarn_core::update::file_url(served / "tarn-setup.exe", false),
                                                    .sha256 = tarn_core::update::source::sha256_file(served / "tarn-setup.exe").value(),
                                                    .size = installer.size()}));
  tarn_test::LogCapture log;
  auto u = make(feed_.root().string());
  // Snoozing first shows that the dev channel takes the build even while snoozed.
  u->snooze();
  const std::string note = "Tarn 0.6.0 (1a2b3c4) installs once nothing is running; for now a clip is rendering.";
  studio_->set("a clip is rendering");
  // Two checks while busy: the waiting note must be set, but logged only once.
  u->check();
  u->check();
  EXPECT_EQ(u->status().waiting_note.value_or(""), note);
  EXPECT_FALSE(u->status().is_downloading);
  // Counts every occurrence of the logged note in the captured log.
  size_t logged = 0;
  for (size_t at = log.text().find("Dev channel: " + note); at != std::string::npos;
       at = log.text().find("Dev channel: " + note, at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u) << "the note is logged only when it changes";
  // Once nothing is busy, the next check downloads and launches on its own task, so the launch is
  // awaited.
  studio_->set(std::nullopt);
  u->check();
  EXPECT_FALSE(u->status().waiting_note);
  ASSERT_TRUE(eventually([&] { return !launched().empty(); }));
  // The staged name comes from the manifest's file field, not from the served file's name.
  EXPECT_EQ(launched(), std::vector<fs::path>{home_ / "tmp/update/tarn-setup-0.6.0.exe"});
  EXPECT_NE(log.text().find("Dev channel: taking 0.6.0 (1a2b3c4) now"), std::string::npos);
  EXPECT_EQ(quits_.load(), 1);
}

TEST_F(Updates, DevTakeFindsSomethingBusyOnceDownloaded) {
  tarn_test::TempDir served;
  // The body "installer" is 9 bytes, which matches size = 9 below.
  tarn_test::write_file(served / "tarn-setup.exe", "installer");
  store_ = std::make_shared<tarn_test::MemoryStore>("dev");
  feed_.put_signed("dev", tarn_test::manifest_text({.channel = "dev",
                                                    .url = tarn_core::update::file_url(served / "tarn-setup.exe", false),
                                                    .sha256 = tarn_core::update::source::sha256_file(served / "tarn-setup.exe").value(),
                                                    .size = 9}));
  auto u = make(feed_.root().string());
  // The queued idle answer is used at the check and the steady busy answer after the download, so
  // the installer is not launched and the staged file is removed.
  studio_->then(std::nullopt);  // idle at the check, busy when the download is done
  studio_->set("a clip is rendering");
  u->check();
  ASSERT_TRUE(eventually([&] { return !u->status().is_downloading; }));
  EXPECT_EQ(u->status().waiting_note.value_or(""),
            "Tarn 0.6.0 (1a2b3c4) installs once nothing is running; for now a clip is rendering.");
  EXPECT_TRUE(launched().empty());
  EXPECT_FALSE(fs::exists(home_ / "tmp/update/tarn-setup-0.6.0.exe"));
}

TEST_F(Updates, SetChannel) {
  struct Case {
    const char* text;
    bool store_fails;
    std::string stored;
  };
  // Only "dev" in any letter case selects dev; padded or unknown text stores "stable". When the
  // store fails, the seeded "before" stays.
  const std::vector<Case> cases = {{"DEV", false, "dev"}, {"dev", false, "dev"}, {"dev ", false, "stable"},
                                   {" dev", false, "stable"}, {"beta", false, "stable"}, {"dev", true, "before"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    store_ = std::make_shared<tarn_test::MemoryStore>("before");
    feed_.put_signed("stable", tarn_test::manifest_text({}));
    auto u = make(feed_.root().string());
    // An offer must exist before each change so it can be seen being cleared or kept.
    u->check();
    ASSERT_TRUE(u->status().is_update_available);
    // Set after the check, so only the save done by set_channel fails.
    store_->fail(c.store_fails);
    Published published;
    auto r = u->set_channel(c.text);
    EXPECT_EQ(store_->get().value_or(""), c.stored);
    if (c.store_fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "Could not save the settings");
      EXPECT_TRUE(u->status().is_update_available) << "the offer stands";
      EXPECT_TRUE(published.take().empty());
    } else {
      ASSERT_TRUE(r.ok());
      // The first status published after a successful change has the offer cleared and
      // latestVersionInfo null.
      const auto first = published.take();
      ASSERT_FALSE(first.empty());
      EXPECT_FALSE(first.front()["isUpdateAvailable"]);
      EXPECT_TRUE(first.front()["latestVersionInfo"].is_null());
      // The check it starts runs in the background; it ends before the next case begins.
      std::vector<ordered_json> all = first;
      EXPECT_TRUE(eventually([&] {
        for (auto& j : published.take()) all.push_back(std::move(j));
        // Waits until a status with checking true has been followed by one with checking false,
        // meaning the background check has ended.
        const auto began = std::find_if(all.begin(), all.end(), [](const ordered_json& j) { return j["checking"] == true; });
        return began != all.end() && std::find_if(began, all.end(), [](const ordered_json& j) {
                                       return j["checking"] == false;
                                     }) != all.end();
      }));
    }
  }
}

TEST_F(Updates, WithoutARuntime) {
  tarn_test::LogCapture log;
  feed_.put_signed("stable", tarn_test::manifest_text({}));
  UpdaterOptions o;
  // With no runtime, work that needs one logs a warning instead of running.
  o.runtime = nullptr;
  auto source = std::make_shared<UpdateSource>(store_, tarn_test::options_with_feed(feed_.root().string()));
  auto u = Updater::create(source, home_ / "tmp/update", o);
  u->check_now();
  u->check();
  Published published;
  // Statuses from before this point are not seen. start publishes downloading, then not
  // downloading, and returns no task.
  EXPECT_FALSE(u->start(false).has_value());
  const auto statuses = published.take();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses[0]["isDownloading"]);
  EXPECT_FALSE(statuses[1]["isDownloading"]);
  EXPECT_EQ(u->start(false).has_value(), false);
  // Exactly three copies of this warning are expected across the calls above.
  const std::string warning = " WARN tarn_core::update::updater: Update: no async runtime to run on\n";
  size_t warnings = 0;
  for (size_t at = log.text().find(warning); at != std::string::npos; at = log.text().find(warning, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 3u) << log.text();
}

TEST_F(Updates, StartAndCancelWithoutADownload) {
  auto u = make(feed_.root().string());
  Published published;
  // With nothing on offer, start neither returns a task nor publishes a status.
  EXPECT_FALSE(u->start(false).has_value()) << "nothing on offer";
  EXPECT_TRUE(published.take().empty());
  // cancel publishes a status showing no download even though none was running.
  u->cancel();
  const auto after = published.take();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_FALSE(after[0]["isDownloading"]);
}

TEST(InstallerName, LastComponent) {
  struct Case {
    const char* file;
    const char* name;
  };
  // Takes the last component across both slash kinds. When that component is empty, "." or "..",
  // the name falls back to "tarn-update.exe"; "a/.." ends in ".." and so falls back.
  for (const Case& c : std::vector<Case>{{"tarn-setup.exe", "tarn-setup.exe"},
                                         {"builds/setup-1.2.3.exe", "setup-1.2.3.exe"},
                                         {"builds\\win\\setup.exe", "setup.exe"},
                                         {"../../x", "x"},
                                         {"", "tarn-update.exe"},
                                         {".", "tarn-update.exe"},
                                         {"a/..", "tarn-update.exe"},
                                         {"folder/", "tarn-update.exe"}}) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(tarn_core::update::updater::installer_name(c.file), c.name);
  }
}

// One download per case: the offer's installer fetched, checked and handed to the launcher, or
// refused with the text the page sees.
TEST_F(Updates, InstallOutcomes) {
  tarn_test::TempDir served;
  // setup.exe matches the manifest's 100 bytes, short.exe has one byte fewer and long.exe one
  // more.
  const std::string body = tarn_test::pattern_bytes(100);
  tarn_test::write_file(served / "setup.exe", body);
  tarn_test::write_file(served / "short.exe", body.substr(0, 99));
  tarn_test::write_file(served / "long.exe", body + "!");
  const std::string sha = tarn_core::update::source::sha256_file(served / "setup.exe").value();
  std::string upper = sha;
  // The digest in capitals must still verify, so hex case does not matter.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  tarn_test::Nginx nginx(served.path());
  tarn_test::MisbehavingServer odd(served.path());
  const fs::path staging = home_ / "tmp/update";
  // Defaults describe a good download: 100 bytes, no error, and the installer staged as setup.exe.
  struct Case {
    const char* name;
    std::string url;
    std::string file = "setup.exe";
    std::string sha256;
    uint64_t size = 100;
    // When a case fails, lands is empty because nothing should be left staged.
    std::string error = "";  // updateError; empty: the installer is launched
    std::string lands = "setup.exe";
    bool progress = true;  // whether downloadProgress moves
  };
  const std::vector<Case> cases = {
      {"over HTTP", nginx.url("/setup.exe"), "setup.exe", sha},
      {"after a redirect", nginx.url("/moved/setup.exe"), "setup.exe", sha},
      {"from a local feed", tarn_core::update::file_url(served / "setup.exe", false), "setup.exe", sha},
      {"no content length", odd.url("/chunked/setup.exe"), "setup.exe", sha, 100, "", "setup.exe", false},
      {"a digest in capitals", nginx.url("/setup.exe"), "setup.exe", upper},
      {"a relative file name", nginx.url("/setup.exe"), "builds/setup-1.2.3.exe", sha, 100, "", "setup-1.2.3.exe"},
      {"a file name that climbs", nginx.url("/setup.exe"), "../../x", sha, 100, "", "x"},
      {"206", odd.url("/status/206"), "setup.exe", sha, 100, "Update failed: Server returned HTTP 206", ""},
      {"304", odd.url("/status/304"), "setup.exe", sha, 100, "Update failed: Server returned HTTP 304", ""},
      {"404", nginx.url("/missing.exe"), "setup.exe", sha, 100, "Update failed: Server returned HTTP 404", ""},
      {"99 bytes for 100", nginx.url("/short.exe"), "setup.exe", sha, 100,
       "Update failed: the download is 99 bytes, the manifest says 100; refused", ""},
      {"more bytes than the manifest says", nginx.url("/long.exe"), "setup.exe", sha, 100,
       "Update failed: the download is 101 bytes, the manifest says 100; refused", ""},
      {"another digest", nginx.url("/setup.exe"), "setup.exe", std::string(64, 'f'), 100,
       "Update failed: the download's sha256 " + sha.substr(0, 12) + "\u2026 is not the manifest's ffffffffffff\u2026; refused",
       ""},
      {"a missing local file", tarn_core::update::file_url(served / "gone.exe", false), "setup.exe", sha, 100,
       "Update failed: " + (served / "gone.exe").string() + ": No such file or directory", ""},
      {"a file address on another host", "file://elsewhere/setup.exe", "setup.exe", sha, 100,
       "Update failed: bad URL file://elsewhere/setup.exe: Bad file:// URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    {
      std::lock_guard lk(m_);
      launched_.clear();
    }
    fs::remove_all(staging);
    // Failing cases still plant an old setup.exe, so the check after the download shows it was
    // removed.
    const std::string lands = c.lands.empty() ? "setup.exe" : c.lands;
    // A leftover of the same name goes before the download; anything else stays.
    tarn_test::write_file(staging / "leftover.txt", "keep");
    // The old file of the same name must be replaced on success and gone on failure, while
    // leftover.txt must survive either way.
    tarn_test::write_file(staging / lands, "old");
    feed_.put_signed("stable", tarn_test::manifest_text({.file = c.file, .url = c.url, .sha256 = c.sha256, .size = c.size}));
    auto u = make(feed_.root().string());
    u->check();
    ASSERT_TRUE(u->status().is_update_available) << u->status().last_check_error.value_or("");
    Published published;
    // start runs the download on a task; joining waits for the launch or the failure.
    auto task = u->start(false);
    ASSERT_TRUE(task.has_value());
    ASSERT_TRUE(task->join_for(30s).has_value());
    const auto st = u->status();
    EXPECT_EQ(st.update_error.value_or(""), c.error);
    EXPECT_TRUE(fs::exists(staging / "leftover.txt"));
    float max_progress = 0;
    // Takes the highest progress published during the download.
    for (const auto& s : published.take()) max_progress = std::max(max_progress, s["downloadProgress"].get<float>());
    if (c.error.empty()) {
      EXPECT_EQ(launched(), std::vector<fs::path>{staging / lands});
      EXPECT_EQ(tarn_test::read_file(staging / lands), body);
      // After a successful launch the status stays in downloading, because the process is expected
      // to quit next.
      EXPECT_TRUE(st.is_downloading) << "nothing changes on the way to the installer";
      EXPECT_EQ(max_progress, c.progress ? 1.0f : 0.0f);
      EXPECT_NE(log.text().find("Update 0.6.0 (1a2b3c4) downloaded and verified; running the installer"), std::string::npos);
    } else {
      EXPECT_TRUE(launched().empty());
      EXPECT_FALSE(st.is_downloading);
      EXPECT_FALSE(fs::exists(staging / lands));
      // The log carries the same reason without the "Update failed: " prefix that the page sees.
      EXPECT_NE(log.text().find(" WARN tarn_core::update::updater: Update 0.6.0 (1a2b3c4) not installed: " +
                                c.error.substr(std::string("Update failed: ").size()) + "\n"),
                std::string::npos)
          << log.text();
    }
  }
}

// A server that sends more than the manifest's size without end is cut off, not followed.
TEST_F(Updates, AnEndlessInstallerIsCutOff) {
  tarn_test::TempDir served;
  tarn_test::MisbehavingServer odd(served.path());
  // The body never ends, so it must be cut once it goes past 1000000 bytes.
  feed_.put_signed("stable", tarn_test::manifest_text({.url = odd.url("/endless"), .size = 1000000}));
  auto u = make(feed_.root().string());
  u->check();
  auto task = u->start(false);
  ASSERT_TRUE(task && task->join_for(30s).has_value());
  const std::string error = u->status().update_error.value_or("");
  // Only the prefix and suffix are fixed; the byte count in the middle depends on where the stream
  // was cut.
  EXPECT_EQ(error.rfind("Update failed: the download is ", 0), 0u) << error;
  EXPECT_NE(error.find(" bytes, the manifest says 1000000; refused"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(home_ / "tmp/update/tarn-setup-0.6.0.exe"));
}

TEST_F(Updates, TheLaunchAndItsFailure) {
  tarn_test::TempDir served;
  tarn_test::write_file(served / "setup.exe", "installer");
  feed_.put_signed("stable", tarn_test::manifest_text({.url = tarn_core::update::file_url(served / "setup.exe", false),
                                                       .sha256 = tarn_core::update::source::sha256_file(served / "setup.exe").value(),
                                                       .size = 9}));
  // The staged name comes from the default manifest's file field.
  const fs::path dest = home_ / "tmp/update/tarn-setup-0.6.0.exe";
  {
    SCOPED_TRACE("the launcher fails");
    tarn_test::LogCapture log;
    launch_error_ = "no shell";
    auto u = make(feed_.root().string());
    u->check();
    // The manifest points at a local file, so the download always finishes and reaches the
    // launcher.
    ASSERT_TRUE(u->start(false)->join_for(30s).has_value());
    // A launch failure becomes the update error, clears downloading, keeps the installer staged
    // and does not quit.
    EXPECT_EQ(u->status().update_error.value_or(""), "Failed to launch installer: no shell");
    EXPECT_FALSE(u->status().is_downloading);
    EXPECT_TRUE(fs::exists(dest)) << "the installer stays in the staging folder";
    EXPECT_EQ(quits_.load(), 0);
    EXPECT_NE(log.text().find(" WARN tarn_core::update::updater: Update: the installer did not start: no shell\n"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("no quit hook: the process ends on its own");
    launch_error_.reset();
    std::atomic<int> exit_code{-1};
    UpdaterOptions o;
    // With a zero delay and a recording exit hook, the exit is observed without ending the test
    // process.
    o.exit_delay = 0ms;
    o.exit_process = [&](int code) { exit_code = code; };
    auto u = make(feed_.root().string(), o);
    // Without a quit hook, a successful launch ends the process through exit_process with code 0.
    u->set_quit(nullptr);
    u->check();
    ASSERT_TRUE(u->start(false)->join_for(30s).has_value());
    EXPECT_TRUE(eventually([&] { return exit_code.load() == 0; }));
    EXPECT_EQ(quits_.load(), 0);
  }
}

// A cancel while the body streams, while it stalls, and after the verification: nothing is left,
// nothing is reported as failed, and the installer never starts.
TEST_F(Updates, Cancels) {
  tarn_test::TempDir served;
  // 4 MiB gives a download long enough to be cancelled while it is still running.
  const std::string big = tarn_test::pattern_bytes(4 << 20);
  tarn_test::write_file(served / "big.exe", big);
  const std::string big_sha = tarn_core::update::source::sha256_file(served / "big.exe").value();
  tarn_test::Nginx nginx(served.path(), "256k");
  tarn_test::MisbehavingServer odd(served.path());
  enum class When { Streaming, Stalled, AfterVerification };
  struct Case {
    const char* name;
    std::string url;
    When when;
  };
  const std::vector<Case> cases = {
      {"during a slow download", nginx.url("/slow/big.exe"), When::Streaming},
      {"while the body stalls", odd.url("/stall/1000/big.exe"), When::Stalled},
      {"after the verification", nginx.url("/big.exe"), When::AfterVerification},
  };
  const fs::path dest = home_ / "tmp/update/tarn-setup-0.6.0.exe";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    feed_.put_signed("stable", tarn_test::manifest_text({.url = c.url, .sha256 = big_sha, .size = big.size()}));
    std::shared_ptr<Updater> u;
    UpdaterOptions o;
    // Wraps the real verification; in the last case the cancel comes right after it, before the
    // launch. u is captured by reference and is set at the next make, before any download can call
    // this.
    o.verify = [&](const fs::path& p, const tarn_core::update::source::Release& r) {
      auto v = tarn_core::update::source::verify_download(p, r);
      if (c.when == When::AfterVerification) u->cancel();
      return v;
    };
    u = make(feed_.root().string(), o);
    u->check();
    auto task = u->start(false);
    ASSERT_TRUE(task.has_value());
    if (c.when != When::AfterVerification) {
      // Waiting for some bytes on disk makes sure the cancel lands mid-body rather than before the
      // request.
      ASSERT_TRUE(eventually([&] { return tarn_core::runtime::downloader::file_len(dest) > 0; }));
      u->cancel();
    }
    // The default read time-out is a minute: only the cancel itself can end a stalled body sooner.
    ASSERT_TRUE(task->join_for(30s).has_value());
    const auto st = u->status();
    // A cancel at any of the three points clears downloading and progress, reports no error,
    // removes the staged file, never launches and logs no warning.
    EXPECT_FALSE(st.is_downloading);
    EXPECT_EQ(st.download_progress, 0.0f);
    EXPECT_FALSE(st.update_error);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(launched().empty());
    EXPECT_EQ(log.text().find(" WARN "), std::string::npos) << log.text();
  }
}

}  // namespace
