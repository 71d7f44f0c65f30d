// Serves the shell's fixture page with Tarn's context and three demo commands, for the browser and
// window tests: `shell-demo <home>` (the mode from TARN_RS_SHELL).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "context.h"
#include "shell/hooks/test_hooks.h"
#include "shell/shell.h"
#include "tarn_core/logging.h"

using nlohmann::ordered_json;

int main(int argc, char** argv) {
  // Without a home folder it prints the usage line and exits with 2 before any log file is opened.
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell-demo <home>\n");
    return 2;
  }
  const std::filesystem::path home = argv[1];
  tarn_core::logging::init(home / "logs" / "shell-demo.log");
  auto ctx = tarn_lib::generate_context(home);
  // Points the context at the shell's fixture assets, so the window serves the fixture page rather
  // than the application's own assets.
  ctx.assets = &tarn_shell::fixture_assets();

  tarn_shell::Dispatcher d;
  // Names the three instant commands and the one task; any other name gives nullopt.
  d.kind = [](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    if (name == "demo_echo" || name == "demo_emit" || name == "demo_closed") return tarn_shell::CommandKind::AtOnce;
    if (name == "demo_sleep") return tarn_shell::CommandKind::Task;
    return std::nullopt;
  };
  d.run = [](tarn_shell::Shell& shell, const std::string& name, const std::string& body,
             const tarn_core::rt::CancellationToken& token) {
    // Parsing without exceptions turns a malformed body into a non-object value, which the next
    // check rejects as an error answer; an empty body counts as "{}".
    const ordered_json args = ordered_json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!args.is_object()) return tarn_shell::CommandAnswer::error("invalid args for command " + name);
    if (name == "demo_echo") return tarn_shell::CommandAnswer::value(ordered_json{{"echo", args.value("text", "")}}.dump());
    if (name == "demo_emit") {
      shell.emit("tarn:demo", ordered_json{{"text", args.value("text", "")}});
      return tarn_shell::CommandAnswer::value("null");
    }
    if (name == "demo_closed") {
      shell.emit("tarn:demo", ordered_json{{"closeRequested", true}});
      return tarn_shell::CommandAnswer::value("null");
    }
    // Any name not matched above ends here, which with `kind` is demo_sleep; it waits the "ms"
    // value (100 by default) unless the token cancels.
    tarn_core::rt::sleep_for(std::chrono::milliseconds(args.value("ms", 100)), token);
    return tarn_shell::CommandAnswer::value("\"slept\"");
  };

  tarn_shell::Builder b;
  b.dialogs().opener().runtime_dir(home / "runtime").dispatcher(d).test_routes(tarn_shell::test_hook_routes());
  auto app = b.build(std::move(ctx));
  if (!app) {
    std::fprintf(stderr, "error while building the shell: %s\n", app.error().full().c_str());
    return 101;
  }
  const int code = (*app)->run({});
  // Logs are flushed by hand because the `_exit` below skips destructors and atexit handlers.
  tarn_core::logging::flush();
  ::_exit(code);
}
