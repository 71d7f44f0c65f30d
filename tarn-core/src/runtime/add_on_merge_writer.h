// The add-on merge's last stage: the writer of the merged copy under its ".part" name
// (add_on_merge_writer.cpp). Only the merge uses it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"

namespace tarn_core::runtime::add_on {

// Writes the merged copy through a small ring of reused buffers on a thread of its own, so the
// merge goes on converting while the disk writes. The file is opened for direct I/O where the file
// system allows it: the bytes go from these buffers to the disk without filling the page cache,
// whose fresh pages would cost more than the copy itself. The last block is padded for that and
// the file cut back to its length.
class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter();

  Result<void> create(const std::filesystem::path& path);
  Result<void> write(const void* data, size_t n);
  // Everything written so far on the disk's way, and the file at its true length.
  Result<void> flush();
  Result<void> close();

 private:
  static constexpr size_t kDirectAlign = 4096;
  static constexpr size_t kBuffers = 4;

  struct Buffer {
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
    size_t used = 0;
  };

  Result<void> next_buffer();
  void submit();
  void run();
  std::optional<Error> write_all(const char* p, size_t n);

  fsutil::Fd fd_;
  bool direct_ = false;
  uint64_t length_ = 0;
  std::array<Buffer, kBuffers> buffers_;
  Buffer* current_ = nullptr;  // only the merging thread touches it
  size_t next_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Buffer*> queue_;  // guarded by m_, as are busy_, stop_ and error_
  bool busy_ = false;
  bool stop_ = false;
  std::optional<Error> error_;
  std::thread thread_;
};

}  // namespace tarn_core::runtime::add_on
