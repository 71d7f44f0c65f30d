// Reads the process's affinity set for its processor count.
#include "tarn_core/processors.h"

#include <sched.h>

namespace tarn_core::processors {

unsigned available(unsigned fallback) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return fallback;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : fallback;
}

}  // namespace tarn_core::processors
