// The usage service inside the real tarn-test, headless over the loopback host: the record it writes,
// the report that reaches the stand-in collector, clip lists put on the bus, and the usage commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "support/test_support.h"
#include "tarn_core/usage/stored.h"
#include "usage/collector.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using tarn_core::usage::Count;
using tarn_core::usage::Counts;
using tarn_core::usage::Stored;
using tarn_test::eventually;
using tarn_test::read_or_empty;

// A fixed install id. Seeding it lets the report body be compared as a whole string.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One tarn-test on a fresh home, with a stand-in nvidia-smi on its PATH; ended with SIGTERM.
class Tarn {
 public:
  // `settings` and `usage` are written into the home before the start when not empty.
  Tarn(std::vector<std::string> env, const std::string& settings, const std::string& usage) {
    if (!settings.empty()) tarn_test::write_file(home() / "data/settings.json", settings);
    if (!usage.empty()) tarn_test::write_file(usage_file(), usage);
    env.push_back(tarn_test::path_with_nvidia_smi(temp_ / "bin", {"0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, 41",
                                                                  "1, Tesla T4, 15360, 15000, 560.94, 7.5, [N/A], [N/A]"}));
    // Started last, so the settings and usage files are already in the home. tarn_ is declared
    // after temp_, so it is destroyed first and the program ends before its folder is removed.
    tarn_.emplace(home(), env, temp_ / "out");
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path usage_file() const { return home() / "data/usage.json"; }
  Stored usage() const {
    // An unreadable or missing record becomes a Stored with install "<unreadable>", so comparisons
    // fail with a visible value instead of throwing.
    return tarn_core::usage::parse_stored(read_or_empty(usage_file())).value_or(Stored{"<unreadable>", {}, {}});
  }
  ordered_json settings() const { return ordered_json::parse(read_or_empty(home() / "data/settings.json")); }
  std::string log() const { return read_or_empty(home() / "logs/tarn.log"); }

  tarn_shell_test::Response ipc(const std::string& command, const std::string& body = "{}") const {
    return tarn_->ipc(command, body);
  }
  void publish(const std::string& topic, const ordered_json& payload) const {
    const auto& session = tarn_->session();
    // Posts the topic and payload to the test-only publish route with the session cookie, so they
    // land on the program's event bus.
    auto r = tarn_shell_test::http_request(session.port, "POST", "/__test/publish", {{"Cookie", session.cookie}},
                                           ordered_json{{"topic", topic}, {"payload", payload}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
  }

 private:
  tarn_test::TempDir temp_;
  std::optional<tarn_test::HeadlessTarn> tarn_;
};

std::string seeded_usage() {
  // Two tools with counts and no lastSent, the state before any report.
  return R"({"install":")" + kId +
         R"(","counts":{"models.download":{"uses":2,"failed":0},"video.clip":{"uses":3,"failed":1}},"lastSent":null})";
}
const std::string kNoticeShown = R"({"USAGE_NOTICE_SHOWN":"true"})";

#define REQUIRE_TARN_TEST() \
  if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built"

TEST(UsageEndToEnd, ASeededRecordReachesTheCollectorAtTheFirstCheck) {
  REQUIRE_TARN_TEST();
  tarn_test::UsageCollector collector({"204"});
  // First check after 200 ms, then hourly, so exactly one report falls inside the test.
  Tarn tarn({"TARN_RS_USAGE_URL=" + collector.url(), "TARN_TEST_USAGE_FIRST_MS=200",
             "TARN_TEST_USAGE_EVERY_MS=3600000"},
            kNoticeShown, seeded_usage());
  ASSERT_TRUE(collector.wait_for(1));
  const auto request = collector.requests().at(0);
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/v1/ping");
  // The tools object is the seeded counts as they were stored.
  EXPECT_EQ(request["body"], R"({"install":")" + kId + R"(","version":"0.5.52","os":"Windows","channel":"stable",)"
                             R"("gpu":{"vendor":"nvidia","vramGb":24.0},)"
                             R"("tools":{"models.download":{"uses":2,"failed":0},"video.clip":{"uses":3,"failed":1}}})");
  // Taken: the counts leave the file and lastSent is set.
  ASSERT_TRUE(eventually([&] { return tarn.usage().last_sent.has_value(); }, 10s)) << read_or_empty(tarn.usage_file());
  EXPECT_EQ(tarn.usage().install, kId);
  EXPECT_TRUE(tarn.usage().counts.empty());
  // The line follows the save.
  EXPECT_TRUE(eventually([&] { return tarn.log().find(" INFO tarn_core::usage: Usage report sent\n") != std::string::npos; },
                         10s))
      << tarn.log();
}

TEST(UsageEndToEnd, ClipListsCountAndTheCommandsChangeTheRecordAndSettings) {
  REQUIRE_TARN_TEST();
  tarn_test::UsageCollector collector({"204"});
  // No settings and no record: a fresh home on which the usage notice has not been shown.
  Tarn tarn({"TARN_RS_USAGE_URL=" + collector.url()}, "", "");
  // The first start writes a fresh record.
  ASSERT_TRUE(eventually([&] { return fs::exists(tarn.usage_file()); }, 10s));
  const Stored first = tarn.usage();
  EXPECT_TRUE(tarn_core::usage::is_uuid_text(first.install));
  // The exact bytes of the fresh record: two-space indent, empty counts and null lastSent.
  EXPECT_EQ(read_or_empty(tarn.usage_file()),
            "{\n  \"install\": \"" + first.install + "\",\n  \"counts\": {},\n  \"lastSent\": null\n}");

  // The listener subscribes once the services have started: the same queued clip, published until it
  // counts, still counts once.
  const ordered_json queued = ordered_json::array({{{"id", "vid_1"}, {"status", "QUEUED"}}});
  // Republished until it counts, because the listener may not have subscribed yet. The repeats
  // must not add further uses for the same clip id.
  ASSERT_TRUE(eventually([&] {
    tarn.publish("video", queued);
    return !tarn.usage().counts.empty();
  }, 20s));
  // The same clip id failing adds a failure to the use already counted, giving video.clip {1, 1}.
  tarn.publish("video", ordered_json::array({{{"id", "vid_1"}, {"status", "FAILED"}}}));
  tarn.publish("train", ordered_json{{"run", {{"id", "r1"}, {"status", "TRAINING"}}}});
  ASSERT_TRUE(eventually([&] { return tarn.usage().counts.size() == 2; }, 10s));
  // A training run is counted under train.run, alongside the clip.
  EXPECT_EQ(tarn.usage().counts, (Counts{{"train.run", {1, 0}}, {"video.clip", {1, 1}}}));

  auto overview = tarn.ipc("usage_overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  // next is the report that would be sent now, built from the current counts.
  EXPECT_EQ(overview.body,
            R"({"enabled":true,"sends":true,"lastSent":null,"next":{"install":")" + first.install +
                R"(","version":"0.5.52","os":"Windows","channel":"stable","gpu":{"vendor":"nvidia","vramGb":24.0},)"
                R"("tools":{"train.run":{"uses":1,"failed":0},"video.clip":{"uses":1,"failed":1}}}})");

  // Turning usage off empties the counts and lastSent but keeps the install id, and stores
  // SHARE_USAGE as the string "false".
  EXPECT_EQ(tarn.ipc("usage_set", R"({"enabled":false})").body, "null");
  EXPECT_EQ(tarn.usage(), (Stored{first.install, {}, std::nullopt}));
  EXPECT_EQ(tarn.settings()["SHARE_USAGE"], "false");
  // Only a JSON boolean is accepted for enabled; the string "false" is refused with 400.
  EXPECT_EQ(tarn.ipc("usage_set", R"({"enabled":"false"})").status, 400);

  EXPECT_EQ(tarn.ipc("usage_notice_seen").body, "null");
  EXPECT_EQ(tarn.settings()["USAGE_NOTICE_SHOWN"], "true");

  // Erasing everything gives a new install id and resets both settings to their defaults.
  EXPECT_EQ(tarn.ipc("app_erase_everything").body, "null");
  const Stored erased = tarn.usage();
  EXPECT_NE(erased.install, first.install);
  EXPECT_TRUE(tarn_core::usage::is_uuid_text(erased.install));
  EXPECT_TRUE(erased.counts.empty());
  EXPECT_FALSE(erased.last_sent);
  EXPECT_EQ(tarn.settings()["SHARE_USAGE"], "true");
  EXPECT_EQ(tarn.settings()["USAGE_NOTICE_SHOWN"], "false");
  // With no first-check override, nothing was sent during this test.
  EXPECT_TRUE(collector.requests().empty());
}

TEST(UsageEndToEnd, OffSendsNothingNoticeShownOrNot) {
  REQUIRE_TARN_TEST();
  // Runs once with the notice shown and once with no settings file.
  for (const std::string& settings : {kNoticeShown, std::string()}) {
    SCOPED_TRACE(settings.empty() ? "notice not shown" : "notice shown");
    // " OFF ", spaces included, leaves usage enabled but sending off, as the overview shows.
    Tarn tarn({"TARN_RS_USAGE_URL= OFF ", "TARN_TEST_USAGE_FIRST_MS=50", "TARN_TEST_USAGE_EVERY_MS=50"}, settings,
              seeded_usage());
    auto overview = tarn.ipc("usage_overview");
    ASSERT_EQ(overview.status, 200) << overview.body;
    const auto j = ordered_json::parse(overview.body);
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["sends"], false);
    EXPECT_EQ(j["next"]["tools"].size(), 2u);
    // Many check periods: with no address there is no report task, so the counts stay.
    std::this_thread::sleep_for(1s);
    // After about 20 periods of 50 ms, the seeded counts are still all there, unchanged.
    EXPECT_EQ(tarn.usage(), (Stored{kId, {{"models.download", {2, 0}}, {"video.clip", {3, 1}}}, std::nullopt}));
    EXPECT_EQ(tarn.log().find("usage report"), std::string::npos) << tarn.log();
    EXPECT_EQ(tarn.log().find("Usage report"), std::string::npos) << tarn.log();
  }
}

}  // namespace
