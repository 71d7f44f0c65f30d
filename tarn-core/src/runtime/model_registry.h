// The model files on disk (the own models folder and a shared one that is only read), their side
// records, and the runtime's shared parts built at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/model_facts.h"
#include "tarn_core/runtime/system_programs.h"
#include "tarn_core/time_text.h"

namespace tarn_core::runtime {

class EnginePackages;
namespace gpu_inventory {
class GpuInventory;
}

struct InstalledModel {
  std::string id;
  std::string display_name;
  std::string family;
  std::string task;
  std::filesystem::path path;
  std::string source;
  std::optional<std::string> sha256;
  std::optional<std::string> problem;
  uint64_t size = 0;
  std::shared_ptr<const GgufFacts> facts;
  std::optional<time_text::Timestamp> downloaded_at;
  bool shared = false;
};

// The description the library shows for a model file the catalogue does not list.
std::string import_note(const InstalledModel& entry);

// Writes "<model file>.json" for a downloaded catalogue file: role "model" for the main file,
// "component" otherwise.
Result<void> write_side_record(const std::filesystem::path& model_file, const CatalogModel& model,
                               const std::optional<std::string>& sha256, bool main_file);
// The record the scan makes for a GGUF file that has none.
nlohmann::ordered_json local_side_record(const std::filesystem::path& file_name, const GgufFacts& facts,
                                         const Catalog& catalog, uint64_t bytes);
// Turns a side record into a registry entry; `facts` only for a GGUF file whose header was read.
InstalledModel read_side_record(const nlohmann::ordered_json& record, const std::filesystem::path& model_file,
                                std::shared_ptr<const GgufFacts> facts, uint64_t bytes, bool shared);
// The id of a local file without a catalogue match: the lower-cased name without its extension,
// every run of other characters than a-z and 0-9 turned into one "-", "-" trimmed from both ends.
std::string file_slug(const std::filesystem::path& file_name);
// A side record as written: two-space indentation, no newline after the closing brace.
std::string side_record_text(const nlohmann::ordered_json& record);
// Writes the record in place (created or truncated); "Could not write {}" on failure.
Result<void> write_side_record_file(const std::filesystem::path& record_path, const nlohmann::ordered_json& record);

struct ModelRegistryOptions {
  std::chrono::milliseconds cache_for = std::chrono::seconds(2);
  // Where the shared models folder is looked up; the process environment when empty.
  EnvLookup env;
};

class ModelRegistry {
 public:
  using Options = ModelRegistryOptions;

  ModelRegistry(Paths paths, std::shared_ptr<const Catalog> catalog,
                std::shared_ptr<const downloader::Client> client, Options options = {});

  // The installed models, the own folder's first; a copy of the cache while it is fresh.
  std::vector<InstalledModel> entries();
  std::optional<InstalledModel> get(std::string_view id);
  std::optional<InstalledModel> find(std::string_view task, const std::optional<std::string>& preferred);
  // <models>/<family>/<file>; never the shared folder.
  std::filesystem::path model_path(const CatalogModel& model, std::string_view file) const;
  // A complete downloaded optional file of the entry's catalogue model.
  std::optional<std::filesystem::path> add_on_path(const InstalledModel& entry, std::string_view file) const;
  // Deletes the model's file and record, and every file of the catalogue model with that id that no
  // other installed or downloading catalogue model also uses. `downloading` names the models whose
  // downloads are under way. Fails only for a model in the shared folder.
  Result<bool> delete_model(std::string_view id, const std::vector<std::string>& downloading = {});
  // Deletes one file inside the own models folder; true when it was there and is gone.
  bool delete_file(const std::filesystem::path& path) const;
  void clear_cache();
  // The lock a writer of this model file holds while it writes it.
  std::shared_ptr<rt::FairMutex> file_lock(const std::filesystem::path& path);

  // Downloads every file of the catalogue model and writes its side records; `progress` gets
  // (bytes done, the model's catalogue total). False when the token stopped it.
  Result<bool> install(std::string_view id, const downloader::ProgressCallback& progress,
                       const rt::CancellationToken& token);
  // Downloads the model's optional files that are not complete yet; gives how many it fetched.
  Result<size_t> fetch_optional(std::string_view id);

  const Paths& paths() const { return paths_; }
  const std::optional<std::filesystem::path>& shared_dir() const { return shared_dir_; }
  const std::shared_ptr<const Catalog>& catalog() const { return catalog_; }
  const std::shared_ptr<const downloader::Client>& client() const { return client_; }

 private:
  struct ScanRecord {
    std::optional<InstalledModel> entry;
    uint64_t size = 0;
    std::optional<std::chrono::nanoseconds> modified;
    std::optional<std::chrono::nanoseconds> record_modified;
  };

  // Both run under cache_mutex_.
  void scan_folder(const std::filesystem::path& dir, bool shared, std::set<std::filesystem::path>& seen,
                   std::vector<InstalledModel>& out);
  bool complete(const InstalledModel& entry) const;

  Paths paths_;
  std::optional<std::filesystem::path> shared_dir_;
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<const downloader::Client> client_;
  const std::chrono::milliseconds cache_for_;

  std::mutex cache_mutex_;
  std::vector<InstalledModel> entries_;
  std::optional<std::chrono::steady_clock::time_point> expiry_;
  std::map<std::filesystem::path, ScanRecord> scans_;

  std::mutex file_locks_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<rt::FairMutex>> file_locks_;
};

// What the runtime manager is built from.
struct RuntimeParts {
  Paths paths;
  std::shared_ptr<const downloader::Client> client;
  std::shared_ptr<const Catalog> catalog;
  std::shared_ptr<gpu_inventory::GpuInventory> gpus;
  std::shared_ptr<EnginePackages> engines;
  std::shared_ptr<ModelRegistry> registry;

  // From the catalogue and engine manifest built into the program.
  static Result<RuntimeParts> load(const Paths& home);
  // From given texts and options, for tests.
  static Result<RuntimeParts> load_from(const Paths& home, std::string_view catalog_text,
                                        std::string_view engines_text, ModelRegistry::Options registry_options,
                                        std::shared_ptr<gpu_inventory::GpuInventory> gpus,
                                        SystemPrograms system_programs = {});
};

}  // namespace tarn_core::runtime
