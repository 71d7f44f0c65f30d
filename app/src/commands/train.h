// The train commands: the training state, the runs with their logs and folders, the training folder,
// and the small pictures of the clips and photos a look would learn from.
#pragma once

#include <memory>

namespace tarn_core::train {
class Trainer;
}

namespace tarn_lib::commands {

class Registry;

struct TrainServices {
  std::shared_ptr<tarn_core::train::Trainer> trainer;
};

void register_train_commands(Registry& registry, const TrainServices& services);

}  // namespace tarn_lib::commands
