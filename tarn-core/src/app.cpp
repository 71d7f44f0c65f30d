#include "app.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<BusyRegistry> busy)
    : paths_(std::move(paths)), settings_(std::move(settings)), busy_(std::move(busy)) {}

Result<std::shared_ptr<App>> App::create(Paths paths) {
  TARN_TRY(paths.ensure_runtime_dirs());
  auto settings = TARN_TRY(settings::Settings::load(paths.settings_file()));
  auto busy = std::make_shared<BusyRegistry>();
  return std::make_shared<App>(std::move(paths), std::move(settings), std::move(busy));
}

void App::start() {
  if (started_.exchange(true)) return;
}

void App::shutdown() { shutdown_token_.cancel(); }

}  // namespace tarn_core::app
