// A GPU inventory whose probe answers what the test says, counting its reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarn_core/runtime/gpu_inventory.h"

namespace tarn_test {

namespace gpu = tarn_core::runtime::gpu_inventory;

// What the scripted probe answers, shared with the inventory's background reads.
struct Cards {
  std::mutex m;
  gpu::ProbeResult answer;
  std::atomic<int> runs{0};

  void set(std::vector<gpu::GpuDevice> devices, std::vector<gpu::Metrics> metrics, gpu::InventorySource source) {
    std::lock_guard lk(m);
    answer = gpu::ProbeResult{std::move(devices), std::move(metrics), source, {}};
  }
};

inline gpu::GpuDevice card(uint32_t index, uint64_t free_bytes, const char* capability = "8.9") {
  gpu::GpuDevice d;
  d.index = index;
  d.name = fmt::format("NVIDIA Card {}", index);
  d.total_bytes = 8ull << 30;
  d.free_bytes = free_bytes;
  d.driver_version = "560.94";
  d.compute_capability = capability;
  d.vendor = "nvidia";
  return d;
}

// Every snapshot reads anew, so a read that should not happen shows in the count.
inline std::shared_ptr<gpu::GpuInventory> scripted_inventory(std::shared_ptr<Cards> cards) {
  gpu::GpuInventory::Options o;
  o.fresh_for = std::chrono::milliseconds(0);
  o.probe = [cards = std::move(cards)](const std::string&, const gpu::EnginePath&,
                                       const tarn_core::rt::CancellationToken&) {
    ++cards->runs;
    std::lock_guard lk(cards->m);
    return cards->answer;
  };
  return gpu::GpuInventory::create(o);
}

}  // namespace tarn_test
