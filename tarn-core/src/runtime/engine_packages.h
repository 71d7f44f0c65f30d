// The engine manifest, the engine folders on disk and the installation of engine packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/system_programs.h"

namespace tarn_core::runtime {

enum class Component { Llama, Sd, Zell };

// "llama", "sd", "zell".
std::string_view key(Component c);
// One of the three keys in any ASCII letter case; otherwise "Unknown engine component: {}".
Result<Component> parse_component(std::string_view text);

struct PackageFile {
  std::string name;
  std::string url;
  std::optional<std::string> sha256;
  uint64_t bytes = 0;
};

struct PackageRecord {
  std::string version;
  std::vector<PackageFile> files;
  Component component = Component::Llama;
  Backend backend = Backend::Cpu;
};

// (stage "download" or "extract", bytes done, bytes total).
using InstallProgress = std::function<void(std::string_view stage, uint64_t done, uint64_t total)>;

// The files that must also be in the Zell folder for Zell to count as installed.
extern const std::vector<std::string_view> kZellRuntimeFiles;

// A bound on what one archive may unpack to, so that a hostile archive cannot fill the disk.
constexpr uint64_t kMaxUnpackedBytes = 16ULL * 1024 * 1024 * 1024;

class EnginePackages {
 public:
  // Parses the manifest; text that is not JSON, an unknown component or backend key fails. With
  // `system` the engines are the computer's own programs: nothing is ever downloaded or unpacked.
  static Result<std::shared_ptr<EnginePackages>> create(Paths home,
                                                         std::shared_ptr<const downloader::Client> client,
                                                         std::string_view manifest_text, SystemPrograms system = {});

  // "?" when the manifest has no such component.
  std::string manifest_version(Component c) const;
  // "No {} package for backend {}" when the manifest has none. With the computer's programs: a record
  // without files when the program is there, else the error that it is missing.
  Result<PackageRecord> packages(Component c, Backend b) const;
  std::filesystem::path component_dir(Component c, Backend b) const;
  std::optional<std::string> installed_version(Component c, Backend b) const;
  bool is_installed(Component c, Backend b) const;
  bool is_outdated(Component c, Backend b) const;
  // The first candidate present in the component folder, else the folder joined with the first.
  std::filesystem::path binary(Component c, Backend b, const std::vector<std::string>& candidates) const;
  std::filesystem::path llama_server(Backend b) const;

  // Makes the component usable for the backend. True when it is in place, false when the
  // cancellation stopped it before everything was installed.
  Result<bool> install(Component c, Backend b, const InstallProgress& progress,
                       const rt::CancellationToken& cancel);

  const Paths& home() const { return home_; }

  // Whether the engines are the computer's own programs rather than packages.
  bool uses_system_programs() const { return static_cast<bool>(system_); }
  // The engines are the computer's programs and this one is not among them: nothing can fetch it.
  bool lacks_program(Component c, Backend b) const { return uses_system_programs() && !is_installed(c, b); }
  // The lookup itself (empty with packages), for programs that are no engine component (uv).
  const SystemPrograms& system_programs() const { return system_; }
  // The computer's program for the component, searched afresh; nothing for Zell, when it is missing,
  // or with packages.
  std::optional<std::filesystem::path> system_program(Component c) const;
  // "llama-server", "sd-cli"; empty for Zell, which has no program of the computer's.
  static std::string_view program_name(Component c);
  // The error of a missing program, of the kind kEngineMissingKind.
  static Error program_missing(Component c);

  EnginePackages(Paths home, std::shared_ptr<const downloader::Client> client, SystemPrograms system = {});

 private:
  Paths home_;
  std::shared_ptr<const downloader::Client> client_;
  SystemPrograms system_;
  std::map<Component, std::string> versions_;
  std::map<std::pair<Component, Backend>, PackageRecord> packages_;
  rt::FairMutex install_lock_;
};

// The bytes of the record's files as the manifest gives them.
uint64_t package_bytes(const PackageRecord& record);
// What installing the component's package for the backend downloads: 0 once it is installed, else
// the package's bytes, or the error of a manifest without the package (each caller has its own rule
// for that).
Result<uint64_t> download_bytes(const EnginePackages& engines, Component c, Backend b);

// Unpacks every entry of a zip archive below `dest`, dropping a top folder all entries share.
// Entries that would land outside `dest` (.., absolute, drive or share names, links) are refused
// before anything is written.
Result<void> unzip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                   uint64_t max_unpacked_bytes = kMaxUnpackedBytes);

// What the GPU inventory uses to find the program that lists devices: the Vulkan chat engine,
// when that build is installed.
std::function<std::optional<std::filesystem::path>()> engine_locator(
    std::shared_ptr<const EnginePackages> packages);

}  // namespace tarn_core::runtime
