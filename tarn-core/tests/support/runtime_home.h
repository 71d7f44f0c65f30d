// A temporary home for the runtime: models, engine packages and looks laid out as downloads and the
// trainer leave them, and the runtime's parts read from the test's own catalogue and engine texts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/test_support.h"
#include "tarn_core/paths.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"

namespace tarn_test {

// The three engines at the versions the tests' packages carry, with nothing to download.
inline constexpr const char* kEngines = R"({"components": {
  "llama": {"version": "L1", "backends": {}},
  "sd": {"version": "S2", "backends": {}},
  "zell": {"version": "Z3", "backends": {}}}})";

// A registry sealed off from the machine (no shared models folder from the environment) that
// caches nothing, so every read sees the home as the test has just laid it out.
inline tarn_core::runtime::ModelRegistry::Options hermetic_registry() {
  tarn_core::runtime::ModelRegistry::Options o;
  o.cache_for = std::chrono::milliseconds(0);
  o.env = [](const char*) { return std::optional<std::string>(); };
  return o;
}

inline tarn_core::Result<tarn_core::runtime::RuntimeParts> runtime_parts(
    const std::filesystem::path& home, std::string_view catalog, std::string_view engines,
    std::shared_ptr<tarn_core::runtime::gpu_inventory::GpuInventory> inventory,
    tarn_core::runtime::SystemPrograms system = {}) {
  return tarn_core::runtime::RuntimeParts::load_from(tarn_core::Paths::at(home), catalog, engines, hermetic_registry(),
                                                     std::move(inventory), std::move(system));
}

// Writes one file of a model at `file`.
using LayFile = std::function<void(const std::filesystem::path& file, const tarn_core::runtime::Artifact& artifact)>;

// A stand-in for the weights: a line naming the file.
inline void weights_of(const std::filesystem::path& file, const tarn_core::runtime::Artifact& artifact) {
  write_file(file, "weights of " + artifact.file);
}

// A catalogue model as a download leaves it under `models` (<models>/<family>/<file>): every file
// that is not optional, with its side record; the first file is the model's own.
inline void install_model(const std::filesystem::path& models, const tarn_core::runtime::CatalogModel& model,
                          const LayFile& lay = weights_of) {
  for (size_t i = 0; i < model.artifacts.size(); ++i) {
    const auto& a = model.artifacts[i];
    if (a.optional) continue;
    const std::filesystem::path file = models / model.family / a.file;
    lay(file, a);
    ASSERT_TRUE(tarn_core::runtime::write_side_record(file, model, a.sha256, i == 0).ok()) << file;
  }
}

// An engine package's record as its install leaves it in the package's folder.
inline void write_package_record(const std::filesystem::path& dir, std::string_view component,
                                 std::string_view version) {
  write_file(dir / "installed.json", fmt::format(R"({{"component": "{}", "version": "{}"}})", component, version));
}

struct LookFiles {
  std::string name{};  // the slug when empty
  std::string created = "2026-01-02T03:04:05Z";
  std::optional<std::filesystem::path> weights{};  // copied when given, else a stand-in
};

// A trained look as the trainer leaves it in <home>/add-ons/looks: its record and its weights.
inline void add_look(const std::filesystem::path& home, const std::string& slug, const std::string& base,
                     const LookFiles& files = {}) {
  const std::filesystem::path looks = home / "add-ons/looks";
  write_file(looks / (slug + ".json"),
             fmt::format(R"({{"slug": "{}", "name": "{}", "base": "{}", "strength": 1.0, "createdAt": "{}"}})", slug,
                         files.name.empty() ? slug : files.name, base, files.created));
  if (files.weights) {
    std::filesystem::copy_file(*files.weights, looks / (slug + ".safetensors"));
  } else {
    write_file(looks / (slug + ".safetensors"), "weights");
  }
}

}  // namespace tarn_test
