// GGUF model files (versions 2 and 3, little-endian): the header's metadata and the tensor table.
// Tensor data is never read. Files come from the user's models folder, so every length is checked
// against the bytes the file really holds before anything is allocated for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"

namespace tarn_core::runtime::gguf {

// One metadata value; arrays are skipped and never kept.
struct GgufValue {
  std::variant<int64_t, double, bool, std::string> value;

  const int64_t* integer() const { return std::get_if<int64_t>(&value); }
  const double* floating() const { return std::get_if<double>(&value); }
  const bool* truth() const { return std::get_if<bool>(&value); }
  const std::string* text() const { return std::get_if<std::string>(&value); }
  bool operator==(const GgufValue&) const = default;
};

struct GgufHeader {
  std::map<std::string, GgufValue> metadata;  // a repeated key keeps its later value
  uint64_t tensor_count = 0;
};

// An open GGUF file: its length at open time and a 64 KiB read buffer over it.
class GgufSource {
 public:
  static constexpr size_t kBufferBytes = 64 * 1024;

  // Fails with "Could not read {}" over the system's error.
  static Result<GgufSource> open(const std::filesystem::path& path);

  GgufSource(GgufSource&&) noexcept = default;
  GgufSource& operator=(GgufSource&&) noexcept = default;

  uint64_t file_length() const { return length_; }
  // Where the next byte is read from (the file position minus what is still unread in the buffer).
  uint64_t position() const { return buffer_start_ + cursor_; }
  uint64_t bytes_left() const { return position() >= length_ ? 0 : length_ - position(); }

  // Fills `out` with exactly `n` bytes; fails with "Unexpected end of GGUF header".
  Result<void> read(void* out, size_t n);
  // Moves forward `n` bytes without reading them; fails when that ends beyond the file's length.
  Result<void> skip(uint64_t n);

 private:
  GgufSource(fsutil::Fd fd, uint64_t length);
  Result<void> fill();

  fsutil::Fd fd_;
  uint64_t length_ = 0;
  std::unique_ptr<char[]> buffer_;
  uint64_t buffer_start_ = 0;  // file offset of buffer_[0]
  size_t cursor_ = 0;
  size_t filled_ = 0;
};

// Reads magic, version, both counts and every key/value pair; leaves `source` just after the last
// pair. `path` is used only in messages.
Result<GgufHeader> read_header(GgufSource& source, const std::filesystem::path& path);

struct GgufTensor {
  std::string name;
  std::vector<uint64_t> dims;  // 0 to 8, innermost first as the file stores them
  uint32_t ggml_type = 0;
  uint64_t offset = 0;  // absolute in the file once GgufFile::read returns
  bool operator==(const GgufTensor&) const = default;
};

struct GgufFile {
  std::vector<GgufTensor> tensors;

  static Result<GgufFile> read(const std::filesystem::path& path);
};

}  // namespace tarn_core::runtime::gguf
