/*
 * Tests that Paths finds its root from an injected environment lookup, and that it creates the
 * data and logs folders, reporting "Could not create" with the folder's path when that fails. They
 * also check the fixed layout of derived paths, that ensure_runtime_dirs can run twice and stops
 * at its first failure, and how the shared models folder is chosen. Every test works inside a
 * temporary folder. The root-finding table also moves the working folder there, so relative and
 * fallback roots land inside it too.
 */
#include "tarn_core/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "support/test_support.h"
#include "tarn_core/runtime/backend.h"

namespace tarn_core {
namespace {

namespace fs = std::filesystem;

// Names missing from the map return nullopt. A name mapped to "" is still present, so the tables
// can tell an unset variable from an empty one.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Changes the process-wide working folder for one scope and restores the saved one in the
// destructor. Every thread of the process sees the change while it lasts.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(Paths, ResolveTable) {
  tarn_test::TempDir tmp;
  // The working folder must be the temp folder before resolving, because the "rel/h" row and the
  // empty-environment row both resolve against it.
  CwdGuard cwd(tmp.path());
  const std::string t = tmp.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    fs::path expected;
  };
  // The rows show the order of precedence. TARN_RS_HOME comes first: it is trimmed, normalised
  // ("a/../b/./c/" gives "b/c") and taken relative to the working folder. Then come
  // LOCALAPPDATA/Tarn-rs, USERPROFILE/.tarn-rs and HOME/.tarn-rs, and last .tarn-rs in the working
  // folder. A blank TARN_RS_HOME or LOCALAPPDATA is skipped, and so is a TARN_RS_HOME holding a
  // \xff byte. An empty USERPROFILE stops the search before HOME and ends in the working folder.
  const Case cases[] = {
      {{{"TARN_RS_HOME", "  " + t + "/home  "}}, tmp / "home"},
      {{{"TARN_RS_HOME", "   "}, {"LOCALAPPDATA", t + "/local"}}, tmp / "local/Tarn-rs"},
      {{{"TARN_RS_HOME", "rel/h"}}, tmp / "rel/h"},
      {{{"TARN_RS_HOME", t + "/a/../b/./c/"}}, tmp / "b/c"},
      {{}, tmp / ".tarn-rs"},
      {{{"LOCALAPPDATA", " "}, {"USERPROFILE", t + "/prof"}}, tmp / "prof/.tarn-rs"},
      {{{"USERPROFILE", ""}, {"HOME", t + "/h"}}, tmp / ".tarn-rs"},
      {{{"HOME", t + "/h"}}, tmp / "h/.tarn-rs"},
      {{{"TARN_RS_HOME", "bad\xff"}, {"HOME", t + "/h2"}}, tmp / "h2/.tarn-rs"},
      // LOCALAPPDATA is used untrimmed.
      {{{"LOCALAPPDATA", t + "/sp "}}, tmp / "sp /Tarn-rs"},
  };
  // Each successful resolve also creates data and logs under the root, so every row checks both
  // folders.
  for (const auto& c : cases) {
    auto p = Paths::resolve(env_of(c.env));
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_EQ(p->root(), c.expected);
    EXPECT_TRUE(fs::is_directory(p->data_dir()));
    EXPECT_TRUE(fs::is_directory(p->logs_dir()));
  }
}

// A regular file already sits where the data folder belongs, so creating it fails. The message
// names exactly that path.
TEST(Paths, FileWhereDataMustGoFails) {
  tarn_test::TempDir tmp;
  tarn_test::write_file(tmp / "home/data", "x");
  auto p = Paths::resolve(env_of({{"TARN_RS_HOME", (tmp / "home").string()}}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "Could not create " + (tmp / "home/data").string());
}

// Here the failing component is "file", higher up than the data folder, yet the message still
// names home/data.
TEST(Paths, HomeBelowAFileFails) {
  tarn_test::TempDir tmp;
  tarn_test::write_file(tmp / "file", "x");
  auto p = Paths::resolve(env_of({{"TARN_RS_HOME", (tmp / "file/home").string()}}));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "Could not create " + (tmp / "file/home/data").string());
}

// Paths::at takes the root as given, without resolving or creating anything. Every accessor is a
// fixed relative path under that root.
TEST(Paths, Layout) {
  const Paths p = Paths::at("/h");
  EXPECT_EQ(p.settings_file(), "/h/data/settings.json");
  EXPECT_EQ(p.log_file(), "/h/logs/tarn.log");
  EXPECT_EQ(p.runtime_bin_dir(runtime::Backend::Vulkan), "/h/runtime/bin/vulkan");
  EXPECT_EQ(p.runtime_bin_dir(runtime::Backend::Cuda), "/h/runtime/bin/cuda");
  EXPECT_EQ(p.runtime_downloads_dir(), "/h/runtime/downloads");
  EXPECT_EQ(p.tmp_dir(), "/h/tmp");
  EXPECT_EQ(p.add_ons_dir(), "/h/add-ons");
}

// The second call succeeding shows that folders which already exist are accepted. The later half
// puts a file at runtime/logs. Then downloads, made before it, remains, while models, which comes
// after it, is never made.
TEST(Paths, EnsureRuntimeDirsTwiceAndStopsAtFirstFailure) {
  tarn_test::TempDir tmp;
  const Paths p = Paths::at(tmp / "h");
  ASSERT_TRUE(p.ensure_runtime_dirs().ok());
  ASSERT_TRUE(p.ensure_runtime_dirs().ok());
  for (const char* d : {"runtime/downloads", "runtime/logs", "models", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(tmp / ("h/" + std::string(d)))) << d;
  }
  const Paths q = Paths::at(tmp / "q");
  tarn_test::write_file(tmp / "q/runtime/logs", "x");
  auto r = q.ensure_runtime_dirs();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not create " + (tmp / "q/runtime/logs").string());
  EXPECT_TRUE(fs::is_directory(tmp / "q/runtime/downloads"));
  EXPECT_FALSE(fs::exists(tmp / "q/models"));
}

// TARN_RS_SHARED_MODELS is trimmed and wins when it names an existing folder other than the home's
// own models folder, even when reached through "..". A blank value gives nullopt instead of
// falling back to LOCALAPPDATA/Tarn/models, which is used only when the variable is absent. A
// file, a missing path or no variables at all also give nullopt.
TEST(Paths, SharedModelsTable) {
  tarn_test::TempDir tmp;
  const Paths p = Paths::at(tmp / "home");
  fs::create_directories(tmp / "home/models");
  fs::create_directories(tmp / "local/Tarn/models");
  fs::create_directories(tmp / "other");
  tarn_test::write_file(tmp / "afile", "x");
  const std::string t = tmp.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{{"TARN_RS_SHARED_MODELS", "  "}, {"LOCALAPPDATA", t + "/local"}}, std::nullopt},
      {{{"LOCALAPPDATA", t + "/local"}}, tmp / "local/Tarn/models"},
      {{{"TARN_RS_SHARED_MODELS", " " + t + "/other "}}, tmp / "other"},
      {{{"TARN_RS_SHARED_MODELS", t + "/home/models"}}, std::nullopt},
      {{{"TARN_RS_SHARED_MODELS", t + "/home/x/../models"}}, std::nullopt},
      {{{"TARN_RS_SHARED_MODELS", t + "/afile"}}, std::nullopt},
      {{{"TARN_RS_SHARED_MODELS", t + "/missing"}}, std::nullopt},
      {{}, std::nullopt},
  };
  // The row index goes into each failure message, since rows differ only in their maps.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(p.shared_models_dir(env_of(cases[i].env)), cases[i].expected);
  }
}

}  // namespace
}  // namespace tarn_core
