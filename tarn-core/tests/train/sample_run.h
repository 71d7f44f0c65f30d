// A small readable look run for the trainer's tests and the train commands' checks.
#pragma once

#include <string>
#include <utility>

#include "tarn_core/train/run.h"

namespace tarn_test {

inline tarn_core::train::Run run_named(std::string id, std::string created,
                                       tarn_core::train::RunStatus status = tarn_core::train::RunStatus::Ready) {
  tarn_core::train::Run r;
  r.id = std::move(id);
  r.name = "Look " + r.id;
  r.base = "wan2.1-t2v-1.3b";
  r.base_name = "Wan Base";
  r.examples = 3;
  r.source = "3 clips";
  r.options = tarn_core::train::RunOptions{3, 0.0002, 16, 1024, true};
  r.status = status;
  r.created_at = std::move(created);
  r.look = tarn_core::train::looks::LookRun{};
  return r;
}

}  // namespace tarn_test
