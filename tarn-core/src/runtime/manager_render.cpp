// The runtime manager's renders: a clip (through Zell or sd, merged with its add-on) and a picture,
// each holding the card from its claim to its end.
#include <exception>

#include <fmt/format.h>

#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/video_engine_request.h"
#include "tarn_core/runtime/zell_engine.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::manager";
constexpr uint64_t kBytesPerMib = 1ull << 20;
// Taken off a card's free memory before it counts for the flags.
constexpr uint64_t kMemoryMargin = 512 * kBytesPerMib;
// This is passed to vram_need as its fallback.
constexpr uint64_t kVramNeedFallbackGib = 7;

// Marks a render's hold on the card for the status and the load figure. Declared after the GPU
// guard, so the flag is cleared before the card is released, however the render ends.
class VideoBusy {
 public:
  explicit VideoBusy(RuntimeManager& manager) : manager_(manager) { manager_.set_video_busy(true); }
  // The destructor runs on every exit, including early returns and failed renders.
  ~VideoBusy() { manager_.set_video_busy(false); }
  VideoBusy(const VideoBusy&) = delete;
  VideoBusy& operator=(const VideoBusy&) = delete;

 private:
  RuntimeManager& manager_;
};

// An id missing from the catalogue yields an empty map rather than an error.
std::map<std::string, std::string> catalog_defaults(const Catalog& catalog, const std::string& id) {
  const CatalogModel* m = catalog.find(id);
  return m ? m->defaults : std::map<std::string, std::string>();
}

}  // namespace

// The model checks, the request and the engine are all set up before the card is claimed, so a
// missing model or engine fails without waiting in the GPU queue.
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

  // An empty guard means the claim did not get the card, and it is returned as stopped().
  auto guard = claim_gpu(cancel);
  if (!guard) return stopped();
  VideoBusy busy(*this);
  // A "zell" family model goes to render_zell. Every other video model goes through sd with the
  // request built from the catalogue defaults.
  if (chosen->family == "zell") return render_zell(*chosen, b, prompt, output, std::move(progress), cancel);
  return render_sd(*chosen, b, model_id, defaults, std::move(request), sd, output, std::move(progress), cancel);
}

Result<RenderResult> RuntimeManager::render_zell(const InstalledModel& m, Backend b, const std::string& prompt,
                                                 const fs::path& output, VideoProgress progress,
                                                 const rt::CancellationToken& cancel) {
  const zell_engine::ZellEngine engine(zell_python(b), parts_.paths.runtime_logs_dir(), options_.zell_time_limit);
  // Zell does not use the catalogue defaults: its request is built from the prompt alone.
  const VideoRequest request = zell_engine::native_request(prompt);
  record_event("video_rendering", m.id, "Zell 64x64, 8 frames; 768 MiB tensor budget");
  auto result = zell_engine::render(engine, m.path, request, output, std::move(progress), cancel);
  // A failed render returns its error without a video_rendered event.
  if (!result) return result;
  record_event("video_rendered", m.id, fmt::format("Zell in {} ms", result->elapsed_ms));
  return result;
}

Result<RenderResult> RuntimeManager::render_sd(const InstalledModel& m, Backend b,
                                               const std::optional<std::string>& model_id,
                                               const std::map<std::string, std::string>& defaults, VideoRequest r,
                                               const SdEngine& sd, const fs::path& output, VideoProgress progress,
                                               const rt::CancellationToken& cancel) {
  // The VRAM check only warns; the render still runs. For example, 5368709120 bytes free against a
  // need of 7516192768 records "only 5120 MB free, needs about 7168 MB".
  const uint64_t need = vram_need(defaults, kVramNeedFallbackGib);
  if (b != Backend::Cpu) {
    const uint64_t free_bytes = parts_.gpus->refresh();
    if (free_bytes < need) {
      record_event("video_tight_vram", m.id,
                   fmt::format("only {} MB free, needs about {} MB", free_bytes / kBytesPerMib, need / kBytesPerMib));
    }
  }

  uint64_t encoder_bytes = 0;
  // The text encoder is a file beside the model, named by r.t5xxl. If its size cannot be read,
  // encoder_bytes stays 0 and the render goes on.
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
    // The budget is taken from the device with the lowest index, less a 512 MiB margin. For
    // example, 8 GiB free gives 7.5 GiB, and 512 MiB or less gives 0. On CPU, or with no device,
    // the budget stays 0 and there is no capability.
    for (const auto& d : fresh.devices) {
      if (!first || d.index < first->index) first = &d;
    }
    if (first) {
      budget = first->free_bytes > kMemoryMargin ? first->free_bytes - kMemoryMargin : 0;
      capability = first->compute_capability;
    }
  }
  r.flags = tune_flags(r.flags, encoder_bytes, capability, budget, b == Backend::Cuda);

  // When an add-on path comes back, it is merged into a copy of the model before the run.
  if (auto add_on = clip_add_on(m, model_id, r)) merge_add_on(m, *add_on, r);
  record_event("video_rendering", m.id,
               fmt::format("{}x{} frames={} steps={} flags={} model={}", r.width, r.height, r.frames, r.steps, r.flags,
                           r.model.value_or("its own")));

  // A build without SageAttention refuses the option while reading its arguments: that line comes
  // before its usage text, so it is never among the last lines the error carries, only in the log.
  const uint64_t log_start = engine_process::log_size(sd.log());
  // The log is searched only from log_start, so lines from earlier runs cannot trigger a retry.
  auto result = sd.render(m.path, r, output, progress, cancel);
  // A stopped render is never retried. Any other failure is retried once, without SageAttention,
  // only when the error text or this run's log shows the option was refused.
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
  // A look found for model_id wins: its slug and strength are written into r and its path is
  // returned. Otherwise the request's own add-on is looked up under the installed model.
  if (model_id) {
    if (auto found = look(*model_id)) {
      r.add_on = found->first.slug;
      r.add_on_strength = found->first.strength;
      return found->second;
    }
  }
  if (!r.add_on) return std::nullopt;
  auto path = parts_.registry->add_on_path(m, *r.add_on);
  // When the add-on file is absent, a background fetch starts and this render goes on without the
  // add-on.
  if (!path) mark_add_on_fetching(m.id);
  return path;
}

// Every failure here only logs a warning and leaves r.model as it was, so the render goes on with
// the base model.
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
  // An empty merged is logged with the text the pool or the exception put in failure, while a
  // merged Result holding an error is logged with that error.
  if (!merged) {
    TARN_WARN(kTarget, "The merge of {} stopped: {}", label, failure);
  } else if (!*merged) {
    TARN_WARN(kTarget, "Could not merge {} into {}: {}", label, m.id, merged->error().full());
  } else {
    // The merged copy's path becomes the model sd loads.
    r.model = merged->value().string();
  }
}

// This follows render_video's order, with checks and the request before the claim. VideoBusy is
// set for pictures too, so the load figure counts them.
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

}  // namespace tarn_core::runtime
