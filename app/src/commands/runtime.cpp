#include "commands/runtime.h"

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/runtime/manager.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

void register_runtime_commands(Registry& r, const RuntimeServices& s) {
  r.add("runtime_init", Kind::Task, [runtime = s.runtime](const Call& call) -> Result<ordered_json> {
    ordered_json out{{"backendLabel", tarn_core::runtime::label(runtime->backend(call.token))}};
    // The one fact that tells the page the engines are the computer's own programs.
    if (runtime->parts().engines->uses_system_programs()) out["systemEngines"] = true;
    return out;
  });

  r.add("runtime_status", Kind::Task, [runtime = s.runtime](const Call& call) -> Result<ordered_json> {
    return to_json(runtime->status(call.token));
  });

  // Polled every 500 ms: while nothing renders it reads no device at all.
  r.add("runtime_gpu_load", Kind::Task, [runtime = s.runtime](const Call& call) -> Result<ordered_json> {
    return ordered_json(runtime->gpu_load(call.token));
  });

  r.add("gpu_snapshot", Kind::Task, [runtime = s.runtime](const Call& call) -> Result<ordered_json> {
    return tarn_core::runtime::gpu_inventory::to_json(runtime->gpus()->snapshot(call.token));
  });
}

}  // namespace tarn_lib::commands
