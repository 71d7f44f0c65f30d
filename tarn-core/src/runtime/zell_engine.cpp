#include "runtime/zell_engine.h"

#include <system_error>

namespace tarn_core::runtime::zell_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImageCheckpoint = "zell-nature-image-v2.npz";

// A missing, unreadable or folder path all count as absent.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path bridge_script(const fs::path& python) {
  const fs::path folder = python.has_parent_path() ? python.parent_path() : fs::path(".");
  return folder / "../engine/tarn_bridge.py";
}

std::optional<std::string> check_runtime(const ZellEngine& engine, const fs::path& model) {
  if (!is_file(engine.python) || !is_file(bridge_script(engine.python))) {
    return "Zell's runtime is missing. Download Zell to install it.";
  }
  if (!is_file(fs::path(model).replace_filename(kImageCheckpoint))) {
    return "Zell's image checkpoint is missing. Download Zell again.";
  }
  return std::nullopt;
}

}  // namespace tarn_core::runtime::zell_engine
