// The runtime's download commands: the progress of the downloads the runtime manager runs itself,
// and the re-read of the model library's lists.
#pragma once

#include <memory>

namespace tarn_core::runtime {
class ModelDownloadService;
class RuntimeManager;
}  // namespace tarn_core::runtime

namespace tarn_lib::commands {

class Registry;

struct DownloadServices {
  std::shared_ptr<tarn_core::runtime::RuntimeManager> runtime;
  std::shared_ptr<tarn_core::runtime::ModelDownloadService> downloads;
};

void register_download_commands(Registry& registry, const DownloadServices& services);

}  // namespace tarn_lib::commands
