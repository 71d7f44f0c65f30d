/*
 * Generates the application context for a home path and checks three things about it. First, the
 * main window's description, the number of commands in the capability, the identity version and
 * the icon's byte count. Second, what tarn_shell::check_command decides for a table of commands,
 * window labels and JSON arguments: no value when a call is allowed, a refusal text otherwise.
 * Third, what a headless shell built from a generated context lets its asset scope read, with
 * LOCALAPPDATA set only while the context is generated and the shell is built.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "context.h"
#include "shell/shell.h"
#include "shell/assets.h"
#include "shell/permissions.h"
#include "shell/scope.h"
#include "support/test_support.h"

namespace {

using nlohmann::ordered_json;

// Only fields of the returned context are read here; nothing is built or started from it.
TEST(Context, DescribesTheWindowAndTheCapability) {
  const auto ctx = tarn_lib::generate_context("/home/u/.tarn-rs");
  EXPECT_EQ(ctx.window.label, "main");
  EXPECT_EQ(ctx.window.title, "Tarn - Private and secure AI on your GPU");
  EXPECT_EQ(ctx.window.width, 1200);
  EXPECT_EQ(ctx.window.height, 800);
  EXPECT_EQ(ctx.window.min_width, 900);
  EXPECT_EQ(ctx.window.min_height, 600);
  EXPECT_FALSE(ctx.window.visible);
  EXPECT_FALSE(ctx.window.decorations);
  EXPECT_FALSE(ctx.window.resizable);
  // The command count is exact, so adding or removing a command in the capability fails this line
  // until the number is changed to match.
  EXPECT_EQ(ctx.capability.commands.size(), 110u);
  EXPECT_EQ(ctx.identity.version, "0.5.52");
  EXPECT_EQ(ctx.icon_rgba.size(), 4096u);
}

// Each case pairs a command, the calling window label and its arguments with whether check_command
// lets it through.
TEST(Context, PermissionTable) {
  const auto ctx = tarn_lib::generate_context("/home/u/.tarn-rs");
  struct Case {
    const char* command;
    const char* label;
    ordered_json args;
    bool allowed;
  };
  // An app command passes even from a label other than main, while window commands pass only for
  // main and only the four listed ones. open_url passes for https, http, mailto and tel and is
  // refused for file, javascript or no url at all. The two path commands pass only under the
  // home's videos folder, and a path that climbs out with .. is refused although its text starts
  // there.
  const std::vector<Case> cases = {
      {"video_submit", "main", ordered_json::object(), true},
      {"anything_of_the_app", "other", ordered_json::object(), true},
      {"plugin:window|set_size", "main", ordered_json::object(), true},
      {"plugin:window|center", "main", ordered_json::object(), true},
      {"plugin:window|show", "main", ordered_json::object(), true},
      {"plugin:window|start_dragging", "main", ordered_json::object(), true},
      {"plugin:window|set_title", "main", ordered_json::object(), false},
      {"plugin:window|set_fullscreen", "main", ordered_json::object(), false},
      {"plugin:window|hide", "main", ordered_json::object(), false},
      {"plugin:window|set_decorations", "main", ordered_json::object(), false},
      {"plugin:window|show", "other", ordered_json::object(), false},
      {"plugin:shell|execute", "main", ordered_json::object(), false},
      {"plugin:fs|read_file", "main", ordered_json::object(), false},
      {"plugin:opener|open_url", "main", {{"url", "https://example.com"}}, true},
      {"plugin:opener|open_url", "main", {{"url", "http://example.com"}}, true},
      {"plugin:opener|open_url", "main", {{"url", "mailto:x@y.z"}}, true},
      {"plugin:opener|open_url", "main", {{"url", "tel:+100"}}, true},
      {"plugin:opener|open_url", "main", {{"url", "file:///etc/passwd"}}, false},
      {"plugin:opener|open_url", "main", {{"url", "javascript:alert(1)"}}, false},
      {"plugin:opener|open_url", "main", ordered_json::object(), false},
      {"plugin:opener|open_path", "main", {{"path", "/home/u/.tarn-rs/videos/a.avi"}}, true},
      {"plugin:opener|open_path", "main", {{"path", "/home/u/.tarn-rs/videos/../../x"}}, false},
      {"plugin:opener|open_path", "main", {{"path", "/usr/bin/xterm"}}, false},
      {"plugin:opener|reveal_item_in_dir", "main", {{"path", "/home/u/.tarn-rs/videos/a.avi"}}, true},
      {"plugin:opener|reveal_item_in_dir", "main", {{"path", "/etc/passwd"}}, false},
  };
  // SCOPED_TRACE names the failing case, since every case runs the same assertions.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.label + " " + c.args.dump());
    // The fourth argument is true for every case in the table; only the last check below passes
    // false.
    auto refused = tarn_shell::check_command(ctx, c.command, c.label, true, c.args);
    EXPECT_EQ(!refused.has_value(), c.allowed);
    if (refused) {
      // Every refusal carries the same text built from the command name alone, whether the label,
      // the arguments or the command itself was the cause.
      EXPECT_EQ(*refused, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  // Only the locally served page may call the shell.
  EXPECT_TRUE(tarn_shell::check_command(ctx, "plugin:window|show", "main", false, ordered_json::object()));
}

// The two built-in patterns name the default home's media folders under the local data folder.
TEST(Context, TheDefaultHomesMediaAreReadableFromTheStart) {
  tarn_test::RuntimeGuard runtime;
  tarn_test::TempDir temp;
  // local becomes LOCALAPPDATA below, while elsewhere is the home given to generate_context, so
  // the two trees never overlap.
  const auto local = temp.path() / "local";
  const auto elsewhere = temp.path() / "elsewhere";
  struct File {
    std::filesystem::path path;
    bool readable;
  };
  // Files anywhere under Tarn-rs/pictures or Tarn-rs/videos should resolve. models lies outside
  // both patterns, and picturesque.png checks that sharing the prefix pictures is not enough.
  const std::vector<File> files = {
      {local / "Tarn-rs/pictures/p.png", true},
      {local / "Tarn-rs/videos/deep/er/c.avi", true},
      {local / "Tarn-rs/models/m.gguf", false},
      {local / "Tarn-rs/picturesque.png", false},
      // A home set elsewhere waits for the start-up hook.
      {elsewhere / "pictures/q.png", false},
  };
  // Each file exists on disk before the scope is asked about it.
  for (const File& f : files) tarn_test::write_file(f.path, "x");

  // The value is copied before setenv, because the pointer getenv returned may no longer be valid
  // once the variable is changed.
  const char* before = std::getenv("LOCALAPPDATA");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("LOCALAPPDATA", local.c_str(), 1);
  // The context is generated while LOCALAPPDATA points at local, so its built-in patterns can name
  // local's Tarn-rs folders although the home is elsewhere.
  auto ctx = tarn_lib::generate_context(elsewhere);
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(elsewhere / "runtime");
  auto shell = b.build(std::move(ctx));
  // The environment is restored before any ASSERT, so a failing build cannot leave the variable
  // changed for later tests.
  if (saved) {
    ::setenv("LOCALAPPDATA", saved->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
  // On a failed build the error's full text is printed.
  ASSERT_TRUE(shell) << shell.error().full();
  for (const File& f : files) {
    // The path is streamed after the comparison so a failure names the file.
    EXPECT_EQ((*shell)->asset_scope().resolve(f.path.string()).ok(), f.readable) << f.path;
  }
}

}  // namespace
