#include "commands/downloads.h"

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

void register_download_commands(Registry& r, const DownloadServices& s) {
  // At once: a copy of the map under its lock, never a wait.
  r.add("runtime_downloads", Kind::AtOnce, [runtime = s.runtime](const Call&) -> Result<ordered_json> {
    ordered_json out = ordered_json::object();
    for (const auto& [id, fraction] : runtime->downloads()) out[id] = fraction;
    return out;
  });

  // The service reads the lists on the blocking pool and publishes loading on, the lists, loading off;
  // a failed re-read is logged there and still answers null.
  r.add("runtime_refresh_models", Kind::TaskOwnPoolStep, [downloads = s.downloads](const Call&) -> Result<ordered_json> {
    downloads->refresh_sync();
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
