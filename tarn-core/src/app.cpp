#include "app.h"

#include "chat.h"
#include "runtime/builtin_texts.h"
#include "runtime/manager.h"
#include "usage.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<runtime::RuntimeManager> runtime,
         std::shared_ptr<BusyRegistry> busy, std::shared_ptr<usage::Usage> usage, std::shared_ptr<chat::Chat> chat)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      busy_(std::move(busy)),
      usage_(std::move(usage)),
      chat_(std::move(chat)) {}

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
  auto runtime = runtime::RuntimeManager::create(
      std::move(parts), runtime::RuntimeOptions{options.resume_delay, std::move(options.engine_override),
                                                options.backend_preset});
  auto busy = std::make_shared<BusyRegistry>();
  // The quit dialog and the updater ask the checks in this order.
  busy->register_check("RuntimeManager", runtime);
  auto usage = usage::Usage::create(paths, settings, options.usage ? *options.usage : usage::UsageOptions{});
  auto chat = chat::Chat::create(paths, runtime, options.chat ? *options.chat : chat::ChatOptions{});
  busy->register_check("Chat", chat);
  return std::make_shared<App>(std::move(paths), std::move(settings), std::move(runtime), std::move(busy),
                               std::move(usage), std::move(chat));
}

void App::start() {
  if (started_.exchange(true)) return;
  runtime_->start();
  usage_->start([inventory = runtime_->gpus()](const rt::CancellationToken& token) {
    std::vector<usage::ReportDevice> out;
    for (const auto& d : inventory->snapshot(token).devices) out.push_back({d.vendor, d.total_bytes, d.integrated});
    return out;
  });
  chat_->start();
}

void App::shutdown() {
  shutdown_token_.cancel();
  usage_->stop();
  chat_->shutdown();
  // The runtime manager stops last: the services before it still use it while they stop.
  runtime_->shutdown();
}

}  // namespace tarn_core::app
