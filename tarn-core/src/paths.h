// The home folder and every folder and file below it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tarn_core/errors.h"

namespace tarn_core {

// Declared here so the ground floor does not include the runtime; defined in runtime/backend.h.
namespace runtime {
enum class Backend;
}

// Reads one environment variable; empty when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

class Paths {
 public:
  // Chooses the home folder from the environment, makes it absolute and creates data and logs.
  static Result<Paths> resolve();
  static Result<Paths> resolve(const EnvLookup& env);
  // A home at a known folder, without touching the disk.
  static Paths at(std::filesystem::path root) { return Paths(std::move(root)); }

  // Creates runtime/downloads, runtime/logs, models and tmp, in that order.
  Result<void> ensure_runtime_dirs() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }
  std::filesystem::path settings_file() const { return data_dir() / "settings.json"; }
  std::filesystem::path logs_dir() const { return root_ / "logs"; }
  std::filesystem::path log_file() const { return logs_dir() / "tarn.log"; }
  std::filesystem::path models_dir() const { return root_ / "models"; }
  std::filesystem::path tmp_dir() const { return root_ / "tmp"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  std::filesystem::path runtime_downloads_dir() const { return runtime_dir() / "downloads"; }
  std::filesystem::path runtime_logs_dir() const { return runtime_dir() / "logs"; }
  // runtime/bin/<the backend's folder>; defined beside the backend, which names the folders.
  std::filesystem::path runtime_bin_dir(runtime::Backend backend) const;
  std::filesystem::path videos_dir() const { return root_ / "videos"; }
  std::filesystem::path pictures_dir() const { return root_ / "pictures"; }
  std::filesystem::path add_ons_dir() const { return root_ / "add-ons"; }
  std::filesystem::path chats_dir() const { return root_ / "chats"; }

  // Model files of another installation, read only; never created. Reads the environment and disk.
  std::optional<std::filesystem::path> shared_models_dir() const;
  std::optional<std::filesystem::path> shared_models_dir(const EnvLookup& env) const;

 private:
  explicit Paths(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

// Creates a folder with all missing parents; "Could not create {}" on failure.
Result<void> create_dir_all(const std::filesystem::path& dir);

}  // namespace tarn_core
