// libFuzzer target: any byte string handed to the GGUF reader through a real file descriptor.
// Built and run briefly by scripts/test.d/30-fuzz-gguf.sh.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarn_core/runtime/gguf.h"

namespace {

int memfd() {
  static const int fd = [] {
    const int f = memfd_create("gguf-fuzz", MFD_CLOEXEC);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd();
  if (ftruncate(fd, 0) != 0) std::abort();
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto file = tarn_core::runtime::gguf::GgufFile::read(path);
  if (file.ok()) {
    // Whatever was read must lie inside a header the file could hold.
    for (const auto& t : file->tensors) {
      if (t.dims.size() > 8) std::abort();
    }
  } else if (file.error().message().empty()) {
    std::abort();
  }
  return 0;
}
