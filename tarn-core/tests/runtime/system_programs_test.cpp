// The search for the computer's programs (the engines folder, PATH, what it logs), and what the engine
// packages and the GPU locator answer from it.
#include "tarn_core/runtime/system_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/runtime/engine_packages.h"

namespace fs = std::filesystem;
using namespace tarn_core;
using namespace tarn_core::runtime;
using tarn_test::TempDir;
using tarn_test::write_file;

namespace {

// Counts non-overlapping matches: each search resumes just past the previous match, so "aa" occurs
// once in "aaa", not twice.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Writes a one-line shell script and sets its permission bits. The default 0755 makes it runnable,
// while the 0644 row below gives a file that exists but cannot be run.
void program_at(const fs::path& p, mode_t mode = 0755) {
  write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

// Every row searches for sd-cli in the same layout. There are runnable copies in engines, first
// and second, a non-runnable copy in plain, a directory named sd-cli in folder, a link to second's
// copy in linked, a broken link in dangling, and a plain file a-file that is no directory.
TEST(SystemPrograms, FindsTheProgramInTheEnginesFolderOrAlongPath) {
  TempDir t;
  program_at(t / "engines/sd-cli");
  program_at(t / "first/sd-cli");
  program_at(t / "second/sd-cli");
  program_at(t / "plain/sd-cli", 0644);
  fs::create_directories(t / "folder/sd-cli");
  fs::create_directories(t / "linked");
  fs::create_symlink(t / "second/sd-cli", t / "linked/sd-cli");
  fs::create_directories(t / "dangling");
  fs::create_symlink(t / "nowhere", t / "dangling/sd-cli");
  write_file(t / "a-file", "");
  // Kept as strings so rows can join the two PATH folders with ':' in either order.
  const std::string second = (t / "second").string(), first = (t / "first").string();

  // An empty engines means the setting is absent and PATH is searched. A set value is searched
  // alone: the empty-engines row finds nothing although first/sd-cli is on PATH. found is the
  // expected answer, nullopt when nothing qualifies.
  const struct {
    const char* name;
    std::optional<std::string> engines;
    std::string path;
    std::optional<fs::path> found;
  } cases[] = {
      {"the engines folder", (t / "engines").string(), first, t / "engines/sd-cli"},
      {"only the engines folder when set", (t / "empty-engines").string(), first, std::nullopt},
      {"an engines folder that does not exist", (t / "missing").string(), first, std::nullopt},
      {"an engines setting naming a file", (t / "a-file").string(), first, std::nullopt},
      {"a relative engines setting", std::string("engines"), first, std::nullopt},
      {"a blank engines setting reads as unset", std::string(" \t"), first, t / "first/sd-cli"},
      {"no execute bit", (t / "plain").string(), first, std::nullopt},
      {"a folder in the program's place", (t / "folder").string(), first, std::nullopt},
      {"a link to a program", (t / "linked").string(), first, t / "linked/sd-cli"},
      {"a link to nothing", (t / "dangling").string(), first, std::nullopt},
      {"PATH in its order", std::nullopt, second + ":" + first, t / "second/sd-cli"},
      {"PATH past a folder without it", std::nullopt, (t / "plain").string() + ":" + first, t / "first/sd-cli"},
      {"PATH's empty and relative entries are passed over", std::nullopt, ":engines:.", std::nullopt},
      {"an empty PATH", std::nullopt, "", std::nullopt},
  };
  // Made after the table, which only holds path strings, and before the loop reads it; the folder
  // exists but holds nothing.
  fs::create_directories(t / "empty-engines");
  // A relative entry would find this one if it were read against the current folder.
  const fs::path cwd = fs::current_path();
  // The switch is process-wide and lasts until the restore after the loop. "." finds nothing here
  // because t itself holds no sd-cli, so only the "engines" entries test relative reading.
  fs::current_path(t.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view points into c.engines, which outlives the call.
    const auto search = find_program("sd-cli", c.engines ? std::optional<std::string_view>(*c.engines) : std::nullopt,
                                     c.path);
    EXPECT_EQ(search.path, c.found);
    // why_not is filled exactly when nothing is found, and it is printed on failure to show the
    // reason.
    EXPECT_EQ(search.why_not.empty(), c.found.has_value()) << search.why_not;
    // Only a setting that names no usable folder is a fault of the setting.
    const std::string_view name(c.name);
    // Classified by row name. The file, relative, missing-folder and blank rows match, but the
    // blank one finds first/sd-cli through PATH and so is not a bad setting. The existing but
    // empty folder does not match either, so it is not blamed.
    const bool unusable = name.find("engines setting") != name.npos || name.find("does not exist") != name.npos;
    EXPECT_EQ(search.bad_setting, unusable && !c.found) << search.why_not;
    if (search.path) {
      // Even the linked row returns the link's own path, t/linked/sd-cli, not its target in
      // second.
      EXPECT_TRUE(search.path->is_absolute());
    }
  }
  // Puts the working directory back so later tests in the same process resolve relative paths as
  // before.
  fs::current_path(cwd);
}

// One lookup object is asked twice before the program exists and twice after. The log must hold
// each message once, and the later find shows that a miss is not remembered.
TEST(SystemPrograms, EachFindingIsLoggedOnceAndAProgramPutInPlaceLaterIsFound) {
  TempDir t;
  fs::create_directories(t / "engines");
  ::setenv("TARN_RS_ENGINES", (t / "engines").c_str(), 1);
  tarn_test::LogCapture log;
  const SystemPrograms lookup = system_programs();
  EXPECT_FALSE(lookup("llama-server"));
  EXPECT_FALSE(lookup("llama-server"));
  // The program appears between calls while the same lookup object is still in use.
  program_at(t / "engines/llama-server");
  EXPECT_EQ(lookup("llama-server"), t / "engines/llama-server");
  EXPECT_EQ(lookup("llama-server"), t / "engines/llama-server");
  ::unsetenv("TARN_RS_ENGINES");
  const std::string text = log.text();
  const std::string used = "Using llama-server from this computer: " + (t / "engines/llama-server").string();
  // Two successful lookups and two misses each leave a single log line.
  EXPECT_EQ(count(text, used), 1u) << text;
  EXPECT_EQ(count(text, "No llama-server in the folder that TARN_RS_ENGINES names"), 1u) << text;
}

// With the computer's programs the packages are never read: a program found is installed, one missing
// fails at once with its sentence, and Zell is never there.
TEST(SystemPrograms, EnginePackagesAnswerFromTheLookup) {
  TempDir home;
  // Starts empty. The lambda captures it by reference, so assigning it below changes what the
  // already created packages see.
  std::optional<fs::path> sd;
  const SystemPrograms lookup = [&](std::string_view name) -> std::optional<fs::path> {
    if (name == "sd-cli") return sd;
    return std::nullopt;
  };
  // An installed package record is not what counts.
  write_file(home / "runtime/bin/cpu/installed.json", R"({"component":"llama","version":"b10752"})");
  // Passing a lookup puts the packages in the mode that uses_system_programs reports, with Paths
  // rooted at the temporary home.
  auto created = EnginePackages::create(Paths::at(home.path()), std::make_shared<const downloader::Client>(),
                                        builtin_engines_text(), lookup);
  ASSERT_TRUE(created.ok());
  auto& p = **created;
  EXPECT_TRUE(p.uses_system_programs());
  // The lookup ignores the backend, so every backend gets the same answers. No version or outdated
  // state is reported for a program taken from the computer.
  for (Backend b : {Backend::Cuda, Backend::Vulkan, Backend::Cpu}) {
    EXPECT_FALSE(p.is_installed(Component::Llama, b));
    EXPECT_FALSE(p.is_installed(Component::Sd, b));
    EXPECT_FALSE(p.is_outdated(Component::Llama, b));
    EXPECT_FALSE(p.installed_version(Component::Llama, b));
  }
  // Installing a program the lookup cannot find fails at once with the engine-missing kind. Its
  // message tells the user where to put the program.
  auto missing = p.install(Component::Llama, Backend::Cpu, {}, rt::CancellationToken());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(kEngineMissingKind));
  EXPECT_EQ(missing.error().message(),
            "llama-server is not on this computer: put it on PATH or in the folder that TARN_RS_ENGINES names.");
  // Package records and the GPU locator also fail while neither sd-cli nor llama-server is known.
  EXPECT_FALSE(p.packages(Component::Sd, Backend::Cuda).ok());
  EXPECT_FALSE(engine_locator(*created)());

  // From here the lookup answers sd-cli, and the same packages object reflects this without being
  // recreated.
  sd = home / "bin/sd-cli";
  EXPECT_TRUE(p.is_installed(Component::Sd, Backend::Cuda));
  // The found path is returned as given; the candidate names ending in .exe do not change the
  // answer.
  EXPECT_EQ(p.binary(Component::Sd, Backend::Cuda, {"sd-cli.exe", "sd.exe"}), *sd);
  auto record = p.packages(Component::Sd, Backend::Cuda);
  ASSERT_TRUE(record.ok());
  // The record is valid but lists no files.
  EXPECT_TRUE(record->files.empty());
  // Install succeeds with true on a backend not queried before, and no runtime/downloads folder
  // appears.
  auto installed = p.install(Component::Sd, Backend::Vulkan, {}, rt::CancellationToken());
  ASSERT_TRUE(installed.ok());
  EXPECT_TRUE(*installed);
  EXPECT_FALSE(fs::exists(home / "runtime/downloads"));

  // Zell does not follow the lookup: it is never installed, and installing it gives the
  // Windows-only message.
  EXPECT_FALSE(p.is_installed(Component::Zell, Backend::Cuda));
  auto zell = p.install(Component::Zell, Backend::Cuda, {}, rt::CancellationToken());
  ASSERT_FALSE(zell.ok());
  EXPECT_EQ(zell.error().message(), "Zell runs only in Tarn for Windows.");
}

// The locator returns exactly the path the lookup gives for llama-server, even though no file
// exists there.
TEST(SystemPrograms, TheGpuLocatorListsThroughTheComputersLlamaServer) {
  TempDir home;
  const fs::path server = home / "bin/llama-server";
  auto created = EnginePackages::create(Paths::at(home.path()), std::make_shared<const downloader::Client>(),
                                        builtin_engines_text(),
                                        [&](std::string_view name) -> std::optional<fs::path> {
                                          if (name == "llama-server") return server;
                                          return std::nullopt;
                                        });
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(engine_locator(*created)(), server);
}

}  // namespace
