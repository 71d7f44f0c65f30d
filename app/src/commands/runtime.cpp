#include "commands/runtime.h"

#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "runtime/gpu_inventory.h"
#include "runtime/manager.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

void register_runtime_commands(Registry& r, const RuntimeServices& s) {
  r.add("runtime_init", Kind::Task, [runtime = s.runtime](const Call& call) -> Result<ordered_json> {
    return ordered_json{{"backendLabel", tarn_core::runtime::label(runtime->backend(call.token))}};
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
