// The model library's state as the download service keeps and publishes it, and the two lists the
// library shows (offered models and models on disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/busy.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/model_registry.h"

namespace tarn_core::runtime {

struct AvailableModel {
  std::string model;
  std::optional<std::string> fullName;
  std::optional<std::string> description;
  std::vector<std::string> tasks;
  std::optional<int64_t> requiredVramInGB;
  std::optional<std::string> modelRegistry;
  std::optional<double> sizeInGB;
  std::optional<std::string> type;
  std::optional<uint32_t> contextTokens;
  bool operator==(const AvailableModel&) const = default;
};

struct LibraryModel {
  std::string name;
  std::string modifiedAt;
  std::optional<std::string> digest;
  std::optional<std::string> useCase;
  std::optional<float> sizeInGB;
  std::optional<std::string> shortDescription;
  std::string aiModelRegistry = "TARN";
  bool operator==(const LibraryModel&) const = default;
};

struct DownloadState {
  bool offered = false;
  bool downloading = false;
  bool paused = false;
  std::optional<double> progress;
  std::optional<std::string> error;
  bool operator==(const DownloadState&) const = default;
};

struct LibraryState {
  std::vector<AvailableModel> availableModels;
  std::vector<LibraryModel> installedModels;
  std::vector<std::string> installedModelNames;
  bool isLoading = false;
  std::vector<std::string> downloadingModels;
  uint32_t textDownloadingCount = 0;
  std::vector<std::string> pausedModels;
  std::map<std::string, double> downloadingProgress;
  // Nothing adds to it; kept because the page reads the key.
  std::vector<std::string> deletingModels;
  std::vector<std::string> stoppingModels;
  std::map<std::string, std::string> failed;

  DownloadState download_state(std::string_view id) const;
  // Takes a refresh's lists; models downloading, paused or stopping are left out of the installed list.
  void apply_refresh(std::vector<AvailableModel> available, std::vector<LibraryModel> installed);
};

// Whether `name` is one of `names`, allowing for the ":latest" and ":tag" forms.
bool is_installed_name(std::string_view name, const std::vector<std::string>& names);

nlohmann::ordered_json to_json(const AvailableModel& m);
nlohmann::ordered_json to_json(const LibraryModel& m);
nlohmann::ordered_json to_json(const DownloadState& s);
nlohmann::ordered_json to_json(const LibraryState& s);
// The "downloads" payload: "source" "library" first, then the state's keys.
nlohmann::ordered_json downloads_payload(const LibraryState& s);
// Publishes the payload on "downloads".
void publish_library_state(const LibraryState& s);

// The rounding of the catalogue's size: the bytes in GB to one decimal, halves away from zero.
double catalog_size_in_gb(uint64_t bytes);
// The same for a file on disk, computed from tenths of a GB.
double file_size_in_gb(uint64_t bytes);

AvailableModel available_model(const CatalogModel& model);
AvailableModel local_available_model(const InstalledModel& entry);
LibraryModel library_model(const InstalledModel& entry);
// Every catalogue model, then the registry's files with ids the list does not hold yet (blocking).
std::vector<AvailableModel> available_models(const Catalog& catalog, ModelRegistry& registry);
// One entry per registry entry (blocking).
std::vector<LibraryModel> installed_models(ModelRegistry& registry);

class RuntimeManager;

// The sentence the library shows for a failed download, from the error's whole chain.
std::string failure_text(std::string_view chain);

// One model's download as its task and the pause, resume and stop operations share it.
struct DownloadHandle {
  std::mutex m;
  rt::CancellationToken token;
  bool paused = false;
};

// The model library's download service: runs one task per model download through the runtime
// manager's install, lets the user pause, resume and stop, and publishes the library state.
//
// Lock order: the service lock first, a handle's lock inside it, never the other way round. Each
// change is published inside its critical section, so the bus sees the states in order.
class ModelDownloadService : public BusyCheck, public std::enable_shared_from_this<ModelDownloadService> {
 public:
  // What a download task runs: the runtime manager's install_model unless a test scripts one.
  using Installer = std::function<Result<bool>(const std::string& id, downloader::ProgressCallback progress,
                                               const rt::CancellationToken& token)>;
  struct Options {
    Installer installer;
    // The monotonic time the publication gate reads; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> monotonic;
  };

  // Registers the service's launcher with the manager.
  static std::shared_ptr<ModelDownloadService> create(std::shared_ptr<RuntimeManager> manager,
                                                      Options options = {});

  LibraryState state();
  // False when the model already has a download here, its stop is under way, or no runtime runs.
  bool launch_download(const AvailableModel& model);
  void pause_download(const std::string& id);
  void resume_download(const AvailableModel& model);
  void stop_download(const AvailableModel& model);
  // Re-reads the lists in the background.
  void refresh();
  // The same, waited for.
  void refresh_sync();
  void set_progress(const std::string& id, double fraction);

  // "a model is downloading" while the library lists a download.
  Result<std::optional<std::string>> busy() override;

  ModelDownloadService(std::shared_ptr<RuntimeManager> manager, Options options);

 private:
  void download_task(AvailableModel model, std::shared_ptr<DownloadHandle> handle);
  void stop_task(std::string id, bool tarn_registry, std::optional<rt::JoinHandle<void>> task);
  void run_refresh();
  // Runs `body` as a task nothing waits for; without a runtime only warns.
  void spawn_detached(std::function<void(ModelDownloadService&)> body);
  // Under the lock: stamps the publication time and publishes the state.
  void publish_locked();
  std::chrono::steady_clock::time_point now() const;

  const std::shared_ptr<RuntimeManager> manager_;
  const Options options_;

  std::mutex m_;
  LibraryState state_;
  std::optional<std::chrono::steady_clock::time_point> last_publish_;
  std::map<std::string, rt::JoinHandle<void>> tasks_;
  std::map<std::string, std::shared_ptr<DownloadHandle>> handles_;
  std::set<std::string> stopping_;
};

}  // namespace tarn_core::runtime
