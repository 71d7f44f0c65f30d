// The training service: the training folder and its run folders, the runs newest first, the one
// working run with its token, the setup's progress slot, the "train" topic and the busy answer.
//
// Trainer's members live in:
//   trainer.cpp      the folder, the runs and their records, the working slot, state, busy and stop
//   looks_start.cpp  start_look
//   looks_setup.cpp  install_video, install_video_cancel, install_video_clear, on_setup_progress
//   bridge.cpp       run_bridge
//
// Lock order: `folder_mutex_`, then `state_mutex_`, then a SetupPublish lock.
// `state_mutex_` guards the state fields only. It is released before any file work and before
// publishing; copies, never references, leave it. The one exception is looks_state, which lists the
// registry and the looks folder while holding it. The setup's progress callback takes
// `state_mutex_` first and then its SetupPublish lock, and publishes after releasing both.
// `folder_mutex_` guards no field: set_folder holds it from its busy check until the setting is
// written, and a start from its reading of the folder until it holds the working slot, so a folder
// change lands wholly before a start or is refused. File work happens under it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/train/looks.h"
#include "tarn_core/train/run.h"
#include "tarn_core/train/setup.h"

namespace tarn_core {
namespace settings {
class Settings;
}
namespace runtime {
class RuntimeManager;
}
}  // namespace tarn_core

namespace tarn_core::runtime::downloader {
class Client;
}

namespace tarn_core::train {

class Trainer;

namespace looks {
struct LookRequest;
// The setup task: runs the whole setup and turns its outcome into the trainer's setup progress.
void run_setup(std::weak_ptr<Trainer> trainer, rt::CancellationToken token);
}  // namespace looks

// The work of one run, from its start to its end; the run task does the bookkeeping around it.
using RunBody = std::function<Result<void>(const std::shared_ptr<Trainer>& trainer, const std::string& run_id,
                                           const rt::CancellationToken& token)>;

struct TrainerOptions {
  // A change that keeps a run's status rewrites run.json only when the record is this old.
  std::chrono::milliseconds save_interval = std::chrono::seconds(2);
  // How long the shutdown waits for the working run to clear.
  int stop_polls = 50;
  std::chrono::milliseconds stop_poll = std::chrono::milliseconds(100);
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
  RunBody run_body;                                      // empty: every run fails at once
  std::function<std::string()> now_text;                 // empty: the UTC time as RFC 3339 text
  // How often a bridge command's events.jsonl is read while it runs.
  std::chrono::milliseconds follow_interval = std::chrono::milliseconds(500);
  // Where the setup fetches the tool chain from, and the client it fetches with (null: the app's).
  setup::Sources sources = setup::Sources::builtin();
  std::shared_ptr<const runtime::downloader::Client> download_client = nullptr;
  // The setup's progress within one step is published at most this often.
  std::chrono::milliseconds setup_publish_interval = std::chrono::milliseconds(250);
  // How often uv's cache is measured while PyTorch installs.
  std::chrono::milliseconds growth_interval = std::chrono::seconds(2);
  // The free bytes of the disk holding a path, none when unknown; empty: free_bytes.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> free_bytes = {};
  // Where uv and the environment's Python are.
  setup::ToolLayout tools = {};
};

// When the setup's progress was last published; the progress callback's own lock guards it.
struct SetupPublish {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;  // none: the next report is published
};

struct LooksState {
  bool installed = false;
  std::optional<setup::SetupProgress> installing;
  uint64_t setup_bytes = setup::TOTAL_BYTES;
  std::string base_id;
  std::string base_name;
  bool base_installed = false;
  uint64_t base_bytes = 0;
  int64_t min_vram_gb = 8;
  std::optional<bool> fits;
  uint64_t needs_bytes = 12884901888ull;
  int64_t step_seconds = 5;
  std::vector<looks::Look> looks;
  std::string looks_folder;
};

struct TrainState {
  std::optional<std::string> unsupported;
  std::string folder;
  std::optional<uint64_t> free_bytes;
  std::optional<std::string> gpu_name;
  std::optional<double> gpu_gb;
  std::optional<std::string> working;
  LooksState looks;
};

nlohmann::ordered_json to_json(const looks::Look& look);
nlohmann::ordered_json to_json(const LooksState& state);
nlohmann::ordered_json to_json(const TrainState& state);

inline constexpr std::string_view kBaseModel = "wan2.1-t2v-1.3b";
inline constexpr std::string_view kClosedWhileTraining = "Tarn closed while it was training.";

// The card training would use and why this computer cannot train, from the device list.
struct CardChoice {
  std::optional<std::string> unsupported;
  std::optional<std::string> gpu_name;
  std::optional<double> gpu_gb;
};
CardChoice choose_card(const std::vector<runtime::gpu_inventory::GpuDevice>& devices);
// The NVIDIA device with the most memory (the later on a tie), any vendor letter case.
const runtime::gpu_inventory::GpuDevice* nvidia_gpu(const std::vector<runtime::gpu_inventory::GpuDevice>& devices);

// Whether a run id can name a run folder: not empty; only '-', digits and ASCII letters.
bool well_formed_run_id(std::string_view id);
// Windows' rule for a whole path, as text: a drive letter with a root separator, or a UNC, device
// or verbatim prefix.
bool is_absolute_windows(std::string_view path);
// The same folder for the run list: compared component by component, a trailing separator ignored.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

std::filesystem::path run_json_path(const std::filesystem::path& run_dir);
std::filesystem::path run_inputs_path(const std::filesystem::path& run_dir);
std::filesystem::path run_events_path(const std::filesystem::path& run_dir);
std::filesystem::path run_log_path(const std::filesystem::path& run_dir);
std::filesystem::path run_dataset_path(const std::filesystem::path& run_dir);
std::filesystem::path run_data_dir(const std::filesystem::path& run_dir);
std::filesystem::path run_cache_dir(const std::filesystem::path& run_dir);
std::filesystem::path run_output_dir(const std::filesystem::path& run_dir);

class Trainer : public BusyCheck {
 public:
  static std::shared_ptr<Trainer> create(Paths home, std::shared_ptr<runtime::RuntimeManager> runtime,
                                         std::shared_ptr<settings::Settings> settings, TrainerOptions options = {});

  // The setting "train.folder" trimmed, else <home>/train; read anew on every call.
  std::filesystem::path folder() const;
  std::filesystem::path run_dir(std::string_view id) const;
  std::optional<Run> find_run(std::string_view id) const;
  // Copies of the listed runs, newest first.
  std::vector<Run> runs() const;
  // Reads the runs folder when the training folder differs from the one loaded; never fails.
  void load_runs();
  Result<void> set_folder(const std::filesystem::path& folder);
  Result<void> delete_run(std::string_view id);
  std::string run_log(std::string_view id) const;
  void stop_run(std::string_view id);
  std::optional<std::string> busy_reason() const;
  Result<std::optional<std::string>> busy() override { return busy_reason(); }

  TrainState state(const rt::CancellationToken& token = rt::CancellationToken::none());
  LooksState looks_state(const std::filesystem::path& train_folder, std::optional<double> gpu_gb);
  std::optional<std::string> working_id() const;

  // Checks the page's request and makes and starts the look run it asks for. Blocking.
  Result<Run> start_look(const looks::LookRequest& request);

  // Lists `run` first, makes it the working run and starts its task.
  Result<Run> spawn_run(Run run);
  void update_run(std::string_view id, const std::function<void(Run&)>& change);
  void set_stage(std::string_view id, looks::LookStage stage, RunStatus status, uint64_t fetch_total);
  void save_run(const std::filesystem::path& run_dir, const Run& run) const;
  void emit_state() const;

  // Runs one bridge command of a run to its end: the child's exit code (128 + the signal when a
  // signal ended it), or the error that stopped it.
  Result<int> run_bridge(const std::string& run_id, const std::filesystem::path& python,
                         const std::filesystem::path& train_folder, const std::filesystem::path& run_folder,
                         const std::vector<std::string>& words, const rt::CancellationToken& token);

  // The setup's progress slot.
  std::optional<setup::SetupProgress> setup_progress() const;
  void set_setup_progress(std::optional<setup::SetupProgress> progress);

  // Starts the setup unless one runs; "Tarn is closing." during shutdown.
  Result<void> install_video();
  // Asks the running setup to stop; it publishes once it has.
  void install_video_cancel();
  // Forgets a failed or stopped setup; a running one stays.
  void install_video_clear();
  // Maps one step's report onto the whole setup and publishes it, at most every
  // setup_publish_interval within a step. A report never revives a failed or cleared setup.
  void on_setup_progress(setup::SetupStep step, uint64_t done, uint64_t total, SetupPublish& published);

  // Cancels every run and the setup, then waits a while for the working run, or a start that holds
  // the slot, to clear.
  void stop();
  const rt::CancellationToken& shutdown_token() const { return shutdown_; }
  const Paths& home() const { return home_; }
  const std::shared_ptr<runtime::RuntimeManager>& runtime() const { return runtime_; }
  const setup::ToolLayout& tools() const { return options_.tools; }

  Trainer(Paths home, std::shared_ptr<runtime::RuntimeManager> runtime, std::shared_ptr<settings::Settings> settings,
          TrainerOptions options);

 private:
  friend void looks::run_setup(std::weak_ptr<Trainer> trainer, rt::CancellationToken token);
  void run_task(const std::string& id, const rt::CancellationToken& token);
  std::string now_text() const;
  std::optional<uint64_t> free_bytes_of(const std::filesystem::path& path) const;

  // The one working slot, held by a start from its working-run check to its spawn so that two starts
  // at once make one run. Refused: the name of the run or the start that holds it.
  std::optional<std::string> reserve_start(const std::string& name);
  void release_start();
  // spawn_run for a start that holds the slot: the run takes it over under the same lock.
  Result<Run> spawn(Run run, bool reserved);

  const Paths home_;
  const std::shared_ptr<runtime::RuntimeManager> runtime_;
  const std::shared_ptr<settings::Settings> settings_;
  const TrainerOptions options_;
  const rt::CancellationToken shutdown_;
  std::weak_ptr<Trainer> self_;

  std::mutex folder_mutex_;
  mutable std::mutex state_mutex_;
  std::vector<Run> runs_;
  std::optional<std::filesystem::path> loaded_folder_;
  std::optional<std::pair<std::string, rt::CancellationToken>> working_;
  std::optional<setup::SetupProgress> setup_;
  std::optional<rt::CancellationToken> setup_cancel_;
  std::optional<std::string> starting_;  // the name of the look whose start holds the slot
};

}  // namespace tarn_core::train
