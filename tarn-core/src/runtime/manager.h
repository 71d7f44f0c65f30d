// The runtime manager, in three files: manager.cpp (start, status, problems, looks, events),
// manager_render.cpp (the renders) and manager_downloads.cpp (model installs and downloads).
//
// The one service through which the back end uses the local engines and models. It holds the
// runtime's parts, the backend choice, the GPU claim (manager_gpu_claim.h), the ring of recent
// runtime events and the map of its own downloads.
//
// Every plain mutex here covers one lookup, insert, copy or swap; none is held while another is
// taken, nor while logging, publishing or waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/busy.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/runtime/image_engine.h"
#include "tarn_core/runtime/manager_gpu_claim.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/runtime/video_engine.h"
#include "tarn_core/runtime/video_runtime.h"
#include "tarn_core/time_text.h"
#include "tarn_core/train/looks.h"

namespace tarn_core::runtime {

// Gives the program of an engine component for a backend in place of the engine packages' own.
using EngineOverride = std::function<std::filesystem::path(Component, Backend)>;

struct RuntimeOptions {
  // How long after start interrupted downloads are picked up.
  std::chrono::milliseconds resume_delay = std::chrono::seconds(20);
  // Empty: the engine packages name every program.
  EngineOverride engine_override;
  std::optional<Backend> backend_preset;
  // The monotonic time the download gates read; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // How long each engine may run before it is stopped.
  std::chrono::steady_clock::duration video_time_limit = std::chrono::seconds(7200);
  std::chrono::steady_clock::duration picture_time_limit = std::chrono::seconds(900);
  std::chrono::steady_clock::duration zell_time_limit = std::chrono::seconds(300);
};

// The time events are stamped with.
using EventClock = std::function<time_text::Timestamp()>;

// One step of what the runtime did with engines and models; never changed once recorded.
struct RuntimeEvent {
  std::string kind;
  std::optional<std::string> model_id;
  std::optional<std::string> detail;
  time_text::Timestamp at;
};
// {"kind", "modelId", "detail", "at"}; absent values are null.
nlohmann::ordered_json to_json(const RuntimeEvent& event);

// The status the page's runtime view draws.
struct Status {
  Backend backend = Backend::Cpu;
  std::string video_engine_version;
  bool video_engine_installed = false;
  std::string caption_engine_version;
  bool caption_engine_installed = false;
  std::vector<gpu_inventory::GpuDevice> devices;
  uint64_t budget_bytes = 0;
  bool video_busy = false;
  std::vector<std::string> installed_models;
  std::map<std::string, double> downloads;
  std::vector<RuntimeEvent> recent_events;
  // With the computer's programs only: each program's name and where it was found, in the order
  // llama-server, sd-cli, uv.
  std::optional<std::vector<std::pair<std::string, std::optional<std::filesystem::path>>>> programs;
};
nlohmann::ordered_json to_json(const Status& status);

// (bytes done, bytes in total) of a whole model install; empty reports nothing.
using ModelProgress = std::function<void(uint64_t done, uint64_t total)>;
// Hands a model id to the download service; true when that started a download.
using DownloadLauncher = std::function<bool(const std::string& id)>;

// Whether a card of `gpu_gib` is taken to hold a job that needs `need_gib`: cards report a little
// under their size, so half a GiB short still fits.
constexpr bool fits_card(double gpu_gib, double need_gib) { return gpu_gib + 0.5 >= need_gib; }

class RuntimeManager : public BusyCheck, public VideoRuntime, public std::enable_shared_from_this<RuntimeManager> {
 public:
  // Installs the engine locator into the inventory and creates the runtime folders (a failure is
  // only warned about). Never fails.
  static std::shared_ptr<RuntimeManager> create(RuntimeParts parts, RuntimeOptions options = {},
                                                EventClock clock = time_text::now);

  // Once: chooses the backend, logs it, and starts the task that resumes interrupted downloads
  // after the resume delay unless the shutdown comes first.
  void start();
  // Cancels the shutdown token; the start task and the download tasks watch it.
  void shutdown();
  const rt::CancellationToken& shutdown_token() const { return shutdown_token_; }

  // The backend the engines run with; may read the devices once, then keeps its answer.
  Backend backend(const rt::CancellationToken& token = rt::CancellationToken::none());
  // The same without reading, warning or keeping.
  Backend backend_now() const;
  // The backend the chat engine runs with: Vulkan on a CUDA machine without the CUDA chat engine.
  Backend llama_backend(const rt::CancellationToken& token = rt::CancellationToken::none());
  // The override's program when there is one, else the chat engine package's llama-server.
  std::filesystem::path llama_server_path(Backend backend) const;

  Status status(const rt::CancellationToken& token = rt::CancellationToken::none());

  // The text the page shows when no picture or clip can be made, or none.
  std::optional<std::string> picture_problem();
  std::optional<std::string> video_problem(const std::optional<std::string>& model_id);
  // What keeps Zell from running on `backend` whatever is on disk (the computer's programs have no Zell,
  // and Zell runs only on CUDA), or none.
  std::optional<std::string> zell_platform_problem(Backend backend) const;
  // The installed video model a clip uses; a look's id stands for its base model.
  std::optional<InstalledModel> video_model(const std::optional<std::string>& model_id);
  // The look "look:<slug>" names, with the path of its weights.
  std::optional<std::pair<train::looks::Look, std::filesystem::path>> look(std::string_view model_id) const;
  std::filesystem::path looks_folder() const;
  // Bytes of graphics memory a model needs: its "vramGb" default, else `fallback_gib`.
  static uint64_t vram_need(const std::map<std::string, std::string>& defaults, uint64_t fallback_gib);
  // Where each of the model's files lives, in catalogue order.
  std::vector<std::filesystem::path> artifact_paths(const CatalogModel& model) const;

  // Records at the front of the ring (the newest 200 stay), logs and publishes on "runtime".
  void record_event(std::string kind, std::optional<std::string> model_id, std::optional<std::string> detail);
  // The newest events first, at most `limit`.
  std::vector<RuntimeEvent> recent_events(size_t limit) const;

  // Waits for the card in arrival order, then has the chat engine leave it. None when the token
  // fired first; then no hook was called.
  std::optional<GpuGuard> claim_gpu(const rt::CancellationToken& token);
  // The claim of a job that needs `need_bytes`: below that much free memory it only says so.
  std::optional<GpuGuard> claim_gpu_for(std::string_view job, uint64_t need_bytes, const rt::CancellationToken& token);
  // Replaces the card hand-over hook.
  void set_gpu_yield(GpuYield hook);
  // Whether no GPU job holds or waits for the card; never waits.
  bool gpu_free_now();
  // Claims waiting for the card now (for diagnostics and tests).
  size_t gpu_claims_waiting() const { return gpu_claim_.waiting(); }
  // Set by the renders while they hold the card.
  void set_video_busy(bool busy) { gpu_claim_.set_video_busy(busy); }
  bool video_busy() const { return gpu_claim_.video_busy(); }
  // 0 while no render runs; else the cards' highest load, at least 0.2.
  double gpu_load(const rt::CancellationToken& token = rt::CancellationToken::none());

  // Makes one clip into `output` with the model (a look stands for its base model plus its add-on;
  // none: the default video model), holding the card from the claim to the end. Blocks the
  // caller's task; `cancel` is watched while waiting for the card and while the engine runs.
  Result<RenderResult> render_video(const std::optional<std::string>& model_id, const std::string& prompt,
                                    const std::filesystem::path& output, VideoProgress progress,
                                    const rt::CancellationToken& cancel);
  // Makes one picture at `output` (a PNG) with the installed picture model, holding the card.
  Result<RenderedPicture> render_picture(const std::string& prompt, const std::filesystem::path& output,
                                         const rt::CancellationToken& cancel);

  // VideoRuntime
  std::optional<std::string> problem() override { return video_problem(std::nullopt); }
  std::optional<std::string> problem_for(const std::optional<std::string>& model_id) override {
    return video_problem(model_id);
  }
  std::optional<InstalledModel> model(const std::optional<std::string>& model_id) override {
    return video_model(model_id);
  }
  Result<RenderResult> render(const std::optional<std::string>& model_id, const std::string& prompt,
                              const std::filesystem::path& output, VideoProgress progress,
                              const rt::CancellationToken& cancel) override {
    return render_video(model_id, prompt, output, std::move(progress), cancel);
  }

  // Model id to progress of the downloads this manager runs itself.
  std::map<std::string, double> downloads() const;
  // Picks up downloads an earlier run left unfinished.
  void resume_downloads();

  // ---- Model installs and the manager's own download queue

  // Installs the model's engine package when missing and every file of the model, blocking on the
  // caller's task. True once installed, false when the token stopped it.
  Result<bool> install_model(const std::string& id, ModelProgress progress, const rt::CancellationToken& token);
  // Records "add_on_fetching" and fetches the model's optional files in the background.
  void mark_add_on_fetching(const std::string& id);
  static void fetch_add_on(const std::shared_ptr<ModelRegistry>& registry, const std::string& id);

  // Starts a background install; false when the model is already downloading here.
  Result<bool> start_download(const std::string& id);
  // Publishes the downloads map on "downloads", at most every 250 ms unless forced.
  void publish_downloads(bool force);
  // Replaces the hook through which resume_downloads hands models to the download service.
  void set_download_launcher(DownloadLauncher launcher);
  // The progress callback one download task hands to install_model: it updates the map, publishes
  // it (gated) and records "download_progress" at most every 2 s.
  ModelProgress progress_reporter(const std::string& id);
  // Download permits free now (for tests and diagnostics).
  size_t download_permits_free() const { return download_permits_->available(); }

  // "a model is downloading" while any of its own downloads is under way.
  Result<std::optional<std::string>> busy() override;

  // What the manager was built from: paths, download client, catalogue, GPU inventory, engine
  // packages and model registry.
  const RuntimeParts& parts() const { return parts_; }
  const Paths& paths() const { return parts_.paths; }
  const std::shared_ptr<gpu_inventory::GpuInventory>& gpus() const { return parts_.gpus; }
  const RuntimeOptions& options() const { return options_; }

  RuntimeManager(RuntimeParts parts, RuntimeOptions options, EventClock clock);

 private:
  // The Zell package's Python program for the backend.
  std::filesystem::path zell_python(Backend backend) const;
  // The sd program for the backend: the override's, else the package's "sd-cli.exe" or "sd.exe".
  std::filesystem::path sd_program(Backend backend) const;
  // The two branches of render_video, run with the card held.
  Result<RenderResult> render_zell(const InstalledModel& model, Backend backend, const std::string& prompt,
                                   const std::filesystem::path& output, VideoProgress progress,
                                   const rt::CancellationToken& cancel);
  Result<RenderResult> render_sd(const InstalledModel& model, Backend backend, const std::optional<std::string>& model_id,
                                 const std::map<std::string, std::string>& defaults, VideoRequest request,
                                 const SdEngine& engine, const std::filesystem::path& output, VideoProgress progress,
                                 const rt::CancellationToken& cancel);
  // The add-on file the clip is merged with: the look's, else the catalogue add-on when it is fully
  // downloaded (its fetch starts when it is not); fills the request's add-on fields for a look.
  std::optional<std::filesystem::path> clip_add_on(const InstalledModel& model, const std::optional<std::string>& model_id,
                                                   VideoRequest& request);
  // The request's model becomes the merged copy; a failed merge is only warned about.
  void merge_add_on(const InstalledModel& model, const std::filesystem::path& add_on, VideoRequest& request);

  const RuntimeParts parts_;
  const RuntimeOptions options_;
  const EventClock clock_;
  BackendChoice backend_choice_;

  GpuClaim gpu_claim_;
  rt::CancellationToken shutdown_token_;

  mutable std::mutex events_mutex_;
  std::deque<RuntimeEvent> events_;

  mutable std::mutex downloads_mutex_;
  std::map<std::string, double> active_downloads_;

  std::atomic<bool> started_{false};

  // ---- Model installs and the manager's own download queue
  class DownloadReporter;
  static void download_task(std::shared_ptr<RuntimeManager> self, std::string id, rt::CancellationToken token,
                            std::shared_ptr<rt::Semaphore> permits);
  void download_progress(DownloadReporter& reporter, uint64_t done, uint64_t total);
  std::chrono::steady_clock::time_point monotonic_now() const;

  std::mutex install_locks_mutex_;
  std::map<std::string, std::shared_ptr<rt::FairMutex>> install_locks_;
  std::shared_ptr<rt::Semaphore> download_permits_ = std::make_shared<rt::Semaphore>(2);
  std::mutex publish_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_publish_;
  std::mutex launcher_mutex_;
  std::shared_ptr<const DownloadLauncher> launcher_;
};

}  // namespace tarn_core::runtime
