/*
 * Implements the runtime manager's start-up, status, readiness messages, look lookup, event ring,
 * card claim and download busy check. `create` points the GPU inventory at the engine locator and
 * makes the runtime folders before building the manager. `start` settles the backend once and
 * schedules `resume_downloads` after the resume delay. That task holds only a weak pointer, and
 * `shutdown` cancels the token it sleeps on. `status` gathers the backend, devices, budget, engine
 * versions, models, downloads and newest events into one record for `to_json`. Events and
 * downloads each have their own mutex, held only for a push, trim or copy.
 */
#include "tarn_core/runtime/manager.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/zell_engine.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::manager";
// The ring keeps the newest 200 events, while the status view shows only the newest 40 of them.
constexpr size_t kKeptEvents = 200;
constexpr size_t kShownEvents = 40;
// 2^30, so a count of GiB times this gives bytes.
constexpr uint64_t kBytesPerGib = 1ull << 30;

// An absent value becomes JSON null rather than a missing key, so every event object carries the
// same four keys.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const RuntimeEvent& event) {
  ordered_json j = ordered_json::object();
  j["kind"] = event.kind;
  j["modelId"] = optional_text(event.model_id);
  j["detail"] = optional_text(event.detail);
  j["at"] = time_text::format_rfc3339(event.at);
  return j;
}

ordered_json to_json(const Status& status) {
  ordered_json devices = ordered_json::array();
  for (const auto& d : status.devices) devices.push_back(gpu_inventory::to_json(d));
  ordered_json downloads = ordered_json::object();
  for (const auto& [id, progress] : status.downloads) downloads[id] = progress;
  ordered_json events = ordered_json::array();
  for (const auto& e : status.recent_events) events.push_back(to_json(e));

  ordered_json j = ordered_json::object();
  j["backend"] = json_name(status.backend);
  j["videoEngineVersion"] = status.video_engine_version;
  j["videoEngineInstalled"] = status.video_engine_installed;
  j["captionEngineVersion"] = status.caption_engine_version;
  j["captionEngineInstalled"] = status.caption_engine_installed;
  j["devices"] = std::move(devices);
  j["budgetBytes"] = status.budget_bytes;
  j["videoBusy"] = status.video_busy;
  j["installedModels"] = status.installed_models;
  j["downloads"] = std::move(downloads);
  j["recentEvents"] = std::move(events);
  // The "programs" key appears only when the status has a program list; a program that was not
  // found is written as null.
  if (status.programs) {
    ordered_json programs = ordered_json::object();
    for (const auto& [name, path] : *status.programs) {
      programs[name] = path ? ordered_json(path->string()) : ordered_json(nullptr);
    }
    j["programs"] = std::move(programs);
  }
  return j;
}

// ---- Construction, start and shutdown

RuntimeManager::RuntimeManager(RuntimeParts parts, RuntimeOptions options, EventClock clock)
    : parts_(std::move(parts)),
      options_(std::move(options)),
      clock_(clock ? std::move(clock) : EventClock(time_text::now)),
      backend_choice_(options_.backend_preset) {}

std::shared_ptr<RuntimeManager> RuntimeManager::create(RuntimeParts parts, RuntimeOptions options, EventClock clock) {
  // The inventory lists devices through the Vulkan chat engine; the override is not for it.
  parts.gpus->set_engine_locator(engine_locator(parts.engines));
  // A folder failure is only logged; the manager is still built and returned.
  if (auto made = parts.paths.ensure_runtime_dirs(); !made) {
    TARN_WARN(kTarget, "Could not create runtime directories: {}", made.error().full());
  }
  return std::make_shared<RuntimeManager>(std::move(parts), std::move(options), std::move(clock));
}

void RuntimeManager::start() {
  // `exchange` makes only the first call go on, even when two threads call at once; later calls
  // return at once.
  if (started_.exchange(true)) return;
  // Choosing the backend here, with the shutdown token, settles it before any render asks.
  const Backend chosen = backend(shutdown_token_);
  TARN_INFO(kTarget, "Runtime backend: {}", label(chosen));

  // The task copies the delay and token and holds only a weak pointer. A shutdown during the sleep
  // makes `sleep_for` return false and skips resuming. A manager already destroyed fails `lock`.
  auto task = [weak = weak_from_this(), delay = options_.resume_delay, token = shutdown_token_] {
    if (!rt::sleep_for(delay, token)) return;
    if (auto self = weak.lock()) self->resume_downloads();
  };
  // Tests build the manager without a runtime; the task only waits, so a thread of its own serves.
  try {
    // When spawning throws, the failure is only warned about, and interrupted downloads are then
    // not resumed in this run.
    rt::spawn_or_thread(task);
  } catch (const std::exception& e) {
    TARN_WARN(kTarget, "Could not start the runtime's start task: {}", e.what());
  }
}

void RuntimeManager::shutdown() { shutdown_token_.cancel(); }

// ---- Backends

Backend RuntimeManager::backend(const rt::CancellationToken& token) { return backend_choice_.backend(*parts_.gpus, token); }

Backend RuntimeManager::backend_now() const { return backend_choice_.backend_now(*parts_.gpus); }

Backend RuntimeManager::llama_backend(const rt::CancellationToken& token) {
  const Backend b = backend(token);
  if (b == Backend::Cpu) return b;
  // A GPU backend is kept only when the chat engine is installed for it. For example, Cuda without
  // the CUDA chat engine gives Vulkan, while Cpu always stays Cpu.
  return parts_.engines->is_installed(Component::Llama, b) ? b : Backend::Vulkan;
}

fs::path RuntimeManager::llama_server_path(Backend b) const {
  // When set, the override answers for every component and backend, and the packages are not
  // asked.
  if (options_.engine_override) return options_.engine_override(Component::Llama, b);
  return parts_.engines->llama_server(b);
}

fs::path RuntimeManager::zell_python(Backend b) const {
  if (options_.engine_override) return options_.engine_override(Component::Zell, b);
  return parts_.engines->binary(Component::Zell, b, {"python/python.exe"});
}

fs::path RuntimeManager::sd_program(Backend b) const {
  if (options_.engine_override) return options_.engine_override(Component::Sd, b);
  return parts_.engines->binary(Component::Sd, b, {"sd-cli.exe", "sd.exe"});
}

// ---- Status and readiness

Status RuntimeManager::status(const rt::CancellationToken& token) {
  Status s;
  // The backend is read first because both installed checks below are made for it.
  s.backend = backend(token);
  s.devices = parts_.gpus->snapshot(token).devices;
  s.budget_bytes = gpu_inventory::free_budget(s.devices);
  const auto entries = parts_.registry->entries();
  s.video_engine_version = parts_.engines->manifest_version(Component::Sd);
  s.video_engine_installed = parts_.engines->is_installed(Component::Sd, s.backend);
  s.caption_engine_version = parts_.engines->manifest_version(Component::Llama);
  s.caption_engine_installed = parts_.engines->is_installed(Component::Llama, s.backend);
  s.video_busy = video_busy();
  for (const auto& e : entries) s.installed_models.push_back(e.id);
  s.downloads = downloads();
  s.recent_events = recent_events(kShownEvents);
  // The program list is filled only when the engine packages give a lookup, one entry per name in
  // this order.
  if (const auto& lookup = parts_.engines->system_programs()) {
    s.programs.emplace();
    for (std::string_view name : {"llama-server", "sd-cli", "uv"}) s.programs->emplace_back(name, lookup(name));
  }
  return s;
}

std::optional<std::string> RuntimeManager::picture_problem() {
  // The checks run in a fixed order: a missing picture model is reported before a missing engine,
  // and the system-programs text comes before the install hint.
  if (!parts_.registry->find("image", parts_.catalog->defaultImageModel)) return "No picture model is downloaded yet.";
  if (parts_.engines->is_installed(Component::Sd, backend_now())) return std::nullopt;
  if (parts_.engines->uses_system_programs()) return std::string(kPictureEngineMissing);
  return "The picture engine is not installed yet. Download the picture model to install it.";
}

std::optional<std::string> RuntimeManager::zell_platform_problem(Backend backend) const {
  if (parts_.engines->uses_system_programs()) return std::string(kZellWindowsOnly);
  if (backend != Backend::Cuda) return "Zell needs an NVIDIA GPU with a CUDA driver.";
  return std::nullopt;
}

std::optional<std::string> RuntimeManager::video_problem(const std::optional<std::string>& model_id) {
  const auto model = video_model(model_id);
  if (!model) return "No video model is downloaded yet.";
  // Each step peeks at the backend anew: the choice may be made meanwhile.
  if (model->family == "zell") {
    if (auto problem = zell_platform_problem(backend_now())) return problem;
    if (!parts_.engines->is_installed(Component::Zell, backend_now())) return "Download Zell to install its CUDA runtime.";
    // For Zell the runtime check's answer is the final one: either its problem text or none.
    return zell_engine::check_runtime(zell_engine::ZellEngine(zell_python(backend_now()), parts_.paths.runtime_logs_dir()),
                                      model->path);
  }
  // For sd models the order is: installed means no problem; system programs give the
  // missing-engine text; an outdated package asks for the new one; otherwise it gives the install
  // hint.
  if (parts_.engines->is_installed(Component::Sd, backend_now())) return std::nullopt;
  if (parts_.engines->uses_system_programs()) return std::string(kVideoEngineMissing);
  if (parts_.engines->is_outdated(Component::Sd, backend_now())) {
    return "A faster video engine is out. Download it once to go on making videos.";
  }
  return "The video engine is not installed yet. Download the video model to install it.";
}

std::optional<InstalledModel> RuntimeManager::video_model(const std::optional<std::string>& model_id) {
  // With no id, the catalogue's default video model is used, found in the registry under "video".
  if (!model_id) return parts_.registry->find("video", parts_.catalog->defaultVideoModel);
  std::string id = *model_id;
  // A look's id is swapped for its base model's id, so the registry entry of the base is returned.
  if (auto found = look(id)) id = found->first.base;
  auto entry = parts_.registry->get(id);
  // An entry for any task other than "video" counts as no model.
  if (entry && entry->task == "video") return entry;
  return std::nullopt;
}

std::optional<std::pair<train::looks::Look, fs::path>> RuntimeManager::look(std::string_view model_id) const {
  return add_on::look_file(model_id, looks_folder());
}

fs::path RuntimeManager::looks_folder() const { return parts_.paths.add_ons_dir() / "looks"; }

uint64_t RuntimeManager::vram_need(const std::map<std::string, std::string>& defaults, uint64_t fallback_gib) {
  // The bound keeps the product in 64 bits.
  constexpr uint64_t kMostGib = std::numeric_limits<uint64_t>::max() / kBytesPerGib;
  uint64_t gib = fallback_gib;
  if (auto it = defaults.find("vramGb"); it != defaults.end()) {
    // A value that fails to parse, or exceeds the bound, leaves the fallback. For example,
    // "vramGb" = "12" gives 12 × 2^30 = 12884901888 bytes.
    if (auto n = parse_unsigned(it->second, kMostGib)) gib = *n;
  }
  // The `min` also bounds the fallback itself, which is not parsed.
  return std::min(gib, kMostGib) * kBytesPerGib;
}

std::vector<fs::path> RuntimeManager::artifact_paths(const CatalogModel& model) const {
  std::vector<fs::path> out;
  out.reserve(model.artifacts.size());
  for (const auto& a : model.artifacts) out.push_back(parts_.registry->model_path(model, a.file));
  return out;
}

// ---- Events

void RuntimeManager::record_event(std::string kind, std::optional<std::string> model_id,
                                  std::optional<std::string> detail) {
  // The timestamp is taken before the lock, so the clock is never called while the ring is held.
  RuntimeEvent event{std::move(kind), std::move(model_id), std::move(detail), clock_()};
  {
    std::lock_guard lk(events_mutex_);
    // Newest first at the front; popping from the back drops the oldest once the ring passes 200.
    events_.push_front(event);
    while (events_.size() > kKeptEvents) events_.pop_back();
  }
  // Logging and publishing happen after the lock is released, so listeners never run under
  // `events_mutex_`.
  TARN_INFO(kTarget, "runtime event {} {} {}", event.kind, event.model_id.value_or(""), event.detail.value_or(""));
  ui_events::publish("runtime", to_json(event));
}

std::vector<RuntimeEvent> RuntimeManager::recent_events(size_t limit) const {
  std::lock_guard lk(events_mutex_);
  const size_t n = std::min(limit, events_.size());
  // Copies at most `limit` of the newest events; a limit of 0, or an empty ring, gives an empty
  // list.
  return std::vector<RuntimeEvent>(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- The card

std::optional<GpuGuard> RuntimeManager::claim_gpu(const rt::CancellationToken& token) {
  return gpu_claim_.claim(token);
}

std::optional<GpuGuard> RuntimeManager::claim_gpu_for(std::string_view job, uint64_t need_bytes,
                                                      const rt::CancellationToken& token) {
  // The backend is settled before waiting, and it decides whether the memory check below runs at
  // all.
  const Backend b = backend(token);
  auto guard = claim_gpu(token);
  if (!guard) return std::nullopt;
  if (b != Backend::Cpu) {
    const uint64_t budget = parts_.gpus->refresh(token);
    // Too little free memory is only logged, and the guard is still returned. The `>> 20` turns
    // bytes into MB, so 8589934592 bytes is shown as 8192.
    if (budget < need_bytes) {
      TARN_INFO(kTarget, "Only {} MB free on the card for {}, which needs about {} MB", budget >> 20, job,
                need_bytes >> 20);
    }
  }
  return guard;
}

void RuntimeManager::set_gpu_yield(GpuYield hook) { gpu_claim_.set_yield(std::move(hook)); }

bool RuntimeManager::gpu_free_now() { return gpu_claim_.free_now(); }

double RuntimeManager::gpu_load(const rt::CancellationToken& token) {
  // The measure gives the highest `usage_percent` across the cards. It gives none when no card
  // reports one, or when the inventory did not come from nvidia-smi.
  return gpu_claim_.load([&]() -> std::optional<double> {
    // The engine's device listing gives no load figure.
    if (parts_.gpus->source() != gpu_inventory::InventorySource::NvidiaSmi) return std::nullopt;
    std::optional<double> highest;
    for (const auto& m : parts_.gpus->snapshot(token).metrics) {
      if (m.usage_percent && (!highest || *m.usage_percent > *highest)) highest = m.usage_percent;
    }
    return highest;
  });
}

// ---- Downloads and the busy check

std::map<std::string, double> RuntimeManager::downloads() const {
  std::lock_guard lk(downloads_mutex_);
  // Returns a copy, so callers read the map after the lock is gone.
  return active_downloads_;
}

Result<std::optional<std::string>> RuntimeManager::busy() {
  bool any;
  {
    std::lock_guard lk(downloads_mutex_);
    // Only the emptiness flag is read under the lock; the result is built after it is released.
    any = !active_downloads_.empty();
  }
  if (any) return std::optional<std::string>("a model is downloading");
  return std::optional<std::string>();
}

}  // namespace tarn_core::runtime
