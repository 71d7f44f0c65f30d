// The Zell engine: the Python program of its engine package running the package's bridge script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarn_core::runtime::zell_engine {

struct ZellEngine {
  ZellEngine(std::filesystem::path python, std::filesystem::path logs)
      : python(std::move(python)), logs(std::move(logs)) {}

  std::filesystem::path python;
  // The engine logs folder.
  std::filesystem::path logs;
};

// The folder of `python` ("." when it has none) joined with "../engine/tarn_bridge.py", unresolved.
std::filesystem::path bridge_script(const std::filesystem::path& python);

// Why Zell cannot run with this model's main file, or none.
std::optional<std::string> check_runtime(const ZellEngine& engine, const std::filesystem::path& model);

}  // namespace tarn_core::runtime::zell_engine
