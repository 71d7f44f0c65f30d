#include "tarn_core/app.h"

#include "tarn_core/chat.h"
#include "tarn_core/pictures.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/train/looks_run.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/update/source.h"
#include "tarn_core/update/updater.h"
#include "tarn_core/usage.h"
#include "tarn_core/video/studio.h"

namespace tarn_core::app {

App::App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<runtime::RuntimeManager> runtime,
         std::shared_ptr<runtime::ModelDownloadService> downloads,
         std::shared_ptr<video::studio::VideoStudio> studio, std::shared_ptr<BusyRegistry> busy,
         std::shared_ptr<usage::Usage> usage, std::shared_ptr<train::Trainer> trainer,
         std::shared_ptr<chat::Chat> chat, std::shared_ptr<pictures::Pictures> pictures,
         std::shared_ptr<update::source::UpdateSource> update_source,
         std::shared_ptr<update::updater::Updater> updater, rt::CancellationToken shutdown_token)
    : paths_(std::move(paths)),
      settings_(std::move(settings)),
      runtime_(std::move(runtime)),
      downloads_(std::move(downloads)),
      studio_(std::move(studio)),
      busy_(std::move(busy)),
      usage_(std::move(usage)),
      trainer_(std::move(trainer)),
      chat_(std::move(chat)),
      pictures_(std::move(pictures)),
      update_source_(std::move(update_source)),
      updater_(std::move(updater)),
      shutdown_token_(std::move(shutdown_token)) {}

App::~App() = default;

Result<std::shared_ptr<App>> App::create(Paths paths, Options options) {
  // The runtime folders come before anything that writes below them.
  TARN_TRY(paths.ensure_runtime_dirs());
  auto settings = TARN_TRY(settings::Settings::load(paths.settings_file()));
  // The runtime's parts: download client, catalogue, engine manifest, model registry, GPU inventory.
  auto parts = TARN_TRY(runtime::RuntimeParts::load_from(
      paths, options.catalog_text ? std::string_view(*options.catalog_text) : runtime::builtin_catalog_text(),
      options.engines_text ? std::string_view(*options.engines_text) : runtime::builtin_engines_text(), {},
      std::move(options.inventory), options.system_programs));
  runtime::RuntimeOptions runtime_options;
  runtime_options.resume_delay = options.resume_delay;
  runtime_options.engine_override = std::move(options.engine_override);
  runtime_options.backend_preset = options.backend_preset;
  auto runtime = runtime::RuntimeManager::create(std::move(parts), std::move(runtime_options));
  // The download service registers itself as the manager's launcher, so resumed downloads go through it.
  auto downloads = runtime::ModelDownloadService::create(runtime);
  auto busy = std::make_shared<BusyRegistry>();
  // The quit dialog and the updater ask the checks in this order.
  busy->register_check("RuntimeManager", runtime);
  busy->register_check("ModelDownloadService", downloads);
  auto studio = video::studio::VideoStudio::create(runtime, paths.videos_dir(),
                                                   options.studio ? *options.studio : video::studio::StudioOptions{});
  busy->register_check("VideoStudio", studio);
  auto usage = usage::Usage::create(paths, settings, options.usage ? *options.usage : usage::UsageOptions{});
  train::TrainerOptions trainer_options = options.trainer ? *options.trainer : train::TrainerOptions{};
  if (!trainer_options.run_body) trainer_options.run_body = train::looks::run_look;
  if (options.system_programs) trainer_options.tools = train::setup::ToolLayout::system(options.system_programs);
  auto trainer = train::Trainer::create(paths, runtime, settings, std::move(trainer_options));
  busy->register_check("Trainer", trainer);
  auto chat = chat::Chat::create(paths, runtime, options.chat ? *options.chat : chat::ChatOptions{});
  busy->register_check("Chat", chat);
  auto pictures = std::make_shared<pictures::Pictures>(paths, pictures::render_through(runtime));
  busy->register_check("Pictures", pictures);
  // The settings store is the source's channel store; installers are staged in tmp/update.
  update::source::SourceOptions source_options;
  if (options.update.release_keys) source_options.keys = std::move(*options.update.release_keys);
  auto update_source = std::make_shared<update::source::UpdateSource>(
      update::source::settings_channel_store(settings), std::move(source_options));
  // Every download of the updater is a child of the shutdown token, so shutdown stops it.
  rt::CancellationToken shutdown_token;
  update::updater::UpdaterOptions updater_options;
  updater_options.busy = busy;
  updater_options.shutdown = shutdown_token.child();
  if (options.update.first_check) updater_options.first_check = *options.update.first_check;
  if (options.update.check_every) updater_options.check_every = *options.update.check_every;
  auto updater = update::updater::Updater::create(update_source, paths.tmp_dir() / "update", std::move(updater_options));
  auto app = std::make_shared<App>(std::move(paths), std::move(settings), std::move(runtime), std::move(downloads),
                                   std::move(studio), std::move(busy), std::move(usage), std::move(trainer),
                                   std::move(chat), std::move(pictures), std::move(update_source), std::move(updater),
                                   std::move(shutdown_token));
  app->on_started_ = std::move(options.started);
  return app;
}

void App::start() {
  if (started_.exchange(true)) return;
  const auto told = [this](std::string_view work, const rt::CancellationToken& stops) {
    if (on_started_) on_started_(work, stops);
  };
  runtime_->start();
  told("RuntimeManager", runtime_->shutdown_token());
  chat_->start();
  told("Chat", chat_->shutdown_token());
  usage_->start([inventory = runtime_->gpus()](const rt::CancellationToken& token) {
    std::vector<usage::ReportDevice> out;
    for (const auto& d : inventory->snapshot(token).devices) out.push_back({d.vendor, d.total_bytes, d.integrated});
    return out;
  });
  told("Usage", usage_->stop_token());
  std::optional<rt::CancellationToken> loop;
  {
    // A quit that came first keeps the schedule from starting at all.
    std::lock_guard lk(update_loop_mutex_);
    if (!update_loop_ && !shutdown_token_.is_cancelled()) {
      update_loop_ = updater_->spawn_schedule();
      if (update_loop_) loop = update_loop_->token();
    }
  }
  if (loop) told("UpdateLoop", *loop);
}

void App::shutdown() {
  shutdown_token_.cancel();
  std::optional<rt::JoinHandle<void>> loop;
  {
    std::lock_guard lk(update_loop_mutex_);
    loop.swap(update_loop_);
  }
  if (loop) loop->abort();
  usage_->stop();
  // Waits for a running clip to end cancelled, at most the studio's stop wait.
  studio_->stop();
  // Cancels every picture without waiting; each ends "Stopped." once its engine is killed.
  pictures_->shutdown();
  // Gives a working look run up to its stop wait to end before the runtime goes.
  trainer_->stop();
  chat_->shutdown();
  // The runtime manager stops last: the services before it still use it while they stop.
  runtime_->shutdown();
}

}  // namespace tarn_core::app
