// The application and settings commands: the build, the licence and notices pages, quitting,
// erasing the user's data, and reading and changing settings.
#pragma once

#include <memory>
#include <string_view>

#include "tarn_core/busy.h"
#include "tarn_core/paths.h"
#include "tarn_core/settings.h"

namespace tarn_core::usage {
class Usage;
}

namespace tarn_lib::commands {

class Registry;

struct AppServices {
  tarn_core::Paths paths;
  std::shared_ptr<tarn_core::settings::Settings> settings;
  std::shared_ptr<tarn_core::BusyRegistry> busy;
  std::shared_ptr<tarn_core::usage::Usage> usage;
};

void register_app_commands(Registry& registry, const AppServices& services);

// The embedded documents, whole HTML pages.
std::string_view licence_page();
std::string_view notices_page();

}  // namespace tarn_lib::commands
