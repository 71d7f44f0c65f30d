#include "app.h"

#include "logging.h"
#include "runtime/backend.h"
#include "runtime/builtin_texts.h"
#include "runtime/gpu_inventory.h"
#include "runtime/model_registry.h"
#include "usage.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<const runtime::RuntimeParts> parts,
         std::shared_ptr<BusyRegistry> busy, std::shared_ptr<usage::Usage> usage)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      parts_(std::move(parts)),
      busy_(std::move(busy)),
      inventory_(parts_->gpus),
      backend_choice_(std::make_shared<runtime::BackendChoice>()),
      usage_(std::move(usage)) {}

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
  auto usage = usage::Usage::create(paths, settings, options.usage ? *options.usage : usage::UsageOptions{});
  return std::make_shared<App>(std::move(paths), std::move(settings),
                               std::make_shared<const runtime::RuntimeParts>(std::move(parts)), std::move(busy),
                               std::move(usage));
}

runtime::Backend App::backend() { return backend_choice_->backend(*inventory_, shutdown_token_); }

void App::start() {
  if (started_.exchange(true)) return;
  // The backend is chosen once, at start, and logged under the runtime manager's name.
  const runtime::Backend chosen = backend();
  TARN_INFO("tarn_core::runtime::manager", "Runtime backend: {}", runtime::label(chosen));
  usage_->start([inventory = inventory_](const rt::CancellationToken& token) {
    std::vector<usage::ReportDevice> out;
    for (const auto& d : inventory->snapshot(token).devices) out.push_back({d.vendor, d.total_bytes, d.integrated});
    return out;
  });
}

void App::shutdown() {
  shutdown_token_.cancel();
  usage_->stop();
}

}  // namespace tarn_core::app
