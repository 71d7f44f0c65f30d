// The engine build the application runs: it names every engine folder and package list.
#pragma once

#include <string_view>

namespace tarn_core::runtime {

enum class Backend { Cuda, Vulkan, Cpu };

// The folder under runtime/bin (and the manifest's key): "cuda", "vulkan" or "cpu".
constexpr std::string_view folder(Backend b) {
  switch (b) {
    case Backend::Cuda: return "cuda";
    case Backend::Vulkan: return "vulkan";
    case Backend::Cpu: return "cpu";
  }
  return "cpu";
}

}  // namespace tarn_core::runtime
