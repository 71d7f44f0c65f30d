/*
 * Decides which engine build the process runs and maps a build to its bin folder.
 * BackendChoice::backend tries a stored choice, the preset, a valid TARN_RS_BACKEND, then the
 * inventory's CUDA check, and stores what it settles on so later calls return it. backend_now
 * walks the same order on the inventory's current reading and stores nothing. The shared mutex is
 * held only inside stored() and store(), never across the device read.
 */
#include "tarn_core/runtime/backend.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace {

// TARN_RS_BACKEND trimmed, when it is set, valid UTF-8 and not empty after trimming.
std::optional<std::string> override_text() {
  const char* v = std::getenv("TARN_RS_BACKEND");
  if (!v) return std::nullopt;
  const std::string_view raw(v);
  // Text that changes under lossy UTF-8 conversion is not valid UTF-8 and is ignored, as is text
  // that trims to nothing.
  if (lossy_utf8(raw) != raw) return std::nullopt;
  const std::string_view t = text::trim(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<Backend> parse_backend(std::string_view text) {
  for (Backend b : {Backend::Cuda, Backend::Vulkan, Backend::Cpu}) {
    // Matched against key() ignoring ASCII case, so "VULKAN" parses but " vulkan" does not.
    if (text::equal_ignoring_ascii_case(text, key(b))) return b;
  }
  return Error("Unknown backend: " + std::string(text));
}

std::optional<Backend> BackendChoice::stored() const {
  std::shared_lock lk(chosen_mutex_);
  return chosen_;
}

void BackendChoice::store(Backend b) {
  std::unique_lock lk(chosen_mutex_);
  chosen_ = b;
}

Backend BackendChoice::backend(gpu_inventory::GpuInventory& inventory, const rt::CancellationToken& token) {
  if (auto b = stored()) return *b;
  if (preset_) {
    store(*preset_);
    return *preset_;
  }
  if (auto text = override_text()) {
    if (auto parsed = parse_backend(*text)) {
      store(*parsed);
      return *parsed;
    }
    // An unknown override is warned about, then skipped in favour of the device check.
    TARN_WARN("tarn_core::runtime::gpu_inventory", "Ignoring unknown backend override '{}'", *text);
  }
  // The processor build is never chosen from the devices: only an override or a preset asks for it.
  const Backend b = inventory.cuda_capable(token) ? Backend::Cuda : Backend::Vulkan;
  store(b);
  return b;
}

Backend BackendChoice::backend_now(const gpu_inventory::GpuInventory& inventory) const {
  if (auto b = stored()) return *b;
  if (preset_) return *preset_;
  if (auto text = override_text()) {
    if (auto parsed = parse_backend(*text)) return *parsed;
  }
  return inventory.cuda_capable_now() ? Backend::Cuda : Backend::Vulkan;
}

}  // namespace tarn_core::runtime

namespace tarn_core {

// For example, Backend::Vulkan gives runtime_dir()/bin/vulkan.
std::filesystem::path Paths::runtime_bin_dir(runtime::Backend backend) const {
  return runtime_dir() / "bin" / std::string(runtime::folder(backend));
}

}  // namespace tarn_core
