// How many logical processors this process may run on.
#pragma once

namespace tarn_core::processors {

// The processors in this process's affinity set; `fallback` when that cannot be read.
unsigned available(unsigned fallback);

}  // namespace tarn_core::processors
