// The runtime and GPU commands: the backend label, the runtime's status, the load the brand mark
// spins with, and the raw GPU snapshot.
#pragma once

#include <memory>

namespace tarn_core::runtime {
class RuntimeManager;
}

namespace tarn_lib::commands {

class Registry;

struct RuntimeServices {
  std::shared_ptr<tarn_core::runtime::RuntimeManager> runtime;
};

void register_runtime_commands(Registry& registry, const RuntimeServices& services);

}  // namespace tarn_lib::commands
