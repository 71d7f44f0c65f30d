#pragma once

#include <cstddef>

namespace tarn_core {

// Fills `out` from the kernel's random source. A source that fails is not something to run on:
// the process stops with a message on stderr.
void random_bytes(void* out, size_t n);

}  // namespace tarn_core
