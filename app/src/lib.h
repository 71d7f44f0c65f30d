// Tarn's start-up: everything from the process entry to the running window loop, and the orderly
// shutdown when the loop ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup.h"
#include "shell/shell.h"
#include "tarn_core/app.h"

namespace tarn_core::usage {
struct UsageOptions;
}
namespace tarn_core::train {
struct TrainerOptions;
}
namespace tarn_core::runtime::gpu_inventory {
class GpuInventory;
}

namespace tarn_lib {

// What a build may set before the start; the plain build takes the defaults.
struct RunOptions {
  WatchdogTimings watchdogs;
  // The test-control routes of the test-hooks build.
  tarn_shell::TestRoutes test_routes;
  // The usage service's report waits; null takes the defaults.
  std::shared_ptr<const tarn_core::usage::UsageOptions> usage;
  // The catalogue and engine manifest in place of the built-in ones (the test-hooks build's).
  std::optional<std::string> catalog_text;
  std::optional<std::string> engines_text;
  // The test-hooks build's release key for the test feeds and its shorter update schedule.
  tarn_core::app::App::Options::Update update;
  // The trainer's options: the test-hooks build's training sources; null takes the defaults.
  std::shared_ptr<const tarn_core::train::TrainerOptions> trainer;
  // The GPU inventory (the test-hooks build's probe limits); null takes the defaults.
  std::shared_ptr<tarn_core::runtime::gpu_inventory::GpuInventory> inventory;
  // What a page-load event does; empty: `on_page_load`. The test-hooks build can let a window's
  // page load without counting it, to show what a page that never loads leads to.
  std::function<void(const std::string& label, tarn_shell::PageLoad event)> page_load;
};

// Returns only when this start ends early; otherwise the process ends after the orderly shutdown.
void run(const RunOptions& options = {});

}  // namespace tarn_lib
