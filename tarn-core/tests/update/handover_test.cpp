// The start-up hand-over: what counts as a forwarder, where the installed build is found, the
// forwarded command line, both start attempts, and the clean-up of forwarders.
#include "tarn_core/update/handover.h"

#include <gtest/gtest.h>

#include <map>

#include "log_capture.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace handover = tarn_core::update::handover;
using namespace std::chrono_literals;
using tarn_core::process::DetachedCommand;

// Builds an environment lookup from a fixed map. The lambda holds its own copy of the map, so the
// returned function stays valid after the caller's map is gone, and any name not in the map reads
// as unset.
tarn_core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The forwarder rule these cases pin: an executable named Tarn.exe in any letter case, with
// tarn-handover.txt beside it and no uninstall.exe there. An installed copy beside the marker, a
// missing marker or another executable name each make it no forwarder.
TEST(HandOver, WhatIsAForwarder) {
  tarn_test::TempDir t;
  // Writes each named file into a subfolder of the temp dir and returns that subfolder, so a case
  // can form its path as folder(...) / "Tarn.exe".
  auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
    for (const auto& f : files) tarn_test::write_file(t / name / f, "x");
    return t / name;
  };
  struct Case {
    const char* name;
    fs::path exe;
    bool forwarder;
  };
  const std::vector<Case> cases = {
      {"Tarn.exe beside the marker", folder("a", {"Tarn.exe", "tarn-handover.txt"}) / "Tarn.exe", true},
      {"TARN.EXE beside the marker", folder("b", {"TARN.EXE", "tarn-handover.txt"}) / "TARN.EXE", true},
      {"an installed copy", folder("c", {"Tarn.exe", "tarn-handover.txt", "uninstall.exe"}) / "Tarn.exe", false},
      {"no marker", folder("d", {"Tarn.exe"}) / "Tarn.exe", false},
      {"another name", folder("e", {"tarn", "tarn-handover.txt"}) / "tarn", false},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this loop body, so a failing
    // row can be told apart from the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handover::is_forwarder(c.exe), c.forwarder);
  }
}

// The lookup order these cases pin: the registry folder is used first, but only when it holds
// Tarn.exe. Otherwise LOCALAPPDATA/Programs/Tarn/Tarn.exe is used. An unset or empty LOCALAPPDATA,
// or neither file present, gives no build.
TEST(HandOver, InstalledBuildAndForwarderFolders) {
  tarn_test::TempDir t;
  tarn_test::write_file(t / "registry/Tarn.exe", "x");
  fs::create_directories(t / "empty");
  tarn_test::write_file(t / "local/Programs/Tarn/Tarn.exe", "x");
  fs::create_directories(t / "bare");
  // The "neither" case points LOCALAPPDATA at bare, an empty folder, so the fallback path has no
  // Tarn.exe to find.
  const std::string local = (t / "local").string();
  struct Case {
    const char* name;
    std::optional<fs::path> registry;
    std::map<std::string, std::string> env;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"the registry's folder", t / "registry", {{"LOCALAPPDATA", local}}, t / "registry/Tarn.exe"},
      {"a registry folder without Tarn.exe", t / "empty", {{"LOCALAPPDATA", local}}, t / "local/Programs/Tarn/Tarn.exe"},
      {"an empty registry value", fs::path(), {{"LOCALAPPDATA", local}}, t / "local/Programs/Tarn/Tarn.exe"},
      {"neither", t / "empty", {{"LOCALAPPDATA", (t / "bare").string()}}, std::nullopt},
      {"no LOCALAPPDATA", std::nullopt, {}, std::nullopt},
      {"an empty LOCALAPPDATA", std::nullopt, {{"LOCALAPPDATA", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry seam is a lambda returning the case's value, so the real registry is never
    // consulted in this loop.
    EXPECT_EQ(handover::installed_build([&] { return c.registry; }, env_of(c.env)), c.found);
  }
  // With LOCALAPPDATA set to "/l", the app subfolder comes first and its parent second; the vector
  // comparison makes that order part of the contract.
  EXPECT_EQ(handover::forwarder_folders(env_of({{"LOCALAPPDATA", "/l"}})),
            (std::vector<fs::path>{"/l/Tarn/app", "/l/Tarn"}));
  EXPECT_TRUE(handover::forwarder_folders(env_of({{"LOCALAPPDATA", ""}})).empty());
  EXPECT_TRUE(handover::forwarder_folders(env_of({})).empty());
  // The real registry lookup is expected to find nothing in the environment these tests run in.
  EXPECT_EQ(handover::registry_install_folder(), std::nullopt);
}

// Only an argument exactly equal to --handed-over counts, at any position including the first. A
// value form such as --handed-over=1 or another letter case does not.
TEST(HandOver, ArgumentsFlag) {
  struct Case {
    std::vector<std::string> args;
    bool handed_over;
  };
  for (const Case& c : std::vector<Case>{{{"tarn"}, false},
                                         {{"tarn", "--handed-over"}, true},
                                         {{"tarn", "a", "--handed-over", "b"}, true},
                                         {{"--handed-over"}, true},
                                         {{"tarn", "--handed-over=1", "--Handed-over"}, false}}) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(handover::was_handed_over(c.args), c.handed_over);
  }
}

// Each case runs hand_over through seams for the current executable, the installed build and the
// starter. The starter records the flags and command of every start attempt and fails the first
// `failures` of them.
TEST(HandOver, StartsTheInstalledBuild) {
  tarn_test::TempDir t;
  tarn_test::write_file(t / "old/Tarn.exe", "x");
  tarn_test::write_file(t / "old/tarn-handover.txt", "");
  tarn_test::write_file(t / "Programs/Tarn/Tarn.exe", "x");
  // link.exe is a symlink to the forwarder, so an installed build given as link.exe resolves to
  // the running executable itself and must not be started.
  fs::create_symlink(t / "old/Tarn.exe", t / "link.exe");
  const fs::path forwarder = t / "old/Tarn.exe";
  const fs::path installed = t / "Programs/Tarn/Tarn.exe";
  // This expected warning is shared by the three cases that have no distinct installed file: no
  // build, a folder in its place, or the executable itself.
  const std::string warn_stands_in = " WARN tarn_core::update::handover: " + forwarder.string() +
                                     " stands in for an installed Tarn, but none was found; running from here";
  struct Case {
    const char* name;
    fs::path exe;
    std::optional<fs::path> installed;
    int failures;
    bool handed_over;
    std::vector<uint32_t> flags;
    std::string log;
  };
  // A first start uses one flag value. If it fails, a second attempt follows with another value.
  // After two failures hand_over gives up, logs the second error and returns false, so the current
  // executable keeps running.
  const std::vector<Case> cases = {
      {"handed over at the first start", forwarder, installed, 0, true, {0x01000200},
       " INFO tarn_core::update::handover: Started from " + forwarder.string() +
           ", where an older Tarn was; handed over to " + installed.string()},
      {"the second start without breakaway", forwarder, installed, 1, true, {0x01000200, 0x00000200}, ""},
      {"neither start", forwarder, installed, 2, false, {0x01000200, 0x00000200},
       " WARN tarn_core::update::handover: Could not start " + installed.string() + " from " + forwarder.string() +
           ": refused 2; running from here"},
      {"no installed build", forwarder, std::nullopt, 0, false, {}, warn_stands_in},
      {"an installed build that is not a file", forwarder, t / "Programs/Tarn", 0, false, {}, warn_stands_in},
      {"the installed build is this executable", forwarder, t / "link.exe", 0, false, {}, warn_stands_in},
      {"not a forwarder", installed, installed, 0, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    std::vector<uint32_t> flags;
    std::vector<DetachedCommand> started;
    handover::HandOverSeams seams;
    seams.current_exe = [&] { return std::optional<fs::path>(c.exe); };
    seams.installed_build = [&] { return c.installed; };
    seams.starter = [&](const DetachedCommand& cmd, uint32_t f) -> tarn_core::Result<void> {
      flags.push_back(f);
      started.push_back(cmd);
      // Attempt n fails while n is at most the case's failures, with the text "refused n". With
      // failures 2, the warning therefore quotes "refused 2", the last attempt's error.
      if (static_cast<int>(flags.size()) <= c.failures) return tarn_core::Error("refused " + std::to_string(flags.size()));
      return tarn_core::ok();
    };
    // The argument trace: the program name is dropped, both --handed-over copies are removed and
    // one is appended at the end. So {exe, a, b, --handed-over, c, --handed-over} becomes {a, b,
    // c, --handed-over} on every attempt.
    EXPECT_EQ(handover::hand_over({c.exe.string(), "a", "b", "--handed-over", "c", "--handed-over"}, seams), c.handed_over);
    EXPECT_EQ(flags, c.flags);
    for (const auto& cmd : started) {
      EXPECT_EQ(cmd.program, installed);
      EXPECT_EQ(cmd.args, (std::vector<std::string>{"a", "b", "c", "--handed-over"}));
      // The installed build starts in its own folder, with stdout and stderr inherited from this
      // process.
      EXPECT_EQ(cmd.cwd, installed.parent_path());
      EXPECT_EQ(cmd.stdout_mode, tarn_core::process::Stdio::Inherit);
      EXPECT_EQ(cmd.stderr_mode, tarn_core::process::Stdio::Inherit);
    }
    // An empty expected log means silence only where nothing was handed over. The second-start
    // case hands over, yet its log is not checked.
    if (c.log.empty()) {
      if (!c.handed_over) {
        EXPECT_EQ(log.text(), "");
      }
    } else {
      // Each log line begins with a prefix before the level, so the expected text starts at the
      // space before the level and must end a line.
      EXPECT_NE(log.text().find(c.log + "\n"), std::string::npos) << log.text();
    }
  }
}

// The removal rules these cases pin: no marker, or an uninstall.exe beside it, leaves everything.
// Without a hand-over the marker must be at least ten minutes old: 599s and a time in the future
// stay, 600s goes. After a hand-over the marker goes whatever its age.
TEST(HandOver, CleaningAForwarderFolder) {
  const auto now = std::chrono::system_clock::now();
  enum Remove { Works, Busy, BusyTwice };
  struct Case {
    const char* name;
    std::string folder;  // its name
    std::vector<std::string> files;
    std::chrono::seconds marker_age;
    bool handed_over;
    Remove remove;
    std::string result;  // "removed", "nothing", or the error
    std::vector<std::string> left;
    int sleeps;
  };
  const std::vector<std::string> forwarder = {"Tarn.exe", "tarn-handover.txt"};
  const std::vector<Case> cases = {
      {"no marker", "Tarn", {"Tarn.exe"}, 9999s, true, Works, "nothing", {"Tarn.exe"}, 0},
      {"an installed copy lives here", "Tarn", {"Tarn.exe", "tarn-handover.txt", "uninstall.exe"}, 9999s, true, Works,
       "nothing", {"Tarn.exe", "tarn-handover.txt", "uninstall.exe"}, 0},
      {"a young marker", "Tarn", forwarder, 599s, false, Works, "nothing", forwarder, 0},
      {"a marker from the future", "Tarn", forwarder, -3600s, false, Works, "nothing", forwarder, 0},
      {"a marker ten minutes old", "Tarn", forwarder, 600s, false, Works, "removed", {}, 0},
      {"handed over, a young marker", "Tarn", forwarder, 0s, true, Works, "removed", {}, 0},
      {"no Tarn.exe left, only the marker", "Tarn", {"tarn-handover.txt"}, 0s, true, Works, "removed", {}, 0},
      {"the app folder goes once empty", "app", forwarder, 0s, true, Works, "removed", {}, 0},
      {"an app folder holding more stays", "APP", {"Tarn.exe", "tarn-handover.txt", "notes.txt"}, 0s, true, Works,
       "removed", {"notes.txt"}, 0},
      {"Tarn.exe busy twice", "Tarn", forwarder, 0s, true, BusyTwice, "removed", {}, 2},
      {"Tarn.exe busy throughout", "app", forwarder, 0s, true, Busy, "Device or resource busy",
       {"Tarn.exe", "tarn-handover.txt"}, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir t;
    const fs::path folder = t / c.folder;
    fs::create_directories(folder);
    for (const auto& f : c.files) tarn_test::write_file(folder / f, "x");
    // The marker is back-dated from the same `now` that clean_forwarder receives, so an age of
    // 600s is exactly ten minutes at the check and the boundary case is deterministic.
    if (fs::exists(folder / "tarn-handover.txt")) {
      fs::last_write_time(folder / "tarn-handover.txt",
                          std::chrono::file_clock::from_sys(now - c.marker_age));
    }
    int tries = 0, sleeps = 0;
    handover::CleanSeams seams;
    // Fails removal of Tarn.exe with a busy error as the case asks: Busy on every try, BusyTwice
    // on the first two. Every other path is removed for real.
    seams.remove = [&](const fs::path& p) -> std::error_code {
      if (p.filename() == "Tarn.exe") {
        ++tries;
        if (c.remove == Busy || (c.remove == BusyTwice && tries <= 2)) return std::make_error_code(std::errc::device_or_resource_busy);
      }
      std::error_code ec;
      // fs::remove returns false without an error when the path is absent. The seam turns that
      // into no_such_file_or_directory, so a vanished file comes back as a failure.
      if (!fs::remove(p, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
      return ec;
    };
    // Every retry pause must be 500 ms. Pauses are counted here, not slept.
    seams.sleep = [&](std::chrono::milliseconds pause) {
      EXPECT_EQ(pause, 500ms);
      ++sleeps;
    };
    // 20 is the attempt limit. A Tarn.exe busy throughout is tried 20 times with 19 pauses between
    // tries, and its error text is the result. BusyTwice succeeds on the third try after 2 pauses.
    auto r = handover::clean_forwarder(folder, c.handed_over, now, 20, seams);
    // Maps the result to one text: the error's full message, or "removed" or "nothing".
    const std::string result = !r ? r.error().full() : *r == handover::Cleaned::Removed ? "removed" : "nothing";
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.remove == Busy) {
      EXPECT_EQ(tries, 20);
    }
    std::vector<std::string> left;
    if (fs::exists(folder))
      for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // Only a folder named exactly "app" is itself removed, and only once empty. A "Tarn" folder
    // stays even with nothing left in it, and "APP" still holds notes.txt.
    const bool folder_gone = c.result == "removed" && c.left.empty() && c.folder == "app";
    EXPECT_EQ(fs::exists(folder), !folder_gone);
  }
}

// In the LOCALAPPDATA/Tarn layout, the app folder's forwarder goes together with the folder.
// Tarn/Tarn.exe refuses with permission denied, so it stays with its marker for a later start.
// Each folder gets its own log line.
TEST(HandOver, CleanupLogsEachFolder) {
  tarn_test::TempDir t;
  for (const char* f : {"Tarn/app/Tarn.exe", "Tarn/app/tarn-handover.txt", "Tarn/Tarn.exe", "Tarn/tarn-handover.txt"})
    tarn_test::write_file(t / f, "x");
  tarn_test::LogCapture log;
  handover::CleanSeams seams;
  // The pause seam does nothing, so any retries run at once.
  seams.sleep = [](std::chrono::milliseconds) {};
  seams.remove = [&](const fs::path& p) -> std::error_code {
    if (p == t / "Tarn/Tarn.exe") return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
  // cleanup takes the clock as a function, here system_clock::now itself, and takes its folders
  // from forwarder_folders. handed_over is true, so the fresh markers' age holds nothing back.
  handover::cleanup(handover::forwarder_folders(env_of({{"LOCALAPPDATA", t.path().string()}})), true,
                    std::chrono::system_clock::now, seams);
  EXPECT_FALSE(fs::exists(t / "Tarn/app"));
  EXPECT_TRUE(fs::exists(t / "Tarn/tarn-handover.txt")) << "the marker stays for the next start";
  const std::string text = log.text();
  EXPECT_NE(text.find(" INFO tarn_core::update::handover: Removed the Tarn.exe the installer had left in " +
                      (t / "Tarn/app").string() + " for the old Tarn's updater\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" WARN tarn_core::update::handover: Could not remove the Tarn.exe left in " + (t / "Tarn").string() +
                      ": Permission denied; trying again at the next start\n"),
            std::string::npos)
      << text;
}

}  // namespace
