#include "runtime/manager.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.h"
#include "rt/task.h"
#include "runtime/add_on.h"
#include "runtime/engine_process.h"
#include "runtime/video_engine_request.h"
#include "runtime/zell_engine.h"
#include "ui_events.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::manager";
constexpr size_t kKeptEvents = 200;
constexpr size_t kShownEvents = 40;
constexpr uint64_t kBytesPerGib = 1ull << 30;
constexpr uint64_t kBytesPerMib = 1ull << 20;
// Taken off a card's free memory before it counts for the flags.
constexpr uint64_t kMemoryMargin = 512 * kBytesPerMib;
constexpr uint64_t kVramNeedFallbackGib = 7;

// Marks a render's hold on the card for the status and the load figure. Declared after the GPU
// guard, so the flag is cleared before the card is released, however the render ends.
class VideoBusy {
 public:
  explicit VideoBusy(RuntimeManager& manager) : manager_(manager) { manager_.set_video_busy(true); }
  ~VideoBusy() { manager_.set_video_busy(false); }
  VideoBusy(const VideoBusy&) = delete;
  VideoBusy& operator=(const VideoBusy&) = delete;

 private:
  RuntimeManager& manager_;
};

std::map<std::string, std::string> catalog_defaults(const Catalog& catalog, const std::string& id) {
  const CatalogModel* m = catalog.find(id);
  return m ? m->defaults : std::map<std::string, std::string>();
}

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
  if (auto made = parts.paths.ensure_runtime_dirs(); !made) {
    TARN_WARN(kTarget, "Could not create runtime directories: {}", made.error().full());
  }
  return std::make_shared<RuntimeManager>(std::move(parts), std::move(options), std::move(clock));
}

void RuntimeManager::start() {
  if (started_.exchange(true)) return;
  const Backend chosen = backend(shutdown_token_);
  TARN_INFO(kTarget, "Runtime backend: {}", label(chosen));

  auto task = [weak = weak_from_this(), delay = options_.resume_delay, token = shutdown_token_] {
    if (!rt::sleep_for(delay, token)) return;
    if (auto self = weak.lock()) self->resume_downloads();
  };
  // Tests build the manager without a runtime; the task only waits, so a thread of its own serves.
  try {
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
  return parts_.engines->is_installed(Component::Llama, b) ? b : Backend::Vulkan;
}

fs::path RuntimeManager::llama_server_path(Backend b) const {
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
  if (const auto& lookup = parts_.engines->system_programs()) {
    s.programs.emplace();
    for (std::string_view name : {"llama-server", "sd-cli", "uv"}) s.programs->emplace_back(name, lookup(name));
  }
  return s;
}

std::optional<std::string> RuntimeManager::picture_problem() {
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
    return zell_engine::check_runtime(zell_engine::ZellEngine(zell_python(backend_now()), parts_.paths.runtime_logs_dir()),
                                      model->path);
  }
  if (parts_.engines->is_installed(Component::Sd, backend_now())) return std::nullopt;
  if (parts_.engines->uses_system_programs()) return std::string(kVideoEngineMissing);
  if (parts_.engines->is_outdated(Component::Sd, backend_now())) {
    return "A faster video engine is out. Download it once to go on making videos.";
  }
  return "The video engine is not installed yet. Download the video model to install it.";
}

std::optional<InstalledModel> RuntimeManager::video_model(const std::optional<std::string>& model_id) {
  if (!model_id) return parts_.registry->find("video", parts_.catalog->defaultVideoModel);
  std::string id = *model_id;
  if (auto found = look(id)) id = found->first.base;
  auto entry = parts_.registry->get(id);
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
    if (auto n = parse_unsigned(it->second, kMostGib)) gib = *n;
  }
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
  RuntimeEvent event{std::move(kind), std::move(model_id), std::move(detail), clock_()};
  {
    std::lock_guard lk(events_mutex_);
    events_.push_front(event);
    while (events_.size() > kKeptEvents) events_.pop_back();
  }
  TARN_INFO(kTarget, "runtime event {} {} {}", event.kind, event.model_id.value_or(""), event.detail.value_or(""));
  ui_events::publish("runtime", to_json(event));
}

std::vector<RuntimeEvent> RuntimeManager::recent_events(size_t limit) const {
  std::lock_guard lk(events_mutex_);
  const size_t n = std::min(limit, events_.size());
  return std::vector<RuntimeEvent>(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
}

// ---- The card

std::optional<GpuGuard> RuntimeManager::claim_gpu(const rt::CancellationToken& token) {
  return gpu_claim_.claim(token);
}

std::optional<GpuGuard> RuntimeManager::claim_gpu_for(std::string_view job, uint64_t need_bytes,
                                                      const rt::CancellationToken& token) {
  const Backend b = backend(token);
  auto guard = claim_gpu(token);
  if (!guard) return std::nullopt;
  if (b != Backend::Cpu) {
    const uint64_t budget = parts_.gpus->refresh(token);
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

// ---- Renders

Result<RenderResult> RuntimeManager::render_video(const std::optional<std::string>& model_id, const std::string& prompt,
                                                  const fs::path& output, VideoProgress progress,
                                                  const rt::CancellationToken& cancel) {
  // A caller that was aborted stops waiting for us; the manager must outlive the render anyway.
  const auto keep = weak_from_this().lock();
  const Backend b = backend();
  if (auto problem = video_problem(model_id)) return Error(*problem);
  const auto chosen = video_model(model_id);
  if (!chosen) return Error("No video model is downloaded.");
  const auto defaults = catalog_defaults(*parts_.catalog, chosen->id);
  VideoRequest request = VideoRequest::from_defaults(defaults, prompt);
  const SdEngine sd(sd_program(b), parts_.paths.runtime_logs_dir(), options_.video_time_limit);

  auto guard = claim_gpu(cancel);
  if (!guard) return stopped();
  VideoBusy busy(*this);
  if (chosen->family == "zell") return render_zell(*chosen, b, prompt, output, std::move(progress), cancel);
  return render_sd(*chosen, b, model_id, defaults, std::move(request), sd, output, std::move(progress), cancel);
}

Result<RenderResult> RuntimeManager::render_zell(const InstalledModel& m, Backend b, const std::string& prompt,
                                                 const fs::path& output, VideoProgress progress,
                                                 const rt::CancellationToken& cancel) {
  const zell_engine::ZellEngine engine(zell_python(b), parts_.paths.runtime_logs_dir(), options_.zell_time_limit);
  const VideoRequest request = zell_engine::native_request(prompt);
  record_event("video_rendering", m.id, "Zell 64x64, 8 frames; 768 MiB tensor budget");
  auto result = zell_engine::render(engine, m.path, request, output, std::move(progress), cancel);
  if (!result) return result;
  record_event("video_rendered", m.id, fmt::format("Zell in {} ms", result->elapsed_ms));
  return result;
}

Result<RenderResult> RuntimeManager::render_sd(const InstalledModel& m, Backend b,
                                               const std::optional<std::string>& model_id,
                                               const std::map<std::string, std::string>& defaults, VideoRequest r,
                                               const SdEngine& sd, const fs::path& output, VideoProgress progress,
                                               const rt::CancellationToken& cancel) {
  const uint64_t need = vram_need(defaults, kVramNeedFallbackGib);
  if (b != Backend::Cpu) {
    const uint64_t free_bytes = parts_.gpus->refresh();
    if (free_bytes < need) {
      record_event("video_tight_vram", m.id,
                   fmt::format("only {} MB free, needs about {} MB", free_bytes / kBytesPerMib, need / kBytesPerMib));
    }
  }

  uint64_t encoder_bytes = 0;
  if (r.t5xxl) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(m.path).replace_filename(*r.t5xxl), ec);
    if (!ec) encoder_bytes = size;
  }
  uint64_t budget = 0;
  std::optional<std::string> capability;
  if (b != Backend::Cpu) {
    const auto fresh = parts_.gpus->read_fresh();
    const gpu_inventory::GpuDevice* first = nullptr;
    for (const auto& d : fresh.devices) {
      if (!first || d.index < first->index) first = &d;
    }
    if (first) {
      budget = first->free_bytes > kMemoryMargin ? first->free_bytes - kMemoryMargin : 0;
      capability = first->compute_capability;
    }
  }
  r.flags = tune_flags(r.flags, encoder_bytes, capability, budget, b == Backend::Cuda);

  if (auto add_on = clip_add_on(m, model_id, r)) merge_add_on(m, *add_on, r);
  record_event("video_rendering", m.id,
               fmt::format("{}x{} frames={} steps={} flags={} model={}", r.width, r.height, r.frames, r.steps, r.flags,
                           r.model.value_or("its own")));

  // A build without SageAttention refuses the option while reading its arguments: that line comes
  // before its usage text, so it is never among the last lines the error carries, only in the log.
  const uint64_t log_start = engine_process::log_size(sd.log());
  auto result = sd.render(m.path, r, output, progress, cancel);
  if (!result && !is_stopped(result.error())) {
    const std::string why = result.error().full();
    if (why.find("SageAttention is unavailable") != std::string::npos ||
        why.find("SageAttention requires") != std::string::npos ||
        engine_process::log_holds(sd.log(), log_start, "unknown argument: --sage-attn")) {
      TARN_WARN(kTarget, "SageAttention refused, making the clip without it: {}", why);
      r.flags = drop_sage_attention(r.flags);
      // The sd run deletes the output before it starts, so the first run's partial clip cannot
      // pass for this one's.
      result = sd.render(m.path, r, output, std::move(progress), cancel);
    }
  }
  if (!result) return result;
  record_event("video_rendered", m.id,
               fmt::format("{} in {} s", display_path(result->file.filename()), result->elapsed_ms / 1000));
  return result;
}

std::optional<fs::path> RuntimeManager::clip_add_on(const InstalledModel& m, const std::optional<std::string>& model_id,
                                                    VideoRequest& r) {
  if (model_id) {
    if (auto found = look(*model_id)) {
      r.add_on = found->first.slug;
      r.add_on_strength = found->first.strength;
      return found->second;
    }
  }
  if (!r.add_on) return std::nullopt;
  auto path = parts_.registry->add_on_path(m, *r.add_on);
  if (!path) mark_add_on_fetching(m.id);
  return path;
}

void RuntimeManager::merge_add_on(const InstalledModel& m, const fs::path& add_on, VideoRequest& r) {
  const std::string label = display_path(add_on);
  std::string failure;
  std::optional<Result<fs::path>> merged;
  try {
    merged = rt::run_on_blocking_pool(
        [base = m.path, add_on, strength = r.add_on_strength, folder = parts_.paths.add_ons_dir()] {
          return add_on::merged_copy(base, add_on, strength, folder);
        },
        &failure);
  } catch (const std::exception& e) {
    // Without a runtime the merge runs inline, and what it throws lands here.
    failure = e.what();
  }
  if (!merged) {
    TARN_WARN(kTarget, "The merge of {} stopped: {}", label, failure);
  } else if (!*merged) {
    TARN_WARN(kTarget, "Could not merge {} into {}: {}", label, m.id, merged->error().full());
  } else {
    r.model = merged->value().string();
  }
}

Result<RenderedPicture> RuntimeManager::render_picture(const std::string& prompt, const fs::path& output,
                                                       const rt::CancellationToken& cancel) {
  const auto keep = weak_from_this().lock();
  const Backend b = backend();
  if (auto problem = picture_problem()) return Error(*problem);
  const auto chosen = parts_.registry->find("image", parts_.catalog->defaultImageModel);
  if (!chosen) return Error("No picture model is downloaded.");
  const ImageRequest request = ImageRequest::from_defaults(catalog_defaults(*parts_.catalog, chosen->id), prompt);
  const ImageEngine engine(sd_program(b), parts_.paths.runtime_logs_dir(), options_.picture_time_limit);

  auto guard = claim_gpu(cancel);
  if (!guard) return stopped();
  VideoBusy busy(*this);
  record_event("image_rendering", chosen->id,
               fmt::format("{}x{} steps={}", request.width, request.height, request.steps));
  auto result = engine.render(request, chosen->path, output, cancel);
  if (result) record_event("image_rendered", chosen->id, fmt::format("in {} s", result->elapsed_ms / 1000));
  return result;
}

// ---- Downloads and the busy check


std::map<std::string, double> RuntimeManager::downloads() const {
  std::lock_guard lk(downloads_mutex_);
  return active_downloads_;
}

Result<std::optional<std::string>> RuntimeManager::busy() {
  bool any;
  {
    std::lock_guard lk(downloads_mutex_);
    any = !active_downloads_.empty();
  }
  if (any) return std::optional<std::string>("a model is downloading");
  return std::optional<std::string>();
}

}  // namespace tarn_core::runtime
