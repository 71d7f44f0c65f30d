#include "app.h"

#include "logging.h"
#include "runtime/builtin_texts.h"
#include "runtime/gpu_inventory.h"
#include "runtime/model_registry.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<const runtime::RuntimeParts> parts,
         std::shared_ptr<BusyRegistry> busy)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      parts_(std::move(parts)),
      busy_(std::move(busy)),
      inventory_(parts_->gpus) {}

Result<std::shared_ptr<App>> App::create(Paths paths, Options options) {
  // 1. The runtime folders, before anything else.
  TARN_TRY(paths.ensure_runtime_dirs());
  // 2. The settings store; it also serves the updater as its channel store.
  auto settings = TARN_TRY(settings::Settings::load(paths.settings_file()));
  // 3. The runtime's parts: download client, catalogue, engine manifest, model registry, GPU inventory.
  auto parts = TARN_TRY(runtime::RuntimeParts::load_from(
      paths, options.catalog_text ? std::string_view(*options.catalog_text) : runtime::builtin_catalog_text(),
      options.engines_text ? std::string_view(*options.engines_text) : runtime::builtin_engines_text(), {},
      std::move(options.inventory)));
  // 4. Runtime manager (resume delay 20 s, no engine-folder override, no preset backend).
  // 5. Download service around the runtime manager.
  // 6. Update source, with the settings store as its channel store.
  // 7. Updater, staging in tmp/update; it holds the busy registry.
  auto busy = std::make_shared<BusyRegistry>();
  // 8. Busy checks "RuntimeManager" and "ModelDownloadService".
  // 9. Video studio over the runtime manager and the videos folder; busy check "VideoStudio".
  // 10. Usage service.
  // 11. Trainer; busy check "Trainer".
  // 12. Chat.
  // 13. Pictures.
  // 14. Busy checks "Chat" and "Pictures".
  // 15. A fresh shutdown token, an empty update-loop slot and a cleared started flag.
  return std::make_shared<App>(std::move(paths), std::move(settings),
                               std::make_shared<const runtime::RuntimeParts>(std::move(parts)), std::move(busy));
}

runtime::Backend App::backend() { return backend_choice_.backend(*inventory_, shutdown_token_); }

void App::start() {
  // 1. Only the first call does anything.
  if (started_.exchange(true)) return;
  // 2. The runtime manager's start: the backend choice and its one line, then (with the manager)
  //    its task that resumes interrupted downloads.
  const runtime::Backend chosen = backend();
  TARN_INFO("tarn_core::runtime::manager", "Runtime backend: {}", runtime::label(chosen));
  // 3. Chat's idle watchdog.
  // 4. The usage tasks, with the runtime manager's GPU inventory.
  // 5. The update schedule, unless the shutdown has begun.
  std::lock_guard lk(update_loop_mutex_);
  if (!update_loop_ && !shutdown_token_.is_cancelled()) {
    // The updater's spawn_schedule goes here; its handle is kept for the shutdown.
  }
}

void App::shutdown() {
  // 1. Cancel the App's own token.
  shutdown_token_.cancel();
  // 2. Take the update schedule's handle out of its slot and abort it.
  std::optional<rt::JoinHandle<void>> loop;
  {
    std::lock_guard lk(update_loop_mutex_);
    loop.swap(update_loop_);
  }
  if (loop) loop->abort();
  // 3. Usage service: abort its tasks.
  // 4. Video studio: cancel its queued and running clips, wait for its worker at most 15 s.
  // 5. Pictures: cancel its token.
  // 6. Trainer: cancel, then wait for a working look run at most 50 x 100 ms.
  // 7. Chat: cancel, then stop its engine under the engine slot's lock.
  // 8. Runtime manager: cancel its token.
}

}  // namespace tarn_core::app
