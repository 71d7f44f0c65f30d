/*
 * Reads a GGUF file's header metadata and tensor table through a buffered source that tracks its
 * position. GgufSource records the file length once, when the file is opened. Its read pulls bytes
 * through a pread buffer, and its skip only moves the position; both fail once they would pass
 * that length. read_header checks the magic and version, then reads each key/value pair, keeping
 * scalars and strings and skipping arrays. GgufFile::read continues where the header ended, reads
 * each tensor entry, and makes every offset absolute by adding the aligned start of the data.
 */
#include "tarn_core/runtime/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace tarn_core::runtime::gguf {

namespace {

// The counts are bounded before any loop runs over them. The tensor count must stay below 2^63,
// and at most a million key/value pairs are accepted.
constexpr uint64_t kMaxTensorCount = uint64_t{1} << 63;  // exclusive
constexpr uint64_t kMaxKeyValueCount = 1'000'000;
constexpr uint64_t kMaxStringLength = uint64_t{1} << 31;  // exclusive
// Keys and tensor names may run to just under 2 GiB. Text values longer than kValueTextLimit are
// skipped and read as empty.
constexpr uint64_t kNameLimit = (uint64_t{1} << 31) - 1;
constexpr uint64_t kValueTextLimit = 8192;
constexpr uint64_t kSkipLimit = uint64_t{1} << 63;  // exclusive, for skipped strings and arrays
constexpr uint32_t kMaxValueType = 12;
constexpr uint32_t kArrayType = 9;
constexpr uint32_t kStringType = 8;
constexpr uint32_t kMaxDims = 8;
// The first reservation of the tensor vector never exceeds this, whatever count the header
// declares.
constexpr size_t kFirstTensorReserve = 65'536;
// Real files nest arrays one level at most; a deep chain is only ever a hostile file.
constexpr int kMaxArrayDepth = 32;
// The smallest tensor info: empty name, no dimensions, type and offset.
constexpr uint64_t kMinTensorInfoBytes = 8 + 4 + 4 + 8;
constexpr int64_t kDefaultAlignment = 32;

Error unexpected_end() { return Error("Unexpected end of GGUF header"); }

Error corrupt_header(const std::filesystem::path& path) {
  return Error("Corrupt GGUF header in " + display_path(path));
}

// Reads the raw bytes, then reverses them on a big-endian host. The file's bytes 01 00 00 00
// therefore give the uint32 value 1 on either kind of host.
template <class T>
Result<T> read_le(GgufSource& src) {
  T v;
  if (auto r = src.read(&v, sizeof v); !r) return std::move(r).error();
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto* b = reinterpret_cast<unsigned char*>(&v);
    std::reverse(b, b + sizeof v);
  }
  return v;
}

bool all_ascii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A string: u64 length, then its bytes. Over `limit` it is skipped and reads as the empty text.
Result<std::string> read_string(GgufSource& src, uint64_t limit) {
  const uint64_t len = TARN_TRY(read_le<uint64_t>(src));
  // Any length of 2^31 or more is rejected outright, before `limit` is considered.
  if (len >= kMaxStringLength) return Error("Corrupt GGUF string length " + std::to_string(len));
  if (len > limit) {
    // The skip fails if the declared length runs past the file's end, so an oversized length
    // cannot be passed over silently.
    TARN_TRY(src.skip(len));
    return std::string();
  }
  // Checked before allocating: a declared length may be far beyond what the file holds.
  if (len > src.bytes_left()) return unexpected_end();
  std::string bytes(static_cast<size_t>(len), '\0');
  TARN_TRY(src.read(bytes.data(), bytes.size()));
  // Pure ASCII is returned as read; any other text is decoded lossily.
  if (all_ascii(bytes)) return bytes;
  return lossy_utf8(bytes);
}

// Gives the byte width of each fixed-size scalar type code. It returns 0 for strings, arrays and
// unknown codes, which the callers handle apart.
uint64_t fixed_width(uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

Result<void> skip_array(GgufSource& src, int depth, const std::filesystem::path& path) {
  if (depth > kMaxArrayDepth) return corrupt_header(path);
  const uint32_t elem_type = TARN_TRY(read_le<uint32_t>(src));
  const uint64_t count = TARN_TRY(read_le<uint64_t>(src));
  if (elem_type > kMaxValueType) {
    return Error("Unknown GGUF array element type " + std::to_string(elem_type));
  }
  if (const uint64_t width = fixed_width(elem_type); width != 0) {
    // Bounds the product before multiplying. With a width of 8, any count above (2^63-1)/8 is
    // rejected, so count*width always stays below 2^63.
    if (count > (kSkipLimit - 1) / width) return unexpected_end();
    return src.skip(count * width);
  }
  if (elem_type == kStringType) {
    // Each element costs at least its 8-byte length, so a lying count ends at the file's end.
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t len = TARN_TRY(read_le<uint64_t>(src));
      if (len >= kSkipLimit) return unexpected_end();
      TARN_TRY(src.skip(len));
    }
    return ok();
  }
  // Each element of a nested array is itself an array header, so it is skipped one level deeper;
  // depth past kMaxArrayDepth fails.
  for (uint64_t i = 0; i < count; ++i) TARN_TRY(skip_array(src, depth + 1, path));
  return ok();
}

Result<GgufValue> read_value(GgufSource& src, uint32_t type) {
  switch (type) {
    // Every integer type is widened to int64_t, and float is widened to double, so GgufValue needs
    // only one alternative per kind.
    case 0: return GgufValue{int64_t{TARN_TRY(read_le<uint8_t>(src))}};
    case 1: return GgufValue{int64_t{TARN_TRY(read_le<int8_t>(src))}};
    case 2: return GgufValue{int64_t{TARN_TRY(read_le<uint16_t>(src))}};
    case 3: return GgufValue{int64_t{TARN_TRY(read_le<int16_t>(src))}};
    case 4: return GgufValue{int64_t{TARN_TRY(read_le<uint32_t>(src))}};
    case 5: return GgufValue{int64_t{TARN_TRY(read_le<int32_t>(src))}};
    case 6: return GgufValue{double{TARN_TRY(read_le<float>(src))}};
    case 7: return GgufValue{TARN_TRY(read_le<uint8_t>(src)) != 0};
    case 8: return GgufValue{TARN_TRY(read_string(src, kValueTextLimit))};
    case 10: return GgufValue{static_cast<int64_t>(TARN_TRY(read_le<uint64_t>(src)))};
    case 11: return GgufValue{TARN_TRY(read_le<int64_t>(src))};
    case 12: return GgufValue{TARN_TRY(read_le<double>(src))};
    default: return unexpected_end();  // arrays and unknown types never get here
  }
}

}  // namespace

GgufSource::GgufSource(fsutil::Fd fd, uint64_t length)
    : fd_(std::move(fd)), length_(length), buffer_(new char[kBufferBytes]) {}

Result<GgufSource> GgufSource::open(const std::filesystem::path& path) {
  fsutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errors::could_not_read(std::error_code(errno, std::system_category()), path);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return errors::could_not_read(std::error_code(errno, std::system_category()), path);
  // The length is taken once, here. Every later end-of-file check compares against this value, not
  // the file's current size.
  return GgufSource(std::move(fd), static_cast<uint64_t>(st.st_size));
}

Result<void> GgufSource::fill() {
  // Moves the buffer window past the bytes already held, so this must only run once the buffer is
  // used up (cursor_ == filled_). A pread returning 0 leaves filled_ at 0, and read treats that as
  // the end of the file.
  buffer_start_ += filled_;
  cursor_ = 0;
  filled_ = 0;
  for (;;) {
    const ssize_t n = ::pread(fd_.fd, buffer_.get(), kBufferBytes, static_cast<off_t>(buffer_start_));
    if (n >= 0) {
      filled_ = static_cast<size_t>(n);
      return ok();
    }
    // A read interrupted by a signal is retried; any other error ends the read.
    if (errno != EINTR) return Error::from_errno(errno).context("Unexpected end of GGUF header");
  }
}

Result<void> GgufSource::read(void* out, size_t n) {
  auto* dst = static_cast<char*>(out);
  while (n > 0) {
    if (cursor_ == filled_) {
      // Past the file's end (after a skip) pread would fail; it is the same short read.
      if (buffer_start_ + filled_ > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        return Error("unexpected end of file").context("Unexpected end of GGUF header");
      }
      TARN_TRY(fill());
      if (filled_ == 0) return Error("unexpected end of file").context("Unexpected end of GGUF header");
    }
    // Copies as much as the buffer holds, then loops to refill. A request larger than the buffer
    // is served over several fills.
    const size_t take = std::min(n, filled_ - cursor_);
    std::memcpy(dst, buffer_.get() + cursor_, take);
    cursor_ += take;
    dst += take;
    n -= take;
  }
  return ok();
}

Result<void> GgufSource::skip(uint64_t n) {
  // A skip within the buffered bytes just moves the cursor. A longer skip drops the buffer and
  // moves the window to the target, which the next read fills from the file.
  if (n <= filled_ - cursor_) {
    cursor_ += static_cast<size_t>(n);
  } else {
    const uint64_t pos = position();
    // Guards against wrapping the 64-bit position, which would otherwise land before the file's
    // end and pass the check below.
    if (n > std::numeric_limits<uint64_t>::max() - pos) return unexpected_end();
    buffer_start_ = pos + n;
    cursor_ = 0;
    filled_ = 0;
  }
  // Seeking past the end does not fail by itself, so the position is checked here.
  if (position() > length_) return unexpected_end();
  return ok();
}

Result<GgufHeader> read_header(GgufSource& src, const std::filesystem::path& path) {
  char magic[4];
  TARN_TRY(src.read(magic, sizeof magic));
  if (std::memcmp(magic, "GGUF", 4) != 0) return Error("Not a GGUF file: " + display_path(path));
  const uint32_t version = TARN_TRY(read_le<uint32_t>(src));
  if (version != 2 && version != 3) {
    return Error("Unsupported GGUF version " + std::to_string(version) + " in " + display_path(path));
  }
  GgufHeader header;
  header.tensor_count = TARN_TRY(read_le<uint64_t>(src));
  const uint64_t kv_count = TARN_TRY(read_le<uint64_t>(src));
  // Both limits are checked before the pair loop, and the tensor count is kept for GgufFile::read.
  if (header.tensor_count >= kMaxTensorCount || kv_count > kMaxKeyValueCount) {
    return corrupt_header(path);
  }
  for (uint64_t i = 0; i < kv_count; ++i) {
    std::string key = TARN_TRY(read_string(src, kNameLimit));
    const uint32_t type = TARN_TRY(read_le<uint32_t>(src));
    if (type > kMaxValueType) {
      return Error("Unknown GGUF value type " + std::to_string(type) + " for key " + key);
    }
    if (type == kArrayType) {
      // Arrays are passed over entirely, starting at depth 1, so no array value ever reaches the
      // metadata map.
      TARN_TRY(skip_array(src, 1, path));
      continue;
    }
    GgufValue value = TARN_TRY(read_value(src, type));
    // insert_or_assign lets a repeated key's later value replace the earlier one.
    header.metadata.insert_or_assign(std::move(key), std::move(value));
  }
  return header;
}

Result<GgufFile> GgufFile::read(const std::filesystem::path& path) {
  GgufSource src = TARN_TRY(GgufSource::open(path));
  const GgufHeader header = TARN_TRY(read_header(src, path));

  GgufFile file;
  // Sizes the reservation by what the file can really hold. For example, a declared million
  // tensors with 240 bytes left reserves 240/24 = 10 entries.
  file.tensors.reserve(static_cast<size_t>(std::min<uint64_t>(
      {header.tensor_count, kFirstTensorReserve, src.bytes_left() / kMinTensorInfoBytes})));
  for (uint64_t i = 0; i < header.tensor_count; ++i) {
    GgufTensor t;
    t.name = TARN_TRY(read_string(src, kNameLimit));
    const uint32_t n_dims = TARN_TRY(read_le<uint32_t>(src));
    // A tensor with more than 8 dimensions is rejected before its dimension vector is resized.
    if (n_dims > kMaxDims) {
      return Error("Corrupt GGUF tensor " + t.name + " in " + display_path(path));
    }
    t.dims.resize(n_dims);
    for (auto& d : t.dims) d = TARN_TRY(read_le<uint64_t>(src));
    t.ggml_type = TARN_TRY(read_le<uint32_t>(src));
    t.offset = TARN_TRY(read_le<uint64_t>(src));
    file.tensors.push_back(std::move(t));
  }

  int64_t alignment = kDefaultAlignment;
  if (auto it = header.metadata.find("general.alignment"); it != header.metadata.end()) {
    // general.alignment is used only when it is a positive integer; otherwise the default of 32
    // applies.
    if (const int64_t* a = it->second.integer(); a && *a > 0) alignment = *a;
  }
  const uint64_t align = static_cast<uint64_t>(alignment);
  const uint64_t pos = src.position();
  // Rounds the position up to the alignment. For example, with position 1000 and alignment 32,
  // 1000 % 32 = 8, so pad = 24 and the data starts at 1024. A position already aligned gets a pad
  // of 0.
  const uint64_t pad = (align - pos % align) % align;
  if (pad > std::numeric_limits<uint64_t>::max() - pos) return corrupt_header(path);
  const uint64_t data_start = pos + pad;
  for (auto& t : file.tensors) {
    // Rejects an offset that would overflow when made absolute, instead of letting it wrap.
    if (t.offset > std::numeric_limits<uint64_t>::max() - data_start) {
      return Error("Corrupt GGUF tensor " + t.name + " in " + display_path(path));
    }
    t.offset += data_start;
  }
  return file;
}

}  // namespace tarn_core::runtime::gguf
