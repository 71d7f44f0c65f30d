/*
 * Tests the GPU inventory at three levels. The first is pure parsers for nvidia-smi CSV rows and
 * engine device-list lines, along with the vendor, integrated-graphics and JSON rules. The second
 * is probes that launch Python fakes through generated shell scripts and observe them through
 * count, cwd and pid files in a per-test temporary folder. The third is the caching GpuInventory,
 * driven by FakeProbe and HandClock so that runs, staleness and background threads can be checked
 * without real hardware. Tests that run the real probe clear TARN_RS_INVENTORY through EnvVar,
 * which restores it afterwards.
 */
#include "tarn_core/runtime/gpu_inventory.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/rt/task.h"

namespace tarn_core::runtime::gpu_inventory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1 << 20; the parsers report MiB, so expected byte counts are MiB times this.
constexpr uint64_t kMiB = 1048576;

// Sets (or unsets) an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  // The old value is read before the change so the destructor can restore it; a null value unsets
  // the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is unset again rather than left empty.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A script at `dir/name` that runs `before`, then one of the stand-ins with its own options first.
fs::path wrap(const fs::path& dir, const std::string& name, const std::string& fake, const std::string& opts,
              const std::string& before = "") {
  const fs::path p = dir / name;
  // The fake's own options come before "$@", so arguments the probe passes follow them. exec
  // replaces the shell, so the pid the script echoes is the pid the probe later kills.
  tarn_test::write_file(p, "#!/bin/sh\n" + before + "exec python3 -S " + std::string(TARN_SOURCE_DIR) +
                               "/tests/fakes/" + fake + " " + opts + " \"$@\"\n");
  // Added so the probe can execute the script directly.
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
  return p;
}

// Runs are counted as the number of newlines the fake has written to its count file.
size_t runs_in(const fs::path& count_file) {
  const std::string text = tarn_test::read_file(count_file);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// free equals total, so a left-out description shows the total, e.g. 16263 gives "(16263 MiB
// shared)".
GpuDevice device(uint32_t index, std::string name, uint64_t total_mib, std::string vendor,
                 bool integrated = false) {
  GpuDevice d;
  d.index = index;
  d.name = std::move(name);
  d.total_bytes = total_mib * kMiB;
  d.free_bytes = total_mib * kMiB;
  d.vendor = std::move(vendor);
  d.integrated = integrated;
  return d;
}

// The cases fix the row rules. Fewer than six columns, an [N/A] or out-of-range index, or [N/A]
// memory drops the row. Six columns give a device with empty metrics. A leading plus and exponents
// are accepted. Negative, inf or nan metrics become nullopt. Extra columns, CRLF and garbage lines
// are ignored.
TEST(GpuParsers, NvidiaSmiRows) {
  struct Case {
    const char* text;
    size_t devices;
    std::optional<double> usage;  // of the first device
    std::optional<double> temperature;
  };
  const Case cases[] = {
      {"0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, 41", 1, 5.0, 41.0},
      {"0, A, 100, 50, 1, 2, [N/A], [N/A]", 1, std::nullopt, std::nullopt},
      {"0, A, [N/A], 50, 1, 2, 5, 41", 0, {}, {}},
      {"0, A, 100, 50, 1, 2", 1, std::nullopt, std::nullopt},
      {"0, A, 100, 50, 1", 0, {}, {}},
      {"+3, A, +100, 50, 1, 2, +7.5, 1e1", 1, 7.5, 10.0},
      {"4294967296, A, 100, 50, 1, 2", 0, {}, {}},
      {"-1, A, 100, 50, 1, 2", 0, {}, {}},
      {", A, 100, 50, 1, 2", 0, {}, {}},
      {"0, A, 100, 50, 1, 2, -3, inf", 1, std::nullopt, std::nullopt},
      {"0, A, 100, 50, 1, 2, nan, 40, extra, columns", 1, std::nullopt, 40.0},
      {"0,A,100,50,,,\r\n", 1, std::nullopt, std::nullopt},
      {"garbage\n\n0, A, 100, 50, 1, 2, 3, 4\n", 1, 3.0, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_nvidia_smi(c.text);
    ASSERT_EQ(got.devices.size(), c.devices);
    // Each kept device has exactly one metrics entry, so both counts are checked against the same
    // number.
    ASSERT_EQ(got.metrics.size(), c.devices);
    if (c.devices == 0) continue;
    EXPECT_EQ(got.metrics[0].usage_percent, c.usage);
    EXPECT_EQ(got.metrics[0].temperature_c, c.temperature);
  }

  // Checks the column order: index, name, total MiB, free MiB, driver, compute capability; 24564
  // MiB becomes 25757220864 bytes and the vendor comes from the name.
  const auto rtx = parse_nvidia_smi("0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, 41\n");
  ASSERT_EQ(rtx.devices.size(), 1u);
  GpuDevice want;
  want.index = 0;
  want.name = "NVIDIA GeForce RTX 4090";
  want.total_bytes = 24564 * kMiB;
  want.free_bytes = 23000 * kMiB;
  want.driver_version = "560.94";
  want.compute_capability = "8.9";
  want.vendor = "nvidia";
  EXPECT_EQ(rtx.devices[0], want);
  EXPECT_EQ(rtx.metrics[0].index, 0u);

  // [N/A] is kept verbatim in the text fields, unlike in the memory columns, and non-numeric
  // driver text is accepted; the second device's index is the 2 written in its row.
  const auto placeholder = parse_nvidia_smi("1, B, 100, 50, [N/A], [N/A]\n2, C, 1, 1, x, y\n");
  ASSERT_EQ(placeholder.devices.size(), 2u);
  EXPECT_EQ(placeholder.devices[0].driver_version, "[N/A]");
  EXPECT_EQ(placeholder.devices[1].index, 2u);  // the order of the lines
}

// Vulkan and Metal lines with any letter case and surrounding spaces are accepted. CPU, BLAS and
// RPC backends, llvmpipe and SwiftShader software renderers, lines without a free figure, indexes
// past uint32, sizes past uint64 and trailing text are rejected. Listing devices never carry a
// driver or compute capability.
TEST(GpuParsers, DeviceListLines) {
  struct Case {
    const char* line;
    bool device;
    uint32_t index = 0;
    const char* name = "";
    uint64_t total_mib = 0, free_mib = 0;
    const char* vendor = "";
    bool integrated = false;
  };
  const Case cases[] = {
      {"  Vulkan0: NVIDIA GeForce RTX 3060 (12288 MiB, 11434 MiB free)", true, 0, "NVIDIA GeForce RTX 3060",
       12288, 11434, "nvidia", false},
      {"Vulkan1: Intel(R) UHD Graphics 770 (16263 MiB, 15000 MiB free)", true, 1, "Intel(R) UHD Graphics 770",
       16263, 15000, "intel", true},
      {"VULKAN12: AMD Radeon(TM) 780M (8192 MiB, 8000 MiB free)  ", true, 12, "AMD Radeon(TM) 780M", 8192, 8000,
       "amd", true},
      {"Metal0: Apple M2 (10000 MiB, 9000 MiB free)", true, 0, "Apple M2", 10000, 9000, "apple", true},
      {"Vulkan0: Adreno 740 (4096 MiB, 4000 MiB free)", true, 0, "Adreno 740", 4096, 4000, "vulkan", false},
      {"CPU0: AMD Ryzen 9 (64000 MiB, 60000 MiB free)", false},
      {"BLAS0: OpenBLAS (1 MiB, 1 MiB free)", false},
      {"RPC0: host (1 MiB, 1 MiB free)", false},
      {"Vulkan0: llvmpipe (LLVM 17.0.6, 256 bits) (1024 MiB, 1000 MiB free)", false},
      {"Vulkan0: SwiftShader Device (1024 MiB, 1000 MiB free)", false},
      {"Available devices:", false},
      {"Vulkan0: Card (12288 MiB)", false},
      {"Vulkan4294967296: Card (1 MiB, 1 MiB free)", false},
      {"Vulkan0: Card (18446744073709551616 MiB, 1 MiB free)", false},
      {"Vulkan0: Card (12 MiB, 1 MiB free) trailing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = parse_device_list(c.line);
    ASSERT_EQ(got.size(), c.device ? 1u : 0u);
    if (!c.device) continue;
    EXPECT_EQ(got[0].index, c.index);
    EXPECT_EQ(got[0].name, c.name);
    EXPECT_EQ(got[0].total_bytes, c.total_mib * kMiB);
    EXPECT_EQ(got[0].free_bytes, c.free_mib * kMiB);
    EXPECT_EQ(got[0].vendor, c.vendor);
    EXPECT_EQ(got[0].integrated, c.integrated);
    EXPECT_EQ(got[0].driver_version, std::nullopt);
    EXPECT_EQ(got[0].compute_capability, std::nullopt);
  }
  // Unicode white space around the name is trimmed as ASCII white space is.
  const auto nbsp = parse_device_list("Vulkan0:\xC2\xA0 Card X\xE2\x80\x83 (1 MiB, 1 MiB free)\r\n");
  ASSERT_EQ(nbsp.size(), 1u);
  EXPECT_EQ(nbsp[0].name, "Card X");
}

// Matching ignores case and finds substrings, so "arcturus" maps to intel and "Some RTX card" to
// nvidia; an unmatched or empty name falls back to "vulkan".
TEST(GpuParsers, VendorFromName) {
  const std::pair<const char*, const char*> cases[] = {
      {"NVIDIA GeForce RTX 4090", "nvidia"}, {"Quadro P2000", "nvidia"},   {"Some RTX card", "nvidia"},
      {"AMD Radeon RX 7900 XTX", "amd"},     {"AMD Radeon(TM) 780M", "amd"}, {"radeon vega", "amd"},
      {"Arc A770", "intel"},                 {"Intel(R) UHD Graphics", "intel"}, {"arcturus", "intel"},
      {"The arc x", "intel"},                {"Apple M2", "apple"},          {"Adreno 740", "vulkan"},
      {"", "vulkan"},
  };
  for (const auto& [name, vendor] : cases) EXPECT_EQ(vendor_from_name(name), vendor) << name;
}

TEST(GpuParsers, IntegratedRuleAndLeftOut) {
  // 32 GiB, i.e. 34359738368 bytes, used as the machine's memory.
  const uint64_t machine_32g = 32ull << 30;
  struct Case {
    const char* what;
    std::vector<GpuDevice> devices;
    uint64_t machine;
    std::vector<std::string> kept;
    std::vector<bool> kept_integrated;
    std::vector<std::string> left_out;
  };
  // An integrated device beside a discrete one is dropped. An unflagged device with no model
  // number and 16263 MiB on a 32 GiB machine is also treated as integrated. When every device is
  // integrated, all are kept and flagged. With machine memory 0, only the flag and the name
  // decide.
  const Case cases[] = {
      {"integrated beside discrete",
       {device(0, "NVIDIA GeForce RTX 3060", 12288, "nvidia"),
        device(1, "Intel(R) UHD Graphics 770", 16263, "intel", true)},
       machine_32g,
       {"NVIDIA GeForce RTX 3060"},
       {false},
       {"Intel(R) UHD Graphics 770 (16263 MiB shared)"}},
      {"large memory without a model number counts as integrated",
       {device(0, "AMD Radeon RX 7900 XTX", 24576, "amd"), device(1, "Foo Graphics", 16263, "vulkan")},
       machine_32g,
       {"AMD Radeon RX 7900 XTX"},
       {false},
       {"Foo Graphics (16263 MiB shared)"}},
      {"integrated only keeps them all, flagged",
       {device(0, "Foo Graphics", 16263, "vulkan"), device(1, "Intel(R) Iris Xe", 8000, "intel", true)},
       machine_32g,
       {"Foo Graphics", "Intel(R) Iris Xe"},
       {true, true},
       {}},
      {"no machine memory: only the name decides",
       {device(0, "Foo Graphics", 16263, "vulkan"), device(1, "Intel(R) UHD Graphics 770", 100, "intel", true)},
       0,
       {"Foo Graphics"},
       {false},
       {"Intel(R) UHD Graphics 770 (100 MiB shared)"}},
      {"no devices", {}, machine_32g, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto kept = apply_integrated_rule(c.devices, c.machine);
    ASSERT_EQ(kept.size(), c.kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i].name, c.kept[i]);
      EXPECT_EQ(kept[i].integrated, c.kept_integrated[i]);
    }
    // left_out_descriptions is asked only when something was dropped; otherwise the expected list
    // is empty.
    EXPECT_EQ(kept.size() < c.devices.size() ? left_out_descriptions(c.devices, kept) : std::vector<std::string>{},
              c.left_out);
  }
}

// Keys are camelCase, absent optionals serialize as null, and only the nvidia-smi device has
// metrics; 16384 MiB becomes 17179869184 bytes.
TEST(GpuParsers, JsonForms) {
  Snapshot s;
  auto smi = parse_nvidia_smi("0, NVIDIA GeForce RTX 4090, 24564, 23000, 560.94, 8.9, 5, [N/A]\n");
  s.devices = smi.devices;
  s.metrics = smi.metrics;
  s.devices.push_back(parse_device_list("Vulkan1: Arc A770 (16384 MiB, 16000 MiB free)")[0]);
  EXPECT_EQ(to_json(s).dump(),
            R"({"devices":[{"index":0,"name":"NVIDIA GeForce RTX 4090","totalBytes":25757220864,)"
            R"("freeBytes":24117248000,"driverVersion":"560.94","computeCapability":"8.9","vendor":"nvidia",)"
            R"("integrated":false},{"index":1,"name":"Arc A770","totalBytes":17179869184,"freeBytes":16777216000,)"
            R"("driverVersion":null,"computeCapability":null,"vendor":"intel","integrated":false}],)"
            R"("metrics":[{"index":0,"usagePercent":5.0,"temperatureC":null}]})");
}

TEST(GpuParsers, SystemMemoryIsRead) { EXPECT_GT(system_memory_bytes(), 0u); }

// ---- the probes, with the stand-ins ----

// The stand-ins are Python behind a shell script: on a loaded machine they may take longer to answer
// than the real programs' limits allow. Tests whose subject is not the limit give them room.
constexpr ProbeLimits kRoomy{60s, 60s};

// Each test gets its own temporary folder and starts with TARN_RS_INVENTORY unset.
class GpuProbes : public ::testing::Test {
 protected:
  tarn_test::TempDir dir_;
  EnvVar inventory_{"TARN_RS_INVENTORY", nullptr};

  // The script name carries the mode so several can sit in one folder, while all of them count
  // into the same smi-runs file.
  fs::path smi(const std::string& mode) {
    return wrap(dir_.path(), "nvidia-smi-" + mode, "nvidia-smi",
                "--fake-mode=" + mode + " --fake-count=" + (dir_ / "smi-runs").string());
  }
  // The engine sits alone in an engine folder; --fake-cwd records the working directory it was
  // started in.
  fs::path engine(const std::string& mode) {
    fs::create_directories(dir_ / "engine");
    return wrap(dir_ / "engine", "llama-server.exe", "list-devices-engine",
                "--fake-mode=" + mode + " --fake-count=" + (dir_ / "engine-runs").string() +
                    " --fake-cwd=" + (dir_ / "engine-cwd").string());
  }
  // Turns a fixed path into the EnginePath callable the probe asks for the engine's location.
  static EnginePath at(std::optional<fs::path> p) {
    return [p] { return p; };
  }
  static ProbeResult probe(const std::string& program, const EnginePath& engine_path) {
    return probe_devices(program, engine_path, rt::CancellationToken::none(), kRoomy);
  }
};

TEST_F(GpuProbes, NvidiaSmiRowsWinAndTheEngineIsNotAsked) {
  // The engine-runs file must never appear: good nvidia-smi rows stop the probe before the
  // listing.
  const auto r = probe(smi("good").string(), at(engine("mixed")));
  EXPECT_EQ(r.source, InventorySource::NvidiaSmi);
  // The row whose memory.free reads [N/A] is dropped.
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(r.devices[1].name, "Tesla T4");
  ASSERT_EQ(r.metrics.size(), 2u);
  EXPECT_EQ(r.metrics[0].usage_percent, 5.0);
  EXPECT_EQ(r.metrics[1].usage_percent, std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "engine-runs"));
}

TEST_F(GpuProbes, FailingNvidiaSmiFallsBackToTheListingInItsFolder) {
  tarn_test::LogCapture log;
  // A non-zero nvidia-smi exit leads to the engine listing. Its result passes the integrated rule,
  // has no metrics, and was produced with the engine's folder as the working directory.
  const auto r = probe(smi("fail").string(), at(engine("mixed")));
  EXPECT_EQ(r.source, InventorySource::EngineList);
  ASSERT_EQ(r.devices.size(), 1u);
  EXPECT_EQ(r.devices[0].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(r.devices[0].vendor, "nvidia");
  EXPECT_TRUE(r.metrics.empty());
  EXPECT_EQ(r.left_out, std::vector<std::string>{"Intel(R) UHD Graphics 770 (16263 MiB shared)"});
  // Both sides are canonicalized so symlinks in the temporary path do not break the comparison.
  EXPECT_EQ(fs::canonical(tarn_test::read_file(dir_ / "engine-cwd")), fs::canonical(dir_ / "engine"));
  EXPECT_EQ(runs_in(dir_ / "smi-runs"), 1u);
  EXPECT_EQ(log.text().find("nvidia-smi"), std::string::npos) << "a non-zero exit logs nothing";
}

TEST_F(GpuProbes, ListingThatExitsWithAnErrorStillCounts) {
  // The listing's output is parsed even though the engine exits with an error.
  const auto r = probe(smi("fail").string(), at(engine("error-exit")));
  EXPECT_EQ(r.source, InventorySource::EngineList);
  ASSERT_EQ(r.devices.size(), 2u);
  EXPECT_EQ(r.devices[1].vendor, "intel");
}

TEST_F(GpuProbes, NothingUsableGivesNone) {
  tarn_test::LogCapture log;
  struct Case {
    const char* what;
    std::string program;
    std::optional<fs::path> engine;
  };
  fs::create_directories(dir_ / "a-folder");
  // Only the software case reaches the engine. The others stop at a missing locator, a folder or a
  // nonexistent file, and the last one cannot start nvidia-smi at all.
  const Case cases[] = {
      {"software renderer only", smi("fail").string(), engine("software")},
      {"no engine", smi("fail").string(), std::nullopt},
      {"engine path is a folder", smi("fail").string(), dir_ / "a-folder"},
      {"engine file missing", smi("fail").string(), dir_ / "missing.exe"},
      {"nvidia-smi not installed", (dir_ / "no-such-smi").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = probe(c.program, at(c.engine));
    EXPECT_EQ(r.source, InventorySource::None);
    EXPECT_TRUE(r.devices.empty());
    EXPECT_TRUE(r.left_out.empty());
  }
  EXPECT_EQ(runs_in(dir_ / "engine-runs"), 1u) << "only the software case starts the engine";
  // A program that cannot be started is logged, unlike one that exits non-zero.
  EXPECT_NE(log.text().find("nvidia-smi not available: "), std::string::npos) << log.text();
}

TEST_F(GpuProbes, InventoryVariableSkipsNvidiaSmiOnlyForEngine) {
  {
    // The value is trimmed and compared without case, so " Engine " selects the listing only and
    // nvidia-smi is never started.
    EnvVar v("TARN_RS_INVENTORY", " Engine ");
    const auto r = probe(smi("good").string(), at(engine("mixed")));
    EXPECT_EQ(r.source, InventorySource::EngineList);
    EXPECT_FALSE(fs::exists(dir_ / "smi-runs"));
  }
  {
    // Any other value leaves nvidia-smi first.
    EnvVar v("TARN_RS_INVENTORY", "nvidia");
    const auto r = probe(smi("good").string(), at(engine("mixed")));
    EXPECT_EQ(r.source, InventorySource::NvidiaSmi);
  }
}

TEST_F(GpuProbes, HangingNvidiaSmiIsKilledAndReapedAfterItsLimit) {
  // These defaults apply to probe_devices when no limits are given, as in the call below.
  EXPECT_EQ(ProbeLimits{}.nvidia_smi, 5s);
  EXPECT_EQ(ProbeLimits{}.engine_list, 10s);
  // The script notes its own id before it becomes Python: a slow interpreter start may use up the
  // whole limit, and the killed child is the same process either way.
  const auto hanging = wrap(dir_.path(), "nvidia-smi-hang", "nvidia-smi", "--fake-mode=hang",
                            "echo $$ > '" + (dir_ / "smi-pid").string() + "'\n");
  const auto start = Clock::now();
  const auto r = probe_devices(hanging.string(), at(std::nullopt));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.source, InventorySource::None);
  EXPECT_TRUE(r.devices.empty()) << "a row printed before the limit is not used";
  // The 5 s default bounds the time from below, minus 100 ms of timer slack; the upper bound shows
  // the wait ends soon after the kill.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  const pid_t pid = std::stoi(tarn_test::read_file(dir_ / "smi-pid"));
  // A zombie keeps its /proc entry until it is reaped, so the entry's absence shows the probe
  // waited on the child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the killed child was not reaped";
}

TEST_F(GpuProbes, HangingListingYieldsNothing) {
  const auto start = Clock::now();
  // The 500 ms limit, not the 10 s default, must end the listing.
  const auto devices = list_engine_devices(engine("hang"), rt::CancellationToken::none(), 500ms);
  EXPECT_TRUE(devices.empty());
  EXPECT_LT(Clock::now() - start, 3s);
}

// ---- the inventory ----

// A probe the test controls: counts its runs and answers what it is told.
// A clock that moves only when the test turns it.
struct HandClock {
  // Shared so the function handed to the inventory sees later advance calls; time starts at the
  // clock's epoch.
  std::shared_ptr<std::atomic<Clock::rep>> ticks = std::make_shared<std::atomic<Clock::rep>>(0);
  std::function<Clock::time_point()> fn() const {
    return [t = ticks] { return Clock::time_point(Clock::duration(t->load())); };
  }
  // Atomic because the inventory may read the time from its own thread while the test advances it.
  void advance(Clock::duration d) const { *ticks += d.count(); }
};

struct FakeProbe {
  // Incremented before the gate, so a held probe already counts as a run.
  std::atomic<int> runs{0};
  std::mutex m;
  std::condition_variable gate_cv;
  bool held = false;  // while set, a probe waits for release() (at most 10 s)
  ProbeResult answer;
  std::chrono::milliseconds delay{0};
  std::string thread_name;
  // thread_name and on_runtime are written under m by the probe's thread; tests read them under m.
  bool on_runtime = false;

  void hold() {
    std::lock_guard lk(m);
    held = true;
  }
  void release() {
    {
      std::lock_guard lk(m);
      held = false;
    }
    gate_cv.notify_all();
  }

  // Captures this, so the FakeProbe must outlive the inventory; every test declares it first, so
  // it is destroyed last.
  GpuInventory::Probe fn() {
    return [this](const std::string&, const EnginePath&, const rt::CancellationToken&) {
      ++runs;
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lk(m);
      thread_name = name;
      on_runtime = rt::on_runtime_thread();
      // The predicate guards against spurious wakeups; after 10 s the probe goes on even if still
      // held.
      gate_cv.wait_for(lk, 10s, [&] { return !held; });
      // The delay runs with m locked, so set, hold and the tests' locks wait for a running probe
      // to finish.
      if (delay.count()) std::this_thread::sleep_for(delay);
      return answer;
    };
  }
  // Metrics are filled only for an nvidia-smi source, one per device at 1.0 % and 30.0 °C, since a
  // listing has none.
  void set(std::vector<GpuDevice> devices, InventorySource source, std::vector<std::string> left_out = {}) {
    std::lock_guard lk(m);
    answer.devices = std::move(devices);
    answer.metrics.clear();
    for (const auto& d : answer.devices) answer.metrics.push_back(Metrics{d.index, 1.0, 30.0});
    if (source != InventorySource::NvidiaSmi) answer.metrics.clear();
    answer.source = source;
    answer.left_out = std::move(left_out);
  }
};

// Polls every 5 ms and checks once more after the deadline, so a condition that turns true at the
// end still passes.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

TEST(GpuInventory, TwoSnapshotsWithinTwoSecondsCostOneNvidiaSmiRun) {
  tarn_test::TempDir dir;
  EnvVar inventory("TARN_RS_INVENTORY", nullptr);
  const auto count = dir / "runs";
  GpuInventory::Options o;
  o.program = wrap(dir.path(), "nvidia-smi", "nvidia-smi", "--fake-mode=good --fake-count=" + count.string()).string();
  o.limits = kRoomy;
  auto inv = GpuInventory::create(o);
  const auto first = inv->snapshot();
  const auto second = inv->snapshot();
  // The second snapshot falls inside the freshness window, so the script's count file holds one
  // line.
  EXPECT_EQ(runs_in(count), 1u);
  ASSERT_EQ(first.devices.size(), 2u);
  EXPECT_EQ(first.metrics.size(), 2u);
  EXPECT_EQ(second.devices, first.devices);
  EXPECT_TRUE(inv->cuda_capable_now());
}

TEST(GpuInventory, ItsOwnProbeKeepsTheGivenLimits) {
  tarn_test::TempDir dir;
  EnvVar inventory("TARN_RS_INVENTORY", nullptr);
  EXPECT_EQ(GpuInventory::Options{}.limits.nvidia_smi, 5s);
  EXPECT_EQ(GpuInventory::Options{}.limits.engine_list, 10s);
  GpuInventory::Options o;
  o.program = wrap(dir.path(), "nvidia-smi", "nvidia-smi", "--fake-mode=hang").string();
  // The inventory's own probe must use this limit instead of the 5 s default, which the 3 s bound
  // below rules out.
  o.limits.nvidia_smi = 500ms;
  auto inv = GpuInventory::create(o);
  const auto start = Clock::now();
  EXPECT_TRUE(inv->read_fresh().devices.empty());
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST(GpuInventory, StaleNvidiaSmiAnswerIsReadAgainOnTheCallersTime) {
  FakeProbe probe;
  probe.set({device(0, "NVIDIA A", 100, "nvidia")}, InventorySource::NvidiaSmi);
  HandClock clock;
  GpuInventory::Options o;
  o.probe = probe.fn();
  o.fresh_for = 100ms;
  o.clock = clock.fn();
  auto inv = GpuInventory::create(o);
  inv->snapshot();
  // At 99 ms of the 100 ms window the answer is still fresh.
  clock.advance(99ms);
  inv->snapshot();
  EXPECT_EQ(probe.runs, 1);
  // At exactly 100 ms it is stale, and an nvidia-smi answer is read again before the snapshot
  // returns.
  clock.advance(1ms);
  probe.set({device(0, "NVIDIA B", 100, "nvidia")}, InventorySource::NvidiaSmi);
  EXPECT_EQ(inv->snapshot().devices.at(0).name, "NVIDIA B");
  EXPECT_EQ(probe.runs, 2);
  inv->read_fresh();
  EXPECT_EQ(probe.runs, 3) << "read_fresh probes even while fresh";
}

TEST(GpuInventory, ConcurrentStaleCallersReadOnce) {
  FakeProbe probe;
  probe.set({device(0, "NVIDIA A", 100, "nvidia")}, InventorySource::NvidiaSmi);
  probe.delay = 200ms;
  GpuInventory::Options o;
  o.probe = probe.fn();
  auto inv = GpuInventory::create(o);
  // Both callers find no answer; the 200 ms probe runs once and the second caller receives its
  // result.
  auto a = std::async(std::launch::async, [&] { return inv->snapshot(); });
  auto b = std::async(std::launch::async, [&] { return inv->snapshot(); });
  EXPECT_EQ(a.get().devices.size(), 1u);
  EXPECT_EQ(b.get().devices.size(), 1u);
  EXPECT_EQ(probe.runs, 1);
}

TEST(GpuInventory, EngineListingIsReadInTheBackgroundAndServedCached) {
  FakeProbe probe;
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList);
  probe.delay = 300ms;
  HandClock clock;
  GpuInventory::Options o;
  o.probe = probe.fn();
  o.engine_fresh_for = 800ms;
  // first_wait exceeds the 300 ms probe, so the first caller gets the listing's answer even though
  // it is read in the background.
  o.first_wait = 1500ms;
  o.clock = clock.fn();
  auto inv = GpuInventory::create(o);
  inv->set_engine_locator([] { return std::optional<fs::path>("/opt/engine/llama-server.exe"); });
  // The locator's read runs on the inventory's own thread, not the caller's.
  const auto start = Clock::now();
  const auto first = inv->snapshot();
  EXPECT_LT(Clock::now() - start, 1400ms);
  EXPECT_EQ(first.devices.size(), 1u);
  // The probe records the thread name and returns before the inventory is idle, so waiting here
  // lets the fields be read.
  ASSERT_TRUE(wait_until([&] { return !inv->background_busy(); }));
  {
    std::lock_guard lk(probe.m);
    // Linux thread names hold 15 characters plus the terminator, hence the cut-off name.
    EXPECT_EQ(probe.thread_name, "tarn-gpu-invent");
  }
  EXPECT_EQ(probe.runs, 1);

  // engine_fresh_for, not fresh_for, governs listing answers: 799 ms is still fresh.
  clock.advance(799ms);
  inv->snapshot();
  EXPECT_EQ(probe.runs, 1) << "fresh for its 15 s (here 800 ms)";
  // At 800 ms the listing answer is stale.
  clock.advance(1ms);
  probe.set({device(0, "Radeon Y", 100, "amd")}, InventorySource::EngineList);
  // The background read is held until the stale answer is out: the caller never waits for it.
  probe.hold();
  EXPECT_EQ(inv->snapshot().devices.at(0).name, "Radeon X") << "stale: the old answer at once";
  probe.release();
  // After release the held background read finishes, and the next snapshot serves its new answer.
  ASSERT_TRUE(wait_until([&] { return probe.runs == 2 && !inv->background_busy(); }));
  EXPECT_EQ(inv->snapshot().devices.at(0).name, "Radeon Y");
}

TEST(GpuInventory, FirstCallerWaitsAtMostTheFirstWait) {
  FakeProbe probe;
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList);
  probe.delay = 1500ms;
  GpuInventory::Options o;
  o.probe = probe.fn();
  // first_wait is shorter than the 1500 ms probe, so the first caller gives up with no devices
  // after about 300 ms.
  o.first_wait = 300ms;
  auto inv = GpuInventory::create(o);
  inv->set_engine_locator([] { return std::optional<fs::path>("/opt/engine/llama-server.exe"); });
  const auto start = Clock::now();
  const auto s = inv->snapshot();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(s.devices.empty());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1200ms);
  // A second background request while one runs does nothing.
  inv->refresh_in_background();
  ASSERT_TRUE(wait_until([&] { return !inv->background_busy(); }));
  EXPECT_EQ(probe.runs, 1);
  // Once the first run is over, a new request starts a second one.
  inv->refresh_in_background();
  ASSERT_TRUE(wait_until([&] { return probe.runs == 2 && !inv->background_busy(); }));
}

TEST(GpuInventory, NoneWithAnEngineRefreshesInTheBackground) {
  FakeProbe probe;
  probe.set({}, InventorySource::None);
  HandClock clock;
  GpuInventory::Options o;
  o.probe = probe.fn();
  o.fresh_for = 50ms;
  o.clock = clock.fn();
  auto inv = GpuInventory::create(o);
  inv->read_fresh();
  // Setting a locator while the last answer is None starts a background read at once, making run
  // 2.
  inv->set_engine_locator([] { return std::optional<fs::path>("/nowhere/llama-server.exe"); });
  ASSERT_TRUE(wait_until([&] { return probe.runs == 2 && !inv->background_busy(); }));
  // 50 ms makes the None answer stale, so the snapshot starts run 3 in the background and returns
  // the empty answer.
  clock.advance(50ms);
  // Held until the snapshot is back: the engine listing never runs on the caller's time.
  probe.hold();
  EXPECT_TRUE(inv->snapshot().devices.empty());
  probe.release();
  ASSERT_TRUE(wait_until([&] { return probe.runs == 3 && !inv->background_busy(); }));
}

TEST(GpuInventory, BackgroundReadFromARuntimeThreadRunsAsATask) {
  FakeProbe probe;
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList);
  auto runtime = rt::Runtime::create();
  tarn_test::RuntimeGuard current(runtime);
  GpuInventory::Options o;
  o.probe = probe.fn();
  auto inv = GpuInventory::create(o);
  // join waits for the task, so the request has been made before polling starts.
  runtime->spawn([inv] { inv->refresh_in_background(); }).join();
  ASSERT_TRUE(wait_until([&] { return probe.runs == 1 && !inv->background_busy(); }));
  {
    std::lock_guard lk(probe.m);
    // A request made from a runtime thread runs the probe as a runtime task rather than on the
    // inventory's own thread.
    EXPECT_TRUE(probe.on_runtime);
  }
}

TEST(GpuInventory, LeftOutGraphicsAreLoggedOncePerDifferentList) {
  tarn_test::LogCapture log;
  FakeProbe probe;
  GpuInventory::Options o;
  o.probe = probe.fn();
  auto inv = GpuInventory::create(o);
  const std::string line = "Integrated graphics left out of the GPU budget beside a discrete card: ";
  auto count = [&](const std::string& what) {
    const std::string text = log.text();
    size_t n = 0;
    // Each expected text ends in a newline, so a one-name line never matches inside a two-name
    // line.
    for (size_t at = text.find(line + what); at != std::string::npos; at = text.find(line + what, at + 1)) ++n;
    return n;
  };
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList, {"Intel A (1 MiB shared)"});
  inv->read_fresh();
  inv->read_fresh();
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList, {});
  // An empty list logs nothing, and the same list seen again afterwards is not logged a second
  // time.
  inv->read_fresh();
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList, {"Intel A (1 MiB shared)"});
  inv->read_fresh();
  EXPECT_EQ(count("Intel A (1 MiB shared)\n"), 1u) << log.text();
  probe.set({device(0, "Radeon X", 100, "amd")}, InventorySource::EngineList,
            {"Intel A (1 MiB shared)", "Intel B (2 MiB shared)"});
  // Names in a changed list are joined with ", " on one line.
  inv->read_fresh();
  EXPECT_EQ(count("Intel A (1 MiB shared), Intel B (2 MiB shared)\n"), 1u) << log.text();
}

TEST(GpuInventory, CudaCapableAndBudget) {
  FakeProbe probe;
  GpuInventory::Options o;
  o.probe = probe.fn();
  auto inv = GpuInventory::create(o);
  // A peek with no answer yet reports false without starting a probe.
  EXPECT_FALSE(inv->cuda_capable_now());
  EXPECT_EQ(probe.runs, 0) << "the peek never reads";

  auto nvidia = device(0, "NVIDIA A", 4096, "nvidia");
  probe.set({nvidia}, InventorySource::EngineList);
  // cuda_capable probes when no devices are known; an NVIDIA card from the listing does not count.
  EXPECT_FALSE(inv->cuda_capable()) << "an NVIDIA card seen only by the listing is not CUDA";
  EXPECT_EQ(probe.runs, 1);
  EXPECT_FALSE(inv->cuda_capable());
  EXPECT_EQ(probe.runs, 1) << "devices are known: no read";

  probe.set({device(0, "Radeon", 1024, "amd"), nvidia}, InventorySource::NvidiaSmi);
  const uint64_t budget = inv->refresh();
  // The expected total is 4096 of the 5120 MiB: 512 MiB from the 1024 MiB card and 3584 MiB from
  // the 4096 MiB card.
  EXPECT_EQ(budget, 512 * kMiB + 3584 * kMiB);
  EXPECT_TRUE(inv->cuda_capable_now());
  probe.set({}, InventorySource::None);
  // A None answer gives a zero budget and clears CUDA capability.
  EXPECT_EQ(inv->refresh(), 0u);
  EXPECT_FALSE(inv->cuda_capable_now());
}

}  // namespace
}  // namespace tarn_core::runtime::gpu_inventory
