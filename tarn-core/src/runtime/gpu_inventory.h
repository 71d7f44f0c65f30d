// The graphics devices: the probes (nvidia-smi, else the chat engine's device listing), and the
// inventory that caches their last answer and refreshes it in the background.
//
// Lock order: refresh_lock_ before state_mutex_; locator_mutex_ is never held with another.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/rt/watch.h"

namespace tarn_core::runtime::gpu_inventory {

struct GpuDevice {
  uint32_t index = 0;
  std::string name;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  std::optional<std::string> driver_version;
  std::optional<std::string> compute_capability;
  std::string vendor;
  bool integrated = false;
  bool operator==(const GpuDevice&) const = default;
};

struct Metrics {
  uint32_t index = 0;
  std::optional<double> usage_percent;
  std::optional<double> temperature_c;
  bool operator==(const Metrics&) const = default;
};

enum class InventorySource { None, NvidiaSmi, EngineList };

struct ProbeResult {
  std::vector<GpuDevice> devices;
  std::vector<Metrics> metrics;
  InventorySource source = InventorySource::None;
  std::vector<std::string> left_out;
};

struct Snapshot {
  std::vector<GpuDevice> devices;
  std::vector<Metrics> metrics;
};

nlohmann::ordered_json to_json(const GpuDevice& d);
nlohmann::ordered_json to_json(const Metrics& m);
nlohmann::ordered_json to_json(const Snapshot& s);

// Finds the engine program that can list devices, when one is installed.
using EngineLocator = std::function<std::optional<std::filesystem::path>()>;
using EnginePath = std::function<std::optional<std::filesystem::path>()>;

constexpr std::chrono::seconds kNvidiaSmiLimit{5};
constexpr std::chrono::seconds kEngineListLimit{10};

// How long each probe program may run before it is killed.
struct ProbeLimits {
  std::chrono::milliseconds nvidia_smi = kNvidiaSmiLimit;
  std::chrono::milliseconds engine_list = kEngineListLimit;
};

// Runs nvidia-smi (skipped when TARN_RS_INVENTORY says "engine"), else the engine listing.
ProbeResult probe_devices(const std::string& program, const EnginePath& engine_path,
                          const rt::CancellationToken& token = rt::CancellationToken::none(),
                          const ProbeLimits& limits = {});

struct NvidiaSmiAnswer {
  std::vector<GpuDevice> devices;
  std::vector<Metrics> metrics;
};
NvidiaSmiAnswer query_nvidia_smi(const std::string& program,
                                 const rt::CancellationToken& token = rt::CancellationToken::none(),
                                 std::chrono::milliseconds limit = kNvidiaSmiLimit);
std::vector<GpuDevice> list_engine_devices(const std::filesystem::path& engine,
                                           const rt::CancellationToken& token = rt::CancellationToken::none(),
                                           std::chrono::milliseconds limit = kEngineListLimit);

NvidiaSmiAnswer parse_nvidia_smi(std::string_view text);
std::vector<GpuDevice> parse_device_list(std::string_view text);
std::string vendor_from_name(std::string_view name);
std::vector<GpuDevice> apply_integrated_rule(std::vector<GpuDevice> devices, uint64_t machine_memory);
std::vector<std::string> left_out_descriptions(const std::vector<GpuDevice>& all,
                                               const std::vector<GpuDevice>& kept);
// The sum over the devices of their free memory less 512 MiB each, never below 0 per device.
uint64_t free_budget(const std::vector<GpuDevice>& devices);
// Total physical memory, read once; 0 when the system does not say.
uint64_t system_memory_bytes();

// The application's one view of its graphics devices, shared through a shared_ptr.
class GpuInventory : public std::enable_shared_from_this<GpuInventory> {
 public:
  using Probe = std::function<ProbeResult(const std::string& program, const EnginePath& engine_path,
                                          const rt::CancellationToken& token)>;
  struct Options {
    std::string program = "nvidia-smi";
    std::chrono::milliseconds fresh_for = std::chrono::seconds(2);
    std::chrono::milliseconds engine_fresh_for = std::chrono::seconds(15);
    std::chrono::milliseconds first_wait = std::chrono::milliseconds(1500);
    // The clock an answer's freshness is measured on.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    ProbeLimits limits;
    // Empty: probe_devices under `limits`.
    Probe probe;
  };

  static std::shared_ptr<GpuInventory> create() { return create(Options{}); }
  static std::shared_ptr<GpuInventory> create(Options options);
  explicit GpuInventory(Options options);

  // Replaces the locator; starts a background read while no device is known.
  void set_engine_locator(EngineLocator locator);
  std::optional<std::filesystem::path> engine_path() const;

  // Always probes, under the refresh lock.
  Snapshot read_fresh(const rt::CancellationToken& token = rt::CancellationToken::none());
  // Reads afresh and gives the free budget: the sum of max(0, free - 512 MiB) over the devices.
  uint64_t refresh(const rt::CancellationToken& token = rt::CancellationToken::none());
  // The cached answer while fresh; else read inline (nvidia-smi) or in the background (engine).
  Snapshot snapshot(const rt::CancellationToken& token = rt::CancellationToken::none());
  // Starts one background read unless one is running; returns at once.
  void refresh_in_background();

  // Whether nvidia-smi listed an NVIDIA card; reads first when no device is known.
  bool cuda_capable(const rt::CancellationToken& token = rt::CancellationToken::none());
  bool cuda_capable_now() const;

  bool background_busy() const { return busy_.load(); }
  InventorySource source() const;

 private:
  struct State {
    std::vector<GpuDevice> devices;
    Snapshot snapshot;
    InventorySource source = InventorySource::None;
    std::optional<std::chrono::steady_clock::time_point> expires_at;
    std::vector<std::string> reported;
  };

  // Runs only while the caller holds refresh_lock_.
  Snapshot read(const rt::CancellationToken& token);
  bool stale() const;

  const Options options_;
  rt::Watch<bool> ready_{false};
  mutable std::mutex state_mutex_;
  State state_;
  rt::FairMutex refresh_lock_;
  mutable std::shared_mutex locator_mutex_;
  std::shared_ptr<EngineLocator> locator_;
  std::atomic<bool> busy_{false};
};

}  // namespace tarn_core::runtime::gpu_inventory
