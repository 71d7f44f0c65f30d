// The model library's state as the download service keeps and publishes it, and the two lists the
// library shows (offered models and models on disk).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/catalog.h"
#include "runtime/model_registry.h"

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

}  // namespace tarn_core::runtime
