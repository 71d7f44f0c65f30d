// The update road through the real programs: a test-signed feed refused by tarn and offered by
// tarn-test, the offer and the download's progress on "tarn:update", the exit, the stand-in
// installer run once Tarn is gone, and the start-up hand-over of forwarding copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "headless_tarn.h"
#include "runtime/http_servers.h"
#include "update/feed_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_test::count;
using tarn_test::eventually;
using tarn_test::invoke;
using tarn_test::login;
using tarn_test::program;
using tarn_test::read_or_empty;
using tarn_test::Session;
using tarn_test::start;
using tarn_test::wait_exit;
using nlohmann::ordered_json;

// The stand-in installer, padded with comment lines to `bytes`, so its download takes a while.
std::string padded_installer(size_t bytes) {
  std::string text = read_or_empty(fs::path(TARN_SOURCE_DIR) / "tests/fakes/installer.py");
  // Each padding line is 80 bytes: "# ", 77 dots and a newline.
  const std::string line = "# " + std::string(77, '.') + "\n";
  while (text.size() + line.size() <= bytes) text += line;
  // Lines are added only while they fit, so the result never passes `bytes` unless the script
  // alone does. For 3 << 20 = 3145728 bytes, it ends fewer than 80 bytes short of that.
  return text;
}

TEST(UpdateRoad, TheTestKeyIsKnownToTheTestBuildOnly) {
  REQUIRE_PROGRAM("tarn");
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::FeedFolder feed;
  // A manifest signed with the test key, built with default fields.
  feed.put_signed("stable", tarn_test::manifest_text({}));
  struct Case {
    const char* program;
    bool offered;
    std::string error;
  };
  // Only the production program reports an error naming the manifest address. The test build
  // accepts the same signature and offers the update.
  const std::vector<Case> cases = {
      {"tarn", false, "the manifest at " + feed.manifest_url("stable") + " is not signed by Tarn; ignored"},
      {"tarn-test", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    tarn_test::TempDir t;
    const pid_t pid = start(program(c.program), t / "home", {"TARN_RS_UPDATE_URL=" + feed.root().string()}, t / "out");
    const Session s = login(t / "home");
    EXPECT_EQ(invoke(s, "update_check").first, 200);
    ordered_json status;
    EXPECT_TRUE(eventually(
        [&] {
          status = invoke(s, "update_status").second;
          // Polls until no check is running and there is an outcome, either an offer or a recorded
          // error.
          return !status["checking"].get<bool>() && (status["isUpdateAvailable"] || !status["lastCheckError"].is_null());
        },
        20s))
        << status.dump();
    EXPECT_EQ(status["isUpdateAvailable"], c.offered);
    EXPECT_EQ(status["lastCheckError"].is_null() ? "" : status["lastCheckError"].get<std::string>(), c.error);
    ::kill(pid, SIGTERM);
    // A SIGTERM must end either program with exit code 0.
    EXPECT_EQ(wait_exit(pid, 20s), 0);
  }
}

TEST(UpdateRoad, CheckDownloadExitAndInstall) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir t;
  const fs::path served = t / "served";
  // 3 << 20 is 3 MiB. The download is served through nginx's "/slow/" path, so several progress
  // events come before it completes.
  const std::string installer = padded_installer(3 << 20);
  tarn_test::write_file(served / "tarn-setup-0.6.0.exe", installer);
  tarn_test::Nginx nginx(served, "1m");
  // The manifest carries the served file's address, sha256 and size, so the downloaded copy can be
  // verified against them.
  const std::string manifest = tarn_test::manifest_text(
      {.url = nginx.url("/slow/tarn-setup-0.6.0.exe"),
       .sha256 = tarn_core::update::source::sha256_file(served / "tarn-setup-0.6.0.exe").value(),
       .size = installer.size()});
  tarn_test::write_file(served / "feed/stable/latest.json", manifest);
  tarn_test::write_file(served / "feed/stable/latest.json.sig", tarn_test::sign(manifest));
  const fs::path home = t / "home";
  const fs::path installer_log = t / "installer.log";
  // TARN_TEST_UPDATE_FIRST_MS=600000 puts the first scheduled check 600000 ms away, far beyond
  // this test's waits, so the update_check call below starts the only check.
  const pid_t pid = start(program("tarn-test"), home,
                          {"TARN_RS_UPDATE_URL=" + nginx.url("/feed/"), "TARN_FAKE_INSTALLER_LOG=" + installer_log.string(),
                           "TARN_TEST_UPDATE_FIRST_MS=600000"},
                          t / "out");
  // Tarn is reaped the moment it ends: the script waits for its pid to be gone, and a zombie is not.
  std::atomic<bool> reaped{false};
  int status = 0;
  bool installed_before_exit = false;
  std::chrono::system_clock::time_point reaped_at;
  // waitpid blocks until Tarn ends. The time and whether the installer log already existed are
  // taken at that moment, for the later checks.
  std::thread reaper([&] {
    ::waitpid(pid, &status, 0);
    reaped_at = std::chrono::system_clock::now();
    installed_before_exit = fs::exists(installer_log);
    reaped = true;
  });
  const Session s = login(home);
  tarn_shell_test::SseReader events(s.port, s.cookie);
  EXPECT_EQ(invoke(s, "update_check").first, 200);
  bool offered = false;
  // Other events and earlier update states are skipped until one offers version 0.6.0.
  while (!offered) {
    auto e = events.next_or_end();
    ASSERT_TRUE(e.has_value()) << "the stream ended before the offer came";
    if (e->first != "tarn:update") continue;
    const auto payload = ordered_json::parse(e->second);
    offered = payload["isUpdateAvailable"] && payload["latestVersionInfo"]["version"] == "0.6.0";
  }
  EXPECT_EQ(invoke(s, "update_start").first, 200);
  std::vector<double> progress;
  // The stream ends when Tarn exits, so this collects every progress value of the download.
  while (auto e = events.next_or_end()) {
    if (e->first == "tarn:update") progress.push_back(ordered_json::parse(e->second)["downloadProgress"].get<double>());
  }
  reaper.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The installer must not have run while Tarn was still alive.
  EXPECT_FALSE(installed_before_exit);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 1.0);
  // At least two values strictly between 0 and 1 show that progress was reported along the way,
  // and not only at the start and end.
  EXPECT_GE(std::count_if(progress.begin(), progress.end(), [](double p) { return p > 0 && p < 1; }), 2) << "it rose";

  const fs::path downloaded = home / "tmp/update/tarn-setup-0.6.0.exe";
  // Waits for the installer's log and for the downloaded file to be removed.
  EXPECT_TRUE(eventually([&] { return fs::exists(installer_log) && !fs::exists(downloaded); }, 30s))
      << "the installer runs and is deleted";
  const auto runs = tarn_test::json_lines(installer_log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], ordered_json::array({"/S", "/UPDATE"}));
  // The installer's recorded start must not come before the reap time, allowing 1 ms for rounding
  // between clocks.
  EXPECT_GE(runs[0]["time"].get<double>(), std::chrono::duration<double>(reaped_at.time_since_epoch()).count() - 0.001);
  const std::string log = read_or_empty(home / "logs/tarn.log");
  EXPECT_EQ(count(log, "Update 0.6.0 (1a2b3c4) downloaded and verified; running the installer"), 1u) << log;
}

// A forwarder: a copy of tarn-test named Tarn.exe beside the marker, with no uninstaller.
TEST(UpdateRoad, AForwarderHandsItsStartToTheInstalledBuild) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir t;
  const fs::path local = t / "local";
  const fs::path installed = local / "Programs/Tarn/Tarn.exe";
  fs::create_directories(installed.parent_path());
  // recorder.py stands in for the installed build and records the arguments and working directory
  // it was started with.
  fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes/recorder.py", installed);
  fs::permissions(installed, fs::perms::owner_all);
  fs::create_directories(t / "old");
  fs::copy_file(program("tarn-test"), t / "old/Tarn.exe");
  // The marker file beside old/Tarn.exe makes that copy a forwarder.
  tarn_test::write_file(t / "old/tarn-handover.txt", "");
  const fs::path home = t / "home";
  const pid_t pid = start(t / "old/Tarn.exe", home,
                          {"LOCALAPPDATA=" + local.string(), "TARN_FAKE_RECORDER_LOG=" + (t / "recorder.log").string()},
                          t / "out", {"a", "b", "--handed-over", "c"});
  EXPECT_EQ(wait_exit(pid, 20s), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(t / "recorder.log"); }, 10s));
  const auto starts = tarn_test::json_lines(t / "recorder.log");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], ordered_json::array({"a", "b", "c", "--handed-over"}));
  EXPECT_EQ(starts[0]["cwd"], installed.parent_path().string());
  // No host.json: the forwarder never got as far as serving.
  EXPECT_FALSE(fs::exists(home / "runtime/host.json"));
  const std::string log = read_or_empty(home / "logs/tarn.log");
  EXPECT_EQ(count(log, " INFO tarn_core::update::handover: Started from " + (t / "old/Tarn.exe").string() +
                           ", where an older Tarn was; handed over to " + installed.string() + "\n"),
            1u)
      << log;
  EXPECT_EQ(count(log, " starting in "), 0u) << "the forwarder ends before the start line";
}

TEST(UpdateRoad, AnInstalledCopyRemovesTheForwarders) {
  REQUIRE_PROGRAM("tarn-test");
  tarn_test::TempDir t;
  const fs::path local = t / "local";
  const fs::path installed = local / "Programs/Tarn/Tarn.exe";
  fs::create_directories(installed.parent_path());
  fs::copy_file(program("tarn-test"), installed);
  // The uninstaller beside Tarn.exe marks this copy as the installed build.
  tarn_test::write_file(installed.parent_path() / "uninstall.exe", "");
  // Two forwarder folders, one nested inside the other.
  for (const fs::path& folder : {local / "Tarn/app", local / "Tarn"}) {
    tarn_test::write_file(folder / "Tarn.exe", "old forwarder");
    tarn_test::write_file(folder / "tarn-handover.txt", "");
  }
  const fs::path home = t / "home";
  const pid_t pid = start(installed, home, {"LOCALAPPDATA=" + local.string()}, t / "out", {"--handed-over"});
  // The nested app folder goes completely, while in the outer folder only Tarn.exe and the marker
  // are removed, and the folder itself remains.
  EXPECT_TRUE(eventually([&] { return !fs::exists(local / "Tarn/app") && !fs::exists(local / "Tarn/Tarn.exe"); }, 20s));
  EXPECT_TRUE(fs::exists(local / "Tarn"));
  EXPECT_FALSE(fs::exists(local / "Tarn/tarn-handover.txt"));
  const std::string log = read_or_empty(home / "logs/tarn.log");
  // One log line for each of the two forwarders.
  EXPECT_EQ(count(log, "Removed the Tarn.exe the installer had left in "), 2u) << log;
  // The clean-up comes before the signal handlers are in place: stop it only once it serves.
  EXPECT_TRUE(eventually([&] { return fs::exists(home / "runtime/host.json"); }, 20s));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 20s), 0);
}

}  // namespace
