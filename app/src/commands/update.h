// The update commands: the status the page reads first, a check, the channel, and starting,
// cancelling or putting off the offered update.
#pragma once

#include <memory>

namespace tarn_core::update::updater {
class Updater;
}

namespace tarn_lib::commands {

class Registry;

struct UpdateServices {
  std::shared_ptr<tarn_core::update::updater::Updater> updater;
};

void register_update_commands(Registry& registry, const UpdateServices& services);

}  // namespace tarn_lib::commands
