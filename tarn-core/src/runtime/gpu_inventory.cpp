/*
 * Finds the machine's GPUs with their memory, builds a snapshot of devices and metrics, and caches
 * it for callers. probe_devices asks nvidia-smi first. Otherwise it runs the engine with
 * --list-devices and parses the printed lines, dropping CPU and software devices, and integrated
 * ones when a discrete card is present. GpuInventory stores each probe's result under
 * state_mutex_, with an expiry that depends on where the result came from. snapshot refreshes
 * either inline or on a background task; read_fresh serializes probes on refresh_lock_, and ready_
 * lets early callers wait for the first result.
 */
#include "tarn_core/runtime/gpu_inventory.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/logging.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/gpu_inventory_posix.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime::gpu_inventory {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::gpu_inventory";
// Both probes report memory in MiB; shifting left by 20 turns 8192 MiB into 8589934592 bytes.
constexpr int kMibShift = 20;
// A device reporting at least 40% of machine memory may be counted as integrated; see
// apply_integrated_rule.
constexpr double kIntegratedShare = 0.4;
// Each device keeps 512 MiB out of the free budget.
constexpr uint64_t kBudgetReserveBytes = 512ull << 20;
// Linux keeps 15 bytes of a thread's name.
constexpr const char* kThreadName = "tarn-gpu-inventory";

// RE2's \s and \d are ASCII only; these are the Unicode White_Space and decimal-digit classes.
#define TARN_WS "[\\t\\n\\x{0B}\\f\\r\\x{85}\\p{Z}]"
#define TARN_DIGIT "\\p{Nd}"

// An invalid pattern prints its name and RE2's error, then aborts. Since the patterns are fixed,
// this happens on first use or never.
const RE2& compiled(const RE2& re, const char* name) {
  if (!re.ok()) {
    std::fprintf(stderr, "%s: %s\n", name, re.error().c_str());
    std::abort();
  }
  return re;
}

// Compiled once on first use, as a function-local static. A line such as "Vulkan0: Some GPU (8192
// MiB, 7000 MiB free)" yields backend "Vulkan", index "0", name "Some GPU", total "8192" and free
// "7000". The lazy name capture stops before the memory part.
const RE2& device_line_pattern() {
  static const RE2 re("^" TARN_WS "*([A-Za-z]+)(" TARN_DIGIT "+):" TARN_WS "+(.+?)" TARN_WS "+\\((" TARN_DIGIT
                      "+)" TARN_WS "+MiB," TARN_WS "+(" TARN_DIGIT "+)" TARN_WS "+MiB free\\)" TARN_WS "*$");
  return compiled(re, "device line pattern");
}

const RE2& software_name_pattern() {
  // Case-insensitive. A device whose name matches one of these software renderers is dropped from
  // the engine list.
  static const RE2 re("(?i)llvmpipe|swiftshader|microsoft basic render|software rasterizer");
  return compiled(re, "software name pattern");
}

const RE2& integrated_name_pattern() {
  // Case-insensitive and anchored at the start of the name. A match marks the device as
  // integrated, whatever its memory size.
  static const RE2 re(
      "(?i)^(intel\\(r\\) (hd |uhd |iris|graphics|arc\\(tm\\) graphics)|intel\\(r\\) iris|"
      "amd radeon\\(tm\\) graphics|amd radeon graphics|amd radeon\\(tm\\) " TARN_DIGIT "{3}m\\b|"
      "amd radeon " TARN_DIGIT "{3}m\\b|radeon\\(tm\\) (graphics|vega)|amd radeon\\(tm\\) vega|apple m" TARN_DIGIT ")");
  return compiled(re, "integrated name pattern");
}

const RE2& model_number_pattern() {
  // A run of three or more digits counts as a model number. Such a device is not marked integrated
  // merely for its size.
  static const RE2 re(TARN_DIGIT "{3,}");
  return compiled(re, "model number pattern");
}

#undef TARN_WS
#undef TARN_DIGIT

// An optional "+", then ASCII digits only, no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  return text::parse_decimal<T>(s, text::Plus::Allowed);
}

// Accepts one leading '+' only when a digit or dot could follow, because from_chars rejects a sign
// of '+'. For example, "+12.5" gives 12.5, while "+-3", "nan" and "-1" give nothing.
std::optional<double> parse_metric(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}


// The text a probe program left: stdout, a line feed, stderr, each decoded lossily.
std::string captured_text(const ProbeRun& run) { return lossy_utf8(run.out) + "\n" + lossy_utf8(run.err); }

bool inventory_says_engine() {
  // Setting TARN_RS_INVENTORY to "engine" (trimmed, in any case) skips nvidia-smi. A value that is
  // not valid UTF-8 is ignored.
  const char* v = std::getenv("TARN_RS_INVENTORY");
  if (!v) return false;
  const std::string_view raw(v);
  if (lossy_utf8(raw) != raw) return false;
  return text::ascii_lower(text::trim(raw)) == "engine";
}

}  // namespace

// ---- JSON ----

nlohmann::ordered_json to_json(const GpuDevice& d) {
  nlohmann::ordered_json j;
  j["index"] = d.index;
  j["name"] = d.name;
  j["totalBytes"] = d.total_bytes;
  j["freeBytes"] = d.free_bytes;
  // Missing optional fields are written as JSON null, so every key is always present.
  j["driverVersion"] = d.driver_version ? nlohmann::ordered_json(*d.driver_version) : nullptr;
  j["computeCapability"] = d.compute_capability ? nlohmann::ordered_json(*d.compute_capability) : nullptr;
  j["vendor"] = d.vendor;
  j["integrated"] = d.integrated;
  return j;
}

nlohmann::ordered_json to_json(const Metrics& m) {
  nlohmann::ordered_json j;
  j["index"] = m.index;
  j["usagePercent"] = m.usage_percent ? nlohmann::ordered_json(*m.usage_percent) : nullptr;
  j["temperatureC"] = m.temperature_c ? nlohmann::ordered_json(*m.temperature_c) : nullptr;
  return j;
}

nlohmann::ordered_json to_json(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : s.devices) j["devices"].push_back(to_json(d));
  j["metrics"] = nlohmann::ordered_json::array();
  for (const auto& m : s.metrics) j["metrics"].push_back(to_json(m));
  return j;
}

// ---- parsers ----

NvidiaSmiAnswer parse_nvidia_smi(std::string_view text) {
  NvidiaSmiAnswer out;
  // Columns follow the query order in query_nvidia_smi. A row with fewer than six columns, or with
  // an unparsable index, total or free value, is skipped.
  for (std::string_view line : text::split_lines(text)) {
    std::vector<std::string_view> cols;
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      cols.push_back(text::trim(line.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                             : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (cols.size() < 6) continue;
    const auto index = parse_unsigned<uint32_t>(cols[0]);
    const auto total = parse_unsigned<uint64_t>(cols[2]);
    const auto free = parse_unsigned<uint64_t>(cols[3]);
    if (!index || !total || !free) continue;
    GpuDevice d;
    d.index = *index;
    d.name = std::string(cols[1]);
    d.total_bytes = *total << kMibShift;
    d.free_bytes = *free << kMibShift;
    d.driver_version = std::string(cols[4]);
    d.compute_capability = std::string(cols[5]);
    d.vendor = "nvidia";
    d.integrated = false;
    Metrics m;
    m.index = *index;
    // Usage and temperature are optional; a non-numeric or negative value leaves the metric empty.
    if (cols.size() >= 7) m.usage_percent = parse_metric(cols[6]);
    if (cols.size() >= 8) m.temperature_c = parse_metric(cols[7]);
    out.devices.push_back(std::move(d));
    out.metrics.push_back(m);
  }
  return out;
}

std::vector<GpuDevice> parse_device_list(std::string_view text) {
  std::vector<GpuDevice> out;
  for (std::string_view line : text::split_lines(text)) {
    std::string backend, index_text, name, total_text, free_text;
    // The pattern is anchored at both ends, so this partial match has to cover the whole line.
    if (!RE2::PartialMatch(line, device_line_pattern(), &backend, &index_text, &name, &total_text,
                           &free_text))
      continue;
    const std::string lower = text::ascii_lower(backend);
    // Backends that are not GPUs are left out, compared case-insensitively.
    if (lower == "blas" || lower == "cpu" || lower == "rpc") continue;
    const std::string_view trimmed = text::trim(name);
    if (RE2::PartialMatch(trimmed, software_name_pattern())) continue;
    // The pattern's digit class admits non-ASCII digits, but parse_unsigned takes only ASCII ones,
    // so such a line is dropped here.
    const auto index = parse_unsigned<uint32_t>(index_text);
    const auto total = parse_unsigned<uint64_t>(total_text);
    const auto free = parse_unsigned<uint64_t>(free_text);
    if (!index || !total || !free) continue;
    GpuDevice d;
    d.index = *index;
    d.name = std::string(trimmed);
    d.total_bytes = *total << kMibShift;
    d.free_bytes = *free << kMibShift;
    d.vendor = vendor_from_name(d.name);
    d.integrated = RE2::PartialMatch(d.name, integrated_name_pattern());
    out.push_back(std::move(d));
  }
  return out;
}

std::string vendor_from_name(std::string_view name) {
  // ASCII lower-casing decides the same as full Unicode lower-casing here: no non-ASCII letter
  // lower-cases into one of these ASCII words.
  const std::string n = text::ascii_lower(name);
  auto has = [&](std::string_view w) { return n.find(w) != std::string::npos; };
  // The first test that matches wins: any name containing "rtx" is counted as nvidia, even if
  // another vendor's word appears later. A name that starts with "arc", such as "Arc A770", counts
  // as intel. Anything unmatched falls back to "vulkan".
  if (has("nvidia") || has("geforce") || has("quadro") || has("rtx")) return "nvidia";
  if (has("amd") || has("radeon")) return "amd";
  if (has("intel") || has("arc ") || n.starts_with("arc")) return "intel";
  if (has("apple")) return "apple";
  return "vulkan";
}

std::vector<GpuDevice> apply_integrated_rule(std::vector<GpuDevice> devices, uint64_t machine_memory) {
  bool any_discrete = false;
  for (auto& d : devices) {
    // For example, on a 16 GiB machine the cutoff is 6.4 GiB: an 8 GiB device named without a
    // three-digit number counts as integrated. With machine_memory 0, only the name pattern
    // decides.
    const bool by_size = machine_memory > 0 &&
                         static_cast<double>(d.total_bytes) >=
                             kIntegratedShare * static_cast<double>(machine_memory) &&
                         !RE2::PartialMatch(d.name, model_number_pattern());
    if (d.integrated || by_size) {
      d.integrated = true;
    } else {
      any_discrete = true;
    }
  }
  // When every device is integrated, all of them are kept, so the list never empties itself.
  if (!any_discrete) return devices;
  std::vector<GpuDevice> kept;
  for (auto& d : devices) {
    if (!d.integrated) kept.push_back(std::move(d));
  }
  return kept;
}

std::vector<std::string> left_out_descriptions(const std::vector<GpuDevice>& all,
                                               const std::vector<GpuDevice>& kept) {
  std::vector<std::string> out;
  for (const auto& d : all) {
    const bool is_kept = std::any_of(kept.begin(), kept.end(), [&](const GpuDevice& k) {
      // A device counts as kept only when both its index and its name match one in `kept`.
      return k.index == d.index && k.name == d.name;
    });
    if (!is_kept) out.push_back(d.name + " (" + std::to_string(d.total_bytes >> kMibShift) + " MiB shared)");
  }
  return out;
}

uint64_t system_memory_bytes() {
  // Queried once per process; every later call returns the same value.
  static const uint64_t bytes = query_system_memory_bytes();
  return bytes;
}

// ---- probes ----

NvidiaSmiAnswer query_nvidia_smi(const std::string& program, const rt::CancellationToken& token,
                                 std::chrono::milliseconds limit) {
  process::Command cmd(program);
  // CSV without a header or units, so each column parses as a plain number.
  cmd.arg("--query-gpu=index,name,memory.total,memory.free,driver_version,compute_cap,utilization.gpu,"
          "temperature.gpu")
      .arg("--format=csv,noheader,nounits");
  auto run = run_probe(cmd, limit, token);
  if (!run) {
    TARN_DEBUG(kTarget, "nvidia-smi not available: {}", run.error().message());
    return {};
  }
  // A failed run or an unsuccessful exit gives an empty answer, and probe_devices then falls back
  // to the engine list.
  if (!run->status || !run->status->success()) return {};
  return parse_nvidia_smi(captured_text(*run));
}

std::vector<GpuDevice> list_engine_devices(const std::filesystem::path& engine,
                                           const rt::CancellationToken& token,
                                           std::chrono::milliseconds limit) {
  process::Command cmd(engine);
  cmd.arg("--list-devices");
  // Runs the engine from its own folder.
  cmd.cwd = engine.parent_path();
  auto run = run_probe(cmd, limit, token);
  if (!run) {
    TARN_DEBUG(kTarget, "Engine device list not available: {}", run.error().message());
    return {};
  }
  // The listing's exit code says nothing useful: whatever it printed counts.
  if (!run->status) return {};
  return parse_device_list(captured_text(*run));
}

ProbeResult probe_devices(const std::string& program, const EnginePath& engine_path,
                          const rt::CancellationToken& token, const ProbeLimits& limits) {
  ProbeResult result;
  if (!inventory_says_engine()) {
    auto smi = query_nvidia_smi(program, token, limits.nvidia_smi);
    if (!smi.devices.empty()) {
      result.devices = std::move(smi.devices);
      result.metrics = std::move(smi.metrics);
      result.source = InventorySource::NvidiaSmi;
      return result;
    }
  }
  // The engine path is resolved only when nvidia-smi found nothing. If it is not a regular file,
  // the result keeps its default source and has no devices.
  const auto path = engine_path ? engine_path() : std::nullopt;
  std::error_code ec;
  if (!path || !std::filesystem::is_regular_file(*path, ec)) return result;
  auto listed = list_engine_devices(*path, token, limits.engine_list);
  if (listed.empty()) return result;
  result.source = InventorySource::EngineList;
  auto kept = apply_integrated_rule(listed, system_memory_bytes());
  // left_out is filled only when the integrated rule dropped something.
  if (kept.size() < listed.size()) result.left_out = left_out_descriptions(listed, kept);
  result.devices = std::move(kept);
  return result;
}

// ---- the inventory ----

std::shared_ptr<GpuInventory> GpuInventory::create(Options options) {
  return std::make_shared<GpuInventory>(std::move(options));
}

GpuInventory::GpuInventory(Options options) : options_(std::move(options)) {}

void GpuInventory::set_engine_locator(EngineLocator locator) {
  {
    std::unique_lock lk(locator_mutex_);
    // Swapped under the exclusive lock; engine_path copies the pointer and calls it outside the
    // lock, so a slow locator never blocks this setter.
    locator_ = std::make_shared<EngineLocator>(std::move(locator));
  }
  bool empty;
  {
    std::lock_guard lk(state_mutex_);
    empty = state_.devices.empty();
  }
  // A background read starts only when no devices are known yet.
  if (empty) refresh_in_background();
}

std::optional<std::filesystem::path> GpuInventory::engine_path() const {
  std::shared_ptr<EngineLocator> loc;
  {
    std::shared_lock lk(locator_mutex_);
    loc = locator_;
  }
  if (!loc || !*loc) return std::nullopt;
  return (*loc)();
}

Snapshot GpuInventory::read(const rt::CancellationToken& token) {
  const EnginePath path = [this] { return engine_path(); };
  // The probe runs without any lock held, so snapshot readers are not held up by a slow process.
  ProbeResult r = options_.probe ? options_.probe(options_.program, path, token)
                                 : probe_devices(options_.program, path, token, options_.limits);
  const auto now = options_.clock();
  std::optional<std::string> newly_left_out;
  Snapshot copy;
  {
    std::lock_guard lk(state_mutex_);
    // The left-out devices are logged only when the list differs from the last one reported, so
    // repeated refreshes stay quiet.
    if (!r.left_out.empty() && r.left_out != state_.reported) {
      std::string joined;
      for (const auto& s : r.left_out) joined += (joined.empty() ? "" : ", ") + s;
      newly_left_out = std::move(joined);
      state_.reported = r.left_out;
    }
    state_.devices = r.devices;
    state_.snapshot = Snapshot{std::move(r.devices), std::move(r.metrics)};
    state_.source = r.source;
    // A result from the engine list uses engine_fresh_for; any other result, including an empty
    // one, uses fresh_for.
    state_.expires_at = now + (r.source == InventorySource::EngineList ? options_.engine_fresh_for
                                                                       : options_.fresh_for);
    copy = state_.snapshot;
  }
  if (newly_left_out) {
    TARN_INFO(kTarget, "Integrated graphics left out of the GPU budget beside a discrete card: {}",
              *newly_left_out);
  }
  // Set after the first completed read, which wakes callers waiting in snapshot.
  ready_.set(true);
  return copy;
}

Snapshot GpuInventory::read_fresh(const rt::CancellationToken& token) {
  // When the refresh lock cannot be taken (an empty guard), the stored snapshot is returned
  // without probing.
  auto guard = rt::lock(refresh_lock_, token);
  if (!guard) {
    std::lock_guard lk(state_mutex_);
    return state_.snapshot;
  }
  return read(token);
}

uint64_t free_budget(const std::vector<GpuDevice>& devices) {
  uint64_t budget = 0;
  for (const auto& d : devices) {
    // For example, 4096 MiB free contributes 3584 MiB; a device with 512 MiB or less free adds
    // nothing.
    if (d.free_bytes > kBudgetReserveBytes) budget += d.free_bytes - kBudgetReserveBytes;
  }
  return budget;
}

uint64_t GpuInventory::refresh(const rt::CancellationToken& token) { return free_budget(read_fresh(token).devices); }

bool GpuInventory::stale() const {
  std::lock_guard lk(state_mutex_);
  // An inventory that has never been read counts as stale.
  return !state_.expires_at || options_.clock() >= *state_.expires_at;
}

Snapshot GpuInventory::snapshot(const rt::CancellationToken& token) {
  if (stale()) {
    const InventorySource src = source();
    bool inline_read = false;
    // Results from the engine list refresh in the background; results from nvidia-smi, or a
    // missing engine, are read inline under the refresh lock.
    switch (src) {
      case InventorySource::EngineList:
        refresh_in_background();
        break;
      case InventorySource::None:
        // The engine listing starts a whole engine: never on the caller's time.
        if (engine_path()) {
          refresh_in_background();
        } else {
          inline_read = true;
        }
        break;
      case InventorySource::NvidiaSmi:
        inline_read = true;
        break;
    }
    if (inline_read) {
      if (auto guard = rt::lock(refresh_lock_, token)) {
        // Another caller may have read while this one queued.
        if (stale()) read(token);
      }
    }
  }
  // Until the first read completes, this waits at most first_wait (or until `token` fires), then
  // returns whatever is stored.
  if (!ready_.get()) ready_.wait_for([](bool r) { return r; }, token, options_.first_wait);
  std::lock_guard lk(state_mutex_);
  return state_.snapshot;
}

void GpuInventory::refresh_in_background() {
  // The exchange lets only one background read run at a time; later calls return until busy_ is
  // cleared.
  if (busy_.exchange(true)) return;
  auto self = weak_from_this().lock();
  if (!self) {  // not owned by a shared_ptr: nothing can keep it alive for a background read
    busy_ = false;
    return;
  }
  // Clears busy however the read ends, also when a task is dropped unrun.
  struct ClearBusy {
    std::shared_ptr<GpuInventory> inv;
    ~ClearBusy() {
      if (inv) inv->busy_ = false;
    }
  };
  // The lambda holds the only ClearBusy, so busy_ is cleared when the task finishes or is dropped.
  // That release also keeps the inventory alive until then.
  auto clear = std::make_shared<ClearBusy>();
  clear->inv = std::move(self);
  try {
    rt::spawn_or_thread(
        [clear](const rt::CancellationToken& token) {
          // Names the thread only when the work did not run on a runtime thread.
          if (!rt::on_runtime_thread()) name_this_thread(kThreadName);
          clear->inv->read_fresh(token);
        },
        rt::RuntimeCallers::Workers);
  } catch (const std::system_error& e) {
    TARN_WARN(kTarget, "could not read the GPUs in the background: {}", e.what());
    // The thread could not be started: the inventory reference is dropped and busy_ is cleared, so
    // a later call can try again.
    clear->inv.reset();
    busy_ = false;
  }
}

bool GpuInventory::cuda_capable(const rt::CancellationToken& token) {
  bool empty;
  {
    std::lock_guard lk(state_mutex_);
    empty = state_.devices.empty();
  }
  // Probes only when no devices are known yet; otherwise the stored result answers.
  if (empty) read_fresh(token);
  return cuda_capable_now();
}

bool GpuInventory::cuda_capable_now() const {
  std::lock_guard lk(state_mutex_);
  // True only when the devices came from nvidia-smi and at least one of them is an nvidia device.
  return state_.source == InventorySource::NvidiaSmi &&
         std::any_of(state_.devices.begin(), state_.devices.end(),
                     [](const GpuDevice& d) { return d.vendor == "nvidia"; });
}

InventorySource GpuInventory::source() const {
  std::lock_guard lk(state_mutex_);
  return state_.source;
}

}  // namespace tarn_core::runtime::gpu_inventory
