// The commands of the application: every area's registrations over the services of the
// composition root, as the registry and as the dispatcher the shell is given.
#pragma once

#include <memory>

#include "commands/registry.h"

namespace tarn_core::app {
class App;
}

namespace tarn_lib::commands {

// The union of the areas' registrations, bound to `app`'s services.
std::shared_ptr<const Registry> registry(const std::shared_ptr<tarn_core::app::App>& app);

// The registry as the shell calls it; the application's shutdown cancels every running task.
tarn_shell::Dispatcher dispatcher(const std::shared_ptr<tarn_core::app::App>& app);

}  // namespace tarn_lib::commands
