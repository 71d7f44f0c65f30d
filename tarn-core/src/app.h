// The composition root: owns every back-end service, builds them in order, starts and stops them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "busy.h"
#include "errors.h"
#include "paths.h"
#include "rt/task.h"
#include "rt/token.h"
#include "settings.h"

namespace tarn_core::app {

class App {
 public:
  // Builds the services in their fixed order; the first failing step's error ends it.
  static Result<std::shared_ptr<App>> create(Paths paths);

  // Starts the services' background work once; later calls do nothing.
  void start();
  // Stops the services in their fixed order, each within its own bound. Never fails.
  void shutdown();

  const Paths& paths() const { return paths_; }
  const std::shared_ptr<settings::Settings>& settings() const { return settings_; }
  // The busy checks, in registration order; the quit dialog and the updater read them.
  const std::shared_ptr<BusyRegistry>& busy() const { return busy_; }
  const rt::CancellationToken& shutdown_token() const { return shutdown_token_; }

  App(Paths paths, std::shared_ptr<settings::Settings> settings, std::shared_ptr<BusyRegistry> busy);

 private:
  Paths paths_;
  std::shared_ptr<settings::Settings> settings_;
  std::shared_ptr<BusyRegistry> busy_;
  rt::CancellationToken shutdown_token_;
  std::mutex update_loop_mutex_;
  std::optional<rt::JoinHandle<void>> update_loop_;
  std::atomic<bool> started_{false};
};

}  // namespace tarn_core::app
