// A trainer over a runtime manager built from a small catalogue, with devices the test sets.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/runtime_home.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/settings.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"
#include "train/sample_run.h"

namespace tarn_core::train::fixture {

namespace fs = std::filesystem;
namespace gpu = runtime::gpu_inventory;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Bytes in one GiB, 2^30, used to size the test devices.
inline constexpr uint64_t kGiB = 1ull << 30;

// One wan model whose required artifacts total 120 bytes plus a 3-byte optional file. The looks
// state test expects baseBytes 123, so the optional file is counted.
inline constexpr const char* kCatalog = R"({"schema": 2, "models": [
  {"id": "wan2.1-t2v-1.3b", "displayName": "Wan Base", "family": "wan", "task": "video",
   "artifacts": [{"file": "wan.safetensors", "bytes": 100}, {"file": "vae.safetensors", "bytes": 20},
                 {"file": "extra.safetensors", "bytes": 3, "optional": true}]}]})";

inline gpu::GpuDevice device(std::string name, std::string vendor, uint64_t total, bool integrated = false) {
  gpu::GpuDevice d;
  d.name = std::move(name);
  d.vendor = std::move(vendor);
  d.total_bytes = total;
  d.integrated = integrated;
  return d;
}

// Messages published on "train" since the receiver was made.
inline std::vector<ordered_json> train_events(ui_events::Receiver& rx) {
  std::vector<ordered_json> out;
  // Drains without blocking and stops at the first result that is not a message. Events of other
  // names are consumed and lost, not kept for a later call.
  for (auto r = rx.try_recv(); r.kind == ui_events::Received::Kind::Message; r = rx.try_recv()) {
    if (r.event.name == "train") out.push_back(*r.event.payload);
  }
  return out;
}

class TrainerTest : public ::testing::Test {
 protected:
  // Each test gets its own async runtime set as current, since spawn_run needs one. TearDown
  // clears it so no later test inherits it.
  void SetUp() override {
    runtime_ = rt::Runtime::create();
    rt::set_current(runtime_);
  }
  void TearDown() override { rt::set_current(nullptr); }

  // Each call builds a new inventory, runtime manager and settings over the same home. fresh_for
  // is 0ms and the probe reads devices_ at every probe, so set_devices can change what is
  // reported.
  std::shared_ptr<Trainer> make(TrainerOptions options = {}, const char* catalog = kCatalog) {
    gpu::GpuInventory::Options o;
    o.fresh_for = 0ms;
    // The probe captures the shared Devices pointer, not this, and returns a copy of the list
    // taken under the lock.
    o.probe = [devices = devices_](const std::string&, const gpu::EnginePath&, const rt::CancellationToken&) {
      std::lock_guard lk(devices->m);
      return gpu::ProbeResult{devices->list, {}, gpu::InventorySource::NvidiaSmi, {}};
    };
    auto inventory = gpu::GpuInventory::create(o);
    auto parts = tarn_test::runtime_parts(home_.path(), catalog, tarn_test::kEngines, inventory);
    EXPECT_TRUE(parts.ok());
    manager_ = runtime::RuntimeManager::create(std::move(parts).value());
    // The Trainer gets this same Settings object, so a train.folder change a test makes is seen on
    // the Trainer's next read.
    settings_ = std::make_shared<settings::Settings>(home_.path() / "data" / "settings.json");
    return Trainer::create(Paths::at(home_.path()), manager_, settings_, std::move(options));
  }

  void set_devices(std::vector<gpu::GpuDevice> devices) {
    std::lock_guard lk(devices_->m);
    devices_->list = std::move(devices);
  }

  fs::path home() const { return home_.path(); }
  fs::path runs() const { return home_.path() / "train" / "runs"; }
  void write_run(const train::Run& r, const fs::path& folder) {
    // Writes r's record to folder/<id>/run.json, the layout load_runs reads back.
    tarn_test::write_file(folder / r.id / "run.json", to_record_text(r));
  }

  tarn_test::TempDir home_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<runtime::RuntimeManager> manager_;
  std::shared_ptr<settings::Settings> settings_;
  // What the probe reports; shared, since the inventory's background read may outlive the test.
  struct Devices {
    std::mutex m;
    std::vector<gpu::GpuDevice> list;
  };
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
};

}  // namespace tarn_core::train::fixture
