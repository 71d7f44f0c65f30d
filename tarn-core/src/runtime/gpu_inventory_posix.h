// The system side of the probes: running a probe program under a time limit, machine memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tarn_core/errors.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::runtime::gpu_inventory {

struct ProbeRun {
  std::optional<process::ExitStatus> status;  // empty when the time limit passed (the child was killed)
  std::string out;
  std::string err;
};

// Starts `cmd` outside the job with stdin from the null device and both outputs captured, drains
// both pipes while it runs, and kills and reaps it once `limit` (measured from its start) passes or
// `token` fires. Fails only when the program cannot be started.
Result<ProbeRun> run_probe(process::Command cmd, std::chrono::milliseconds limit,
                           const rt::CancellationToken& token);

uint64_t query_system_memory_bytes();
void name_this_thread(const char* name);

}  // namespace tarn_core::runtime::gpu_inventory
