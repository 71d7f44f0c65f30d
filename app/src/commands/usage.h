// The usage commands: the overview of the daily report, its switch, and the notice shown once.
#pragma once

#include <memory>

namespace tarn_core::settings {
class Settings;
}
namespace tarn_core::usage {
class Usage;
}

namespace tarn_lib::commands {

class Registry;

struct UsageServices {
  std::shared_ptr<tarn_core::usage::Usage> usage;
  std::shared_ptr<tarn_core::settings::Settings> settings;
};

void register_usage_commands(Registry& registry, const UsageServices& services);

}  // namespace tarn_lib::commands
