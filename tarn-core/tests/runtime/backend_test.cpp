/*
 * Checks how a Backend is named, parsed and chosen. BackendChoice takes a TARN_RS_BACKEND override
 * when it parses after trimming, in any letter case; otherwise it goes by what a GPU inventory's
 * probe reported. EnvVar sets the variable for one scope and restores it. Machine builds an
 * inventory whose probe returns a fixed device list and counts its calls, so each case can tell
 * whether choosing had to probe. backend() stores its first answer, while backend_now() recomputes
 * on each call without probing.
 */
#include "tarn_core/runtime/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "log_capture.h"
#include "tarn_core/runtime/gpu_inventory.h"

namespace tarn_core::runtime {
namespace {

using gpu_inventory::GpuDevice;
using gpu_inventory::GpuInventory;
using gpu_inventory::InventorySource;
using gpu_inventory::ProbeResult;

// Scoped setting of one environment variable: the previous value, or its absence, is captured
// first and put back by the destructor, so table cases cannot leak into each other.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // getenv returns null for an unset variable, leaving old_ empty so the destructor unsets it
    // rather than setting an empty value.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_ ? old_->c_str() : nullptr); }
  // A null value removes the variable, which is how a case says there is no override at all.
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the EnvVar; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// An inventory whose probe answers one device list and counts its runs.
struct Machine {
  // Number of probe calls; cases compare it with 0 or 1 to see whether the choice needed the
  // probe.
  std::atomic<int> runs{0};
  std::shared_ptr<GpuInventory> inventory;

  Machine(InventorySource source, std::vector<std::string> vendors) {
    GpuInventory::Options o;
    // The probe captures this, so a Machine must stay where it was built while its inventory can
    // still probe; the three probe arguments are ignored.
    o.probe = [this, source, vendors](const std::string&, const gpu_inventory::EnginePath&,
                                      const rt::CancellationToken&) {
      ++runs;
      ProbeResult r;
      r.source = source;
      uint32_t i = 0;
      for (const auto& v : vendors) {
        GpuDevice d;
        // Devices get indices 0, 1, … in vendor order and names such as "amd card".
        d.index = i++;
        d.name = v + " card";
        d.vendor = v;
        r.devices.push_back(d);
      }
      return r;
    };
    inventory = GpuInventory::create(o);
  }
};

TEST(Backend, TextForms) {
  struct Case {
    Backend b;
    const char* key;
    const char* label;
    const char* json;
  };
  const Case cases[] = {{Backend::Cuda, "cuda", "NVIDIA CUDA 12", "CUDA"},
                        {Backend::Vulkan, "vulkan", "Vulkan", "VULKAN"},
                        {Backend::Cpu, "cpu", "CPU", "CPU"}};
  // key and folder give the same text for every backend, while json_name and label have their own
  // forms.
  for (const auto& c : cases) {
    EXPECT_EQ(key(c.b), c.key);
    EXPECT_EQ(folder(c.b), c.key);
    EXPECT_EQ(label(c.b), c.label);
    EXPECT_EQ(json_name(c.b), c.json);
  }
  const std::pair<const char*, std::optional<Backend>> parses[] = {
      {"cuda", Backend::Cuda}, {"CUDA", Backend::Cuda},   {"Vulkan", Backend::Vulkan},
      {"cPu", Backend::Cpu},   {" cpu", std::nullopt},    {"gpu", std::nullopt},
      {"", std::nullopt},      {"cudа", std::nullopt},  // Cyrillic a
  };
  // Parsing ignores letter case but not a leading space or a look-alike letter, and the error
  // echoes the text exactly as given, e.g. "Unknown backend: gpu".
  for (const auto& [text, want] : parses) {
    auto got = parse_backend(text);
    if (want) {
      ASSERT_TRUE(got.ok()) << text;
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got.ok()) << text;
      EXPECT_EQ(got.error().message(), std::string("Unknown backend: ") + text);
    }
  }
}

TEST(Backend, ChoiceTable) {
  const std::string warn = "Ignoring unknown backend override '";
  struct Case {
    const char* what;
    const char* env;
    InventorySource source;
    std::vector<std::string> vendors;
    Backend want;
    int probe_runs;
    bool warns;
  };
  // An override that parses after trimming wins with no probe; an unknown one warns and falls back
  // to the inventory; blank or invalid UTF-8 text falls back silently. With no override, only a
  // card reported by nvidia-smi gives Cuda; a card seen only by the engine listing, an AMD card or
  // no card gives Vulkan.
  const Case cases[] = {
      {"override in mixed case with spaces", " cPu \t", InventorySource::NvidiaSmi, {"nvidia"}, Backend::Cpu, 0, false},
      {"unknown override: the inventory decides", "gpu", InventorySource::NvidiaSmi, {"nvidia"}, Backend::Cuda, 1, true},
      {"white space only is ignored", "   ", InventorySource::NvidiaSmi, {"nvidia"}, Backend::Cuda, 1, false},
      {"invalid UTF-8 is ignored", "cpu\xFF", InventorySource::None, {}, Backend::Vulkan, 1, false},
      {"nvidia-smi found an NVIDIA card", nullptr, InventorySource::NvidiaSmi, {"nvidia"}, Backend::Cuda, 1, false},
      {"an AMD card only", nullptr, InventorySource::EngineList, {"amd"}, Backend::Vulkan, 1, false},
      {"no device at all", nullptr, InventorySource::None, {}, Backend::Vulkan, 1, false},
      {"an NVIDIA card seen only by the listing", nullptr, InventorySource::EngineList, {"nvidia"}, Backend::Vulkan,
       1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tarn_test::LogCapture log;
    EnvVar env("TARN_RS_BACKEND", c.env);
    Machine m(c.source, c.vendors);
    BackendChoice choice;
    EXPECT_EQ(choice.backend(*m.inventory), c.want);
    EXPECT_EQ(m.runs, c.probe_runs);
    const std::string text = log.text();
    EXPECT_EQ(text.find(warn) != std::string::npos, c.warns) << text;
    if (c.warns) {
      // The warning is logged at WARN under the gpu_inventory target and quotes the raw override
      // value.
      EXPECT_NE(text.find(" WARN tarn_core::runtime::gpu_inventory: " + warn + "gpu'"), std::string::npos) << text;
    }
  }
}

TEST(Backend, FirstChoiceIsKept) {
  tarn_test::LogCapture log;
  EnvVar env("TARN_RS_BACKEND", "gpu");
  Machine m(InventorySource::NvidiaSmi, {"nvidia"});
  BackendChoice choice;
  EXPECT_EQ(choice.backend(*m.inventory), Backend::Cuda);
  env.set("cpu");
  EXPECT_EQ(choice.backend(*m.inventory), Backend::Cuda);
  EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Cuda);
  // Changing the override after the first answer changes neither method, and no second probe runs.
  EXPECT_EQ(m.runs, 1);
  const std::string text = log.text();
  // find equals rfind only when the text occurs at most once, so a second warning from the later
  // calls would fail this.
  EXPECT_EQ(text.find("Ignoring"), text.rfind("Ignoring")) << "warned once, before the choice was stored";
}

TEST(Backend, PresetAndThePeek) {
  EnvVar env("TARN_RS_BACKEND", nullptr);
  {
    Machine m(InventorySource::NvidiaSmi, {"nvidia"});
    BackendChoice choice;
    // With nothing probed yet, backend_now neither probes nor waits; it falls back to Vulkan.
    EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Vulkan) << "unread inventory";
    EXPECT_EQ(m.runs, 0);
    // read_fresh runs the probe once, after which the peek sees the NVIDIA card.
    m.inventory->read_fresh();
    EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Cuda);
    env.set("CPU");
    // backend_now re-reads the override on every call, so the next change takes effect too.
    EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Cpu) << "not stored";
    env.set("bogus");
    EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Cuda);
    env.set(nullptr);
  }
  {
    tarn_test::LogCapture log;
    env.set("bogus");
    Machine m(InventorySource::NvidiaSmi, {"nvidia"});
    // A preset choice is returned by both methods without probing and without reading the
    // override, hence no warning about "bogus".
    BackendChoice choice(Backend::Cpu);
    EXPECT_EQ(choice.backend_now(*m.inventory), Backend::Cpu);
    EXPECT_EQ(choice.backend(*m.inventory), Backend::Cpu);
    EXPECT_EQ(m.runs, 0);
    EXPECT_EQ(log.text().find("Ignoring"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn_core::runtime
