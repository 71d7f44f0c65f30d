// The composition root: owns one service object per area, builds them in order, starts and stops
// them. Only forward declarations of the areas here, so whoever holds the App builds without them.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/system_programs.h"
#include "tarn_core/settings.h"

namespace tarn_core::runtime {
enum class Backend;
enum class Component;
class ModelDownloadService;
class RuntimeManager;
namespace gpu_inventory {
class GpuInventory;
}
}  // namespace tarn_core::runtime
namespace tarn_core::train {
class Trainer;
struct TrainerOptions;
}  // namespace tarn_core::train
namespace tarn_core::chat {
class Chat;
struct ChatOptions;
}  // namespace tarn_core::chat
namespace tarn_core::pictures {
class Pictures;
}  // namespace tarn_core::pictures
namespace tarn_core::usage {
class Usage;
struct UsageOptions;
}  // namespace tarn_core::usage
namespace tarn_core::video::studio {
class VideoStudio;
struct StudioOptions;
}  // namespace tarn_core::video::studio

namespace tarn_core::update {
namespace source {
class UpdateSource;
}
namespace updater {
class Updater;
}
}  // namespace tarn_core::update

namespace tarn_core::app {

class App {
 public:
  struct Options {
    // The graphics devices the backend is chosen from; null reads this machine's.
    std::shared_ptr<runtime::gpu_inventory::GpuInventory> inventory;
    // The catalogue and engine manifest; none takes the ones built into the program.
    std::optional<std::string> catalog_text;
    std::optional<std::string> engines_text;
    // How long after start the runtime manager picks up interrupted downloads.
    std::chrono::milliseconds resume_delay = std::chrono::seconds(20);
    // The computer's own programs in place of the engine packages and the downloaded uv (the Linux
    // build's); empty keeps the packages.
    runtime::SystemPrograms system_programs;
    // Engine programs in place of the engine packages' own; empty: none.
    std::function<std::filesystem::path(runtime::Component, runtime::Backend)> engine_override;
    std::optional<runtime::Backend> backend_preset;
    // The usage service's address lookup, time-outs and report waits; null takes the defaults.
    std::shared_ptr<const usage::UsageOptions> usage;
    // The update source's key list and the updater's schedule.
    struct Update {
      // The release key list; none takes the one built into the program.
      std::optional<std::string> release_keys;
      // The schedule's first wait and its interval; none keeps the updater's own.
      std::optional<std::chrono::milliseconds> first_check;
      std::optional<std::chrono::milliseconds> check_every;
    };
    Update update;
    // The trainer's waits and the work of a run; null takes the defaults.
    std::shared_ptr<const train::TrainerOptions> trainer;
    // Chat's durations, limits and install; null takes the defaults.
    std::shared_ptr<const chat::ChatOptions> chat;
    // The video studio's stop wait and clocks; null takes the defaults.
    std::shared_ptr<const video::studio::StudioOptions> studio;
    // Told of each piece of background work as the start has set it going, in its order
    // ("RuntimeManager", "Chat", "Usage", "UpdateLoop"), with the token whose cancellation stops it.
    std::function<void(std::string_view work, const rt::CancellationToken& stops)> started;
  };

  // Builds the services in their fixed order; the first failing step's error ends it.
  static Result<std::shared_ptr<App>> create(Paths paths) { return create(std::move(paths), Options{}); }
  static Result<std::shared_ptr<App>> create(Paths paths, Options options);

  // Starts the services' background work once; later calls do nothing.
  void start();
  // Stops the services in their fixed order, each within its own bound. Never fails.
  void shutdown();

  const Paths& paths() const { return paths_; }
  const std::shared_ptr<settings::Settings>& settings() const { return settings_; }
  // The busy checks, in registration order; the quit dialog and the updater read them.
  const std::shared_ptr<BusyRegistry>& busy() const { return busy_; }
  const rt::CancellationToken& shutdown_token() const { return shutdown_token_; }
  // Models, engines, the GPU and its claim, runtime events.
  const std::shared_ptr<runtime::RuntimeManager>& runtime() const { return runtime_; }
  // The model library's downloads.
  const std::shared_ptr<runtime::ModelDownloadService>& downloads() const { return downloads_; }
  // The clips, their queue and worker.
  const std::shared_ptr<video::studio::VideoStudio>& studio() const { return studio_; }
  // Release checks and installs; it holds the busy registry above and the quit callback.
  const std::shared_ptr<update::updater::Updater>& updater() const { return updater_; }
  // The release feed, its keys and the channel the updater reads.
  const std::shared_ptr<update::source::UpdateSource>& update_source() const { return update_source_; }
  bool started() const { return started_.load(); }
  const std::shared_ptr<usage::Usage>& usage() const { return usage_; }
  // Look training runs, the training folder and the looks.
  const std::shared_ptr<train::Trainer>& trainer() const { return trainer_; }

  // The chat model's setup, the chat engine and replies.
  const std::shared_ptr<chat::Chat>& chat() const { return chat_; }
  // Pictures made on the page's request.
  const std::shared_ptr<pictures::Pictures>& pictures() const { return pictures_; }

  App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<runtime::RuntimeManager> runtime,
      std::shared_ptr<runtime::ModelDownloadService> downloads,
      std::shared_ptr<video::studio::VideoStudio> studio, std::shared_ptr<BusyRegistry> busy,
      std::shared_ptr<usage::Usage> usage, std::shared_ptr<train::Trainer> trainer,
      std::shared_ptr<chat::Chat> chat, std::shared_ptr<pictures::Pictures> pictures,
      std::shared_ptr<update::source::UpdateSource> update_source,
      std::shared_ptr<update::updater::Updater> updater, rt::CancellationToken shutdown_token);
  ~App();

 private:
  Paths paths_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  std::shared_ptr<runtime::ModelDownloadService> downloads_;
  std::shared_ptr<video::studio::VideoStudio> studio_;
  std::shared_ptr<BusyRegistry> busy_;
  std::shared_ptr<usage::Usage> usage_;
  std::shared_ptr<train::Trainer> trainer_;
  std::shared_ptr<chat::Chat> chat_;
  std::shared_ptr<pictures::Pictures> pictures_;
  std::shared_ptr<update::source::UpdateSource> update_source_;
  std::shared_ptr<update::updater::Updater> updater_;
  rt::CancellationToken shutdown_token_;
  std::mutex update_loop_mutex_;
  std::optional<rt::JoinHandle<void>> update_loop_;
  std::atomic<bool> started_{false};
  std::function<void(std::string_view, const rt::CancellationToken&)> on_started_;
};

}  // namespace tarn_core::app
