#include "app.h"

#include "logging.h"
#include "runtime/backend.h"
#include "runtime/builtin_texts.h"
#include "runtime/gpu_inventory.h"
#include "runtime/model_registry.h"
#include "update/source.h"
#include "update/updater.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<const runtime::RuntimeParts> parts,
         std::shared_ptr<BusyRegistry> busy, Options::Update update)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      parts_(std::move(parts)),
      busy_(std::move(busy)),
      inventory_(parts_->gpus),
      backend_choice_(std::make_shared<runtime::BackendChoice>()) {
  // The settings store is the source's channel store; installers are staged in tmp/update.
  update::source::SourceOptions source_options;
  if (update.release_keys) source_options.keys = std::move(*update.release_keys);
  auto source = std::make_shared<update::source::UpdateSource>(update::source::settings_channel_store(settings_),
                                                               std::move(source_options));
  update::updater::UpdaterOptions updater_options;
  updater_options.busy = busy_;
  updater_options.shutdown = shutdown_token_;
  if (update.first_check) updater_options.first_check = *update.first_check;
  if (update.check_every) updater_options.check_every = *update.check_every;
  updater_ = update::updater::Updater::create(std::move(source), paths_.tmp_dir() / "update", std::move(updater_options));
}

App::~App() = default;

Result<std::shared_ptr<App>> App::create(Paths paths, Options options) {
  // The runtime folders come before anything that writes below them.
  TARN_TRY(paths.ensure_runtime_dirs());
  auto settings = TARN_TRY(settings::Settings::load(paths.settings_file()));
  // The runtime's parts: download client, catalogue, engine manifest, model registry, GPU inventory.
  auto parts = TARN_TRY(runtime::RuntimeParts::load_from(
      paths, options.catalog_text ? std::string_view(*options.catalog_text) : runtime::builtin_catalog_text(),
      options.engines_text ? std::string_view(*options.engines_text) : runtime::builtin_engines_text(), {},
      std::move(options.inventory)));
  auto busy = std::make_shared<BusyRegistry>();
  return std::make_shared<App>(std::move(paths), std::move(settings),
                               std::make_shared<const runtime::RuntimeParts>(std::move(parts)), std::move(busy),
                               std::move(options.update));
}

runtime::Backend App::backend() { return backend_choice_->backend(*inventory_, shutdown_token_); }

void App::start() {
  if (started_.exchange(true)) return;
  // The backend is chosen once, at start, and logged under the runtime manager's name.
  const runtime::Backend chosen = backend();
  TARN_INFO("tarn_core::runtime::manager", "Runtime backend: {}", runtime::label(chosen));
  // A quit that came first keeps the schedule from starting at all.
  std::lock_guard lk(update_loop_mutex_);
  if (!update_loop_ && !shutdown_token_.is_cancelled()) update_loop_ = updater_->spawn_schedule();
}

void App::shutdown() {
  shutdown_token_.cancel();
  std::optional<rt::JoinHandle<void>> loop;
  {
    std::lock_guard lk(update_loop_mutex_);
    loop.swap(update_loop_);
  }
  if (loop) loop->abort();
}

}  // namespace tarn_core::app
