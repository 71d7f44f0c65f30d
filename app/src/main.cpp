#include <unistd.h>

#include <cstdio>

#include "build_info.h"
#include "context.h"
#include "logging.h"
#include "paths.h"
#include "rt/task.h"
#include "settings.h"
#include "shell/app.h"
#include "ui_event_bridge.h"
#ifdef TARN_WITH_TEST_HOOKS
#include "shell/hooks/test_hooks.h"
#endif

int main() {
  auto paths = tarn_core::Paths::resolve();
  if (!paths) {
    std::fprintf(stderr, "Tarn cannot create its home folder: %s\n", paths.error().full().c_str());
    return 101;
  }
  tarn_core::logging::init(*paths);
  const std::string label = tarn_core::build_info::BuildInfo::current().label();
  const std::string home = tarn_core::display_path(paths->root());
  TARN_INFO("tarn_lib", "Tarn {} starting in {}", label, home);
  std::printf("Tarn %s starting in %s\n", label.c_str(), home.c_str());

  auto settings = tarn_core::settings::Settings::load(paths->settings_file());
  if (!settings) {
    std::fprintf(stderr, "Tarn could not start: %s\n", settings.error().full().c_str());
    tarn_core::logging::flush();
    return 101;
  }

  tarn_shell::Builder builder;
  builder.dialogs().opener().runtime_dir(paths->runtime_dir());
  builder.setup([](tarn_shell::App& app) {
    // The bus reaches the page through the shell's event stream.
    std::weak_ptr<tarn_shell::App> weak = app.shared_from_this();
    app.runtime()->spawn([weak](const tarn_core::rt::CancellationToken& token) {
      tarn_lib::ui_event_bridge(
          [weak](std::string_view event, const nlohmann::ordered_json& payload) -> tarn_core::Result<void> {
            auto a = weak.lock();
            if (!a) return tarn_core::Error("the window is gone");
            a->emit(std::string(event), payload);
            return tarn_core::ok();
          },
          token);
    });
    return tarn_core::ok();
  });
#ifdef TARN_WITH_TEST_HOOKS
  builder.test_routes(tarn_shell::test_hook_routes());
#endif
  auto app = builder.build(tarn_lib::generate_context(paths->root()));
  if (!app) {
    std::fprintf(stderr, "error while building Tarn: %s\n", app.error().full().c_str());
    tarn_core::logging::flush();
    return 101;
  }
  const int code = (*app)->run({});
  tarn_core::logging::flush();
  // Tasks may still run on detached threads; static destructors must not run under them.
  ::_exit(code);
}
