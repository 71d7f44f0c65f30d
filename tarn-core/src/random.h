#pragma once

#include <cstddef>
#include <string>

namespace tarn_core {

// Fills `out` from the kernel's random source. A source that fails is not something to run on:
// the process stops with a message on stderr.
void random_bytes(void* out, size_t n);

// A random version-4 UUID in lower-case hex, hyphenated as 8-4-4-4-12 or as 32 digits.
std::string random_uuid(bool hyphens = true);

}  // namespace tarn_core
