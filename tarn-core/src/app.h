// The composition root: owns one service object per area, builds them in order, starts and stops
// them. Only forward declarations of the areas here, so whoever holds the App builds without them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "busy.h"
#include "errors.h"
#include "paths.h"
#include "rt/task.h"
#include "rt/token.h"
#include "settings.h"

namespace tarn_core::runtime {
enum class Backend;
class BackendChoice;
struct RuntimeParts;
namespace gpu_inventory {
class GpuInventory;
}
}  // namespace tarn_core::runtime

namespace tarn_core::update::updater {
class Updater;
}

namespace tarn_core::app {

class App {
 public:
  struct Options {
    // The graphics devices the backend is chosen from; null reads this machine's.
    std::shared_ptr<runtime::gpu_inventory::GpuInventory> inventory;
    // The catalogue and engine manifest; none takes the ones built into the program.
    std::optional<std::string> catalog_text;
    std::optional<std::string> engines_text;
    struct Update {
      // The release key list; none takes the one built into the program.
      std::optional<std::string> release_keys;
      // The schedule's first wait and its interval; none keeps the updater's own.
      std::optional<std::chrono::milliseconds> first_check;
      std::optional<std::chrono::milliseconds> check_every;
    };
    Update update;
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
  // What the runtime manager is built from: download client, catalogue, engine packages, model
  // registry and GPU inventory.
  const runtime::RuntimeParts& runtime_parts() const { return *parts_; }
  const std::shared_ptr<runtime::gpu_inventory::GpuInventory>& gpu_inventory() const { return inventory_; }
  // Release checks and installs; it holds the busy registry above and the quit callback.
  const std::shared_ptr<update::updater::Updater>& updater() const { return updater_; }
  // The engine build, chosen once by start (or by whoever asks first).
  runtime::Backend backend();
  bool started() const { return started_.load(); }

  App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<const runtime::RuntimeParts> parts,
      std::shared_ptr<BusyRegistry> busy, Options::Update update);
  ~App();

 private:
  Paths paths_;
  std::shared_ptr<settings::Settings> settings_;
  // The runtime area: its parts, the GPU inventory and the backend choice.
  std::shared_ptr<const runtime::RuntimeParts> parts_;
  std::shared_ptr<BusyRegistry> busy_;
  std::shared_ptr<runtime::gpu_inventory::GpuInventory> inventory_;
  std::shared_ptr<runtime::BackendChoice> backend_choice_;
  rt::CancellationToken shutdown_token_;
  std::shared_ptr<update::updater::Updater> updater_;
  std::mutex update_loop_mutex_;
  std::optional<rt::JoinHandle<void>> update_loop_;
  std::atomic<bool> started_{false};
};

}  // namespace tarn_core::app
