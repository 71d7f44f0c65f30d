/*
 * Tests loading the window module. A missing file, a non-library file and a real library lacking
 * the entry are each refused with the path and the loader's reason. The built module next to the
 * executable loads. A Window-mode build given a bad module falls back to headless and logs exactly
 * one warning naming it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "context.h"
#include "log_capture.h"
#include "shell/shell.h"
#include "shell/window.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// A real shared library that does not carry the window's entry.
fs::path library_without_the_entry() {
  // fopen lives in the C library, so dladdr reports that library's file: a genuine shared object
  // with no tarn_window_make_backend export. On failure an empty path is returned, which the tests
  // reject.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&std::fopen), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

struct BadModule {
  const char* name;
  fs::path path;
  const char* why;  // part of the loader's own reason
};

std::vector<BadModule> bad_modules(const tarn_test::TempDir& temp) {
  // 256 'x' bytes under the module's own name: a file the loader opens but cannot parse as ELF.
  tarn_test::write_file(temp.path() / "text" / tarn_shell::kWindowModuleName, std::string(256, 'x'));
  return {
      {"missing", temp.path() / "gone" / tarn_shell::kWindowModuleName, "No such file"},
      {"not a library", temp.path() / "text" / tarn_shell::kWindowModuleName, "ELF header"},
      {"no entry", library_without_the_entry(), tarn_shell::kWindowModuleEntry},
  };
}

TEST(WindowModule, RefusedModulesSayWhichAndWhy) {
  tarn_test::TempDir temp;
  for (const BadModule& c : bad_modules(temp)) {
    SCOPED_TRACE(c.name);
    // An empty path here means dladdr could not name the C library.
    ASSERT_FALSE(c.path.empty());
    auto loaded = tarn_shell::load_window_module(c.path);
    ASSERT_FALSE(loaded);
    const std::string text = loaded.error().full();
    EXPECT_NE(text.find(c.path.string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

TEST(WindowModule, TheBuiltModuleSitsBesideTheExecutableAndLoads) {
  if (!tarn_shell::window_mode_available()) GTEST_SKIP() << "built without the web view";
  // Both sides are canonicalised so symlinks or relative build paths do not make equal directories
  // compare unequal.
  EXPECT_EQ(fs::canonical(tarn_shell::default_window_module().parent_path()), fs::canonical(TARN_BINARY_DIR));
  auto loaded = tarn_shell::load_window_module(tarn_shell::default_window_module());
  ASSERT_TRUE(loaded) << loaded.error().full();
  EXPECT_NE(*loaded, nullptr);
}

// Without its module the window mode is absent: the shell serves headless (no display here) and
// one WARN line names the module.
TEST(WindowModule, WindowModeWithoutItsModuleFallsBackAndWarnsOnce) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  tarn_test::RuntimeGuard runtime;
  tarn_test::TempDir temp;
  for (const BadModule& c : bad_modules(temp)) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    // A fresh context per case, so each build starts from the same state.
    auto ctx = tarn_lib::generate_context(temp.path() / "home");
    ctx.assets = &tarn_shell::fixture_assets();
    tarn_shell::Builder b;
    // Port 0 leaves the port choice to the system. The module path is the bad one for this case.
    b.mode(tarn_shell::ShellMode::Window).port(0).window_module(c.path);
    auto shell = b.build(std::move(ctx));
    ASSERT_TRUE(shell) << shell.error().full();
    EXPECT_EQ((*shell)->mode(), tarn_shell::ShellMode::Headless);
    // Flushed first so every line logged during build is in the capture before it is scanned.
    tarn_core::logging::flush();
    std::istringstream lines(log.text());
    std::vector<std::string> warnings;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" WARN") != std::string::npos) warnings.push_back(line);
    }
    // Exactly one " WARN" line: the fallback is reported once, not once per failed step.
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find(c.path.string()), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("headless mode"), std::string::npos) << warnings[0];
  }
}

}  // namespace
