// The engine build the application runs: it names every engine folder and package list.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::runtime {

namespace gpu_inventory {
class GpuInventory;
}

enum class Backend { Cuda, Vulkan, Cpu };

// The folder under runtime/bin, the manifest's backend keys and installed.json: "cuda", "vulkan", "cpu".
constexpr std::string_view key(Backend b) {
  switch (b) {
    case Backend::Cuda: return "cuda";
    case Backend::Vulkan: return "vulkan";
    case Backend::Cpu: return "cpu";
  }
  return "cpu";
}
constexpr std::string_view folder(Backend b) { return key(b); }

// What the user sees.
constexpr std::string_view label(Backend b) {
  switch (b) {
    case Backend::Cuda: return "NVIDIA CUDA 12";
    case Backend::Vulkan: return "Vulkan";
    case Backend::Cpu: return "CPU";
  }
  return "CPU";
}

// How command results write it: "CUDA", "VULKAN", "CPU".
constexpr std::string_view json_name(Backend b) {
  switch (b) {
    case Backend::Cuda: return "CUDA";
    case Backend::Vulkan: return "VULKAN";
    case Backend::Cpu: return "CPU";
  }
  return "CPU";
}

// Accepts "cuda", "vulkan" or "cpu" in any ASCII case, untrimmed; else "Unknown backend: {}".
Result<Backend> parse_backend(std::string_view text);

// The choice the runtime manager makes once per process: a stored choice, else the preset, else
// TARN_RS_BACKEND, else CUDA when the inventory's nvidia-smi reading found an NVIDIA card, else VULKAN.
class BackendChoice {
 public:
  explicit BackendChoice(std::optional<Backend> preset = std::nullopt) : preset_(preset) {}

  // May wait for one fresh inventory read; stores and keeps its answer. Never fails.
  Backend backend(gpu_inventory::GpuInventory& inventory,
                  const rt::CancellationToken& token = rt::CancellationToken::none());
  // Same order without reading the devices, warning or storing.
  Backend backend_now(const gpu_inventory::GpuInventory& inventory) const;

 private:
  std::optional<Backend> stored() const;
  void store(Backend b);

  const std::optional<Backend> preset_;
  mutable std::shared_mutex chosen_mutex_;  // held for one read or one store only
  std::optional<Backend> chosen_;
};

}  // namespace tarn_core::runtime
