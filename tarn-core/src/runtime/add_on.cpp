#include "runtime/add_on.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <immintrin.h>

#include <nlohmann/json.hpp>

#include "fsutil.h"
#include "json_read.h"
#include "logging.h"
#include "paths.h"
#include "runtime/gguf.h"

namespace tarn_core::runtime::add_on {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as they lie");

namespace {

constexpr const char* kLogTarget = "tarn_core::runtime::add_on";
constexpr std::string_view kDownSuffix = ".lora_down.weight";
constexpr std::string_view kUpSuffix = ".lora_up.weight";
constexpr std::string_view kAlphaSuffix = ".alpha";
constexpr std::string_view kLoraPrefix = "lora_unet_blocks_";
constexpr std::string_view kLookPrefix = "look:";
constexpr size_t kWriteBufferBytes = size_t{8} << 20;
constexpr size_t kMergedCopiesKept = 2;
// Values a merge worker converts at a time: its scratch stays in the processor's cache.
constexpr uint64_t kSliceValues = 1 << 15;
// Tensors and bytes (raw and encoded) the merge holds at once; one tensor is always let in.
constexpr size_t kJobsInFlight = 6;
constexpr uint64_t kBytesInFlight = uint64_t{256} << 20;

constexpr uint32_t kGgmlF32 = 0;
constexpr uint32_t kGgmlF16 = 1;
constexpr uint32_t kGgmlQ8_0 = 8;
constexpr uint32_t kGgmlBF16 = 30;
constexpr uint64_t kQ8Block = 32;
constexpr uint64_t kQ8BlockBytes = 34;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Non-negative integers written without a fraction or an exponent; everything else is dropped.
std::vector<uint64_t> whole_numbers(const json& entry, const char* key) {
  std::vector<uint64_t> out;
  if (!entry.is_object()) return out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_unsigned()) {
      out.push_back(v.get<uint64_t>());
    } else if (v.is_number_integer() && v.get<int64_t>() == 0) {
      out.push_back(0);  // "-0"
    }
  }
  return out;
}

const std::array<float, 65536>& half_table() {
  static const std::array<float, 65536> table = [] {
    std::array<float, 65536> t{};
    for (uint32_t h = 0; h < 65536; ++h) {
      const uint32_t sign = (h & 0x8000u) << 16;
      const uint32_t exp = (h >> 10) & 0x1Fu;
      const uint32_t mant = h & 0x3FFu;
      uint32_t bits;
      if (exp == 0) {
        // Subnormal: mant x 2^-24, exact in a float.
        bits = std::bit_cast<uint32_t>(static_cast<float>(mant) * 0x1p-24f) | sign;
      } else if (exp == 31) {
        bits = mant == 0 ? (sign | 0x7F800000u) : 0x7FC00000u;
      } else {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
      }
      t[h] = std::bit_cast<float>(bits);
    }
    return t;
  }();
  return table;
}

// Asks for huge pages over the 2 MiB-aligned part of a fresh, untouched allocation: touching new
// memory 4 KiB at a time costs more than the merge's arithmetic on some virtual machines. The file
// itself is read into such a buffer by fsutil::read_file.
void prefer_huge_pages(void* p, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only a hint
}

std::string stem_of(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return lossy_utf8(name.stem().string());
}

// The shortest decimal that reads back to the same double, never with an exponent.
std::string strength_text(double strength) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, strength, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(strength);
  return std::string(buf, end);
}

}  // namespace

float half_to_float(uint16_t h) { return half_table()[h]; }

uint16_t float_to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t ax = x & 0x7FFFFFFFu;
  // Normal halves: rebias the exponent (127 - 15 = 112) and round the 13 dropped bits to even.
  const uint32_t normal = (ax + 0xC8000FFFu + ((ax >> 13) & 1u)) >> 13;
  // Below 2^-14, adding 0.5 lets the float unit round to a multiple of 2^-24, ties to even.
  const uint32_t sub = std::bit_cast<uint32_t>(std::bit_cast<float>(ax) + 0.5f) - 0x3F000000u;
  uint32_t h = ax < 0x38800000u ? sub : normal;
  h = ax >= 0x477FF000u ? 0x7C00u : h;  // 65520 and above round to infinity
  h = ax > 0x7F800000u ? 0x7E00u : h;
  return static_cast<uint16_t>(sign | h);
}

using fsutil::Fd;

AddOn::AddOn() : header_(std::make_unique<json>(json::object())) {}
AddOn::~AddOn() = default;
AddOn::AddOn(AddOn&&) noexcept = default;
AddOn& AddOn::operator=(AddOn&&) noexcept = default;

void MappedFile::operator()(char* p) const {
  if (p) ::munmap(p, size);
}

Result<AddOn> read_add_on(const fs::path& path) {
  AddOn add_on;
  {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return errors::could_not_read(Error::from_errno(errno), path);
    if (!S_ISREG(st.st_mode)) return errors::could_not_read(Error::from_errno(EISDIR), path);
    add_on.size_ = static_cast<size_t>(st.st_size);
    if (add_on.size_ > 0) {
      void* p = ::mmap(nullptr, add_on.size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.fd, 0);
      if (p == MAP_FAILED) return errors::could_not_read(Error::from_errno(errno), path);
      add_on.map_ = std::unique_ptr<char, MappedFile>(static_cast<char*>(p), MappedFile{add_on.size_});
    }
  }
  const std::string_view bytes = add_on.bytes();
  const Error not_safetensors(display_path(path) + " is not a safetensors file");
  if (bytes.size() < 8) return not_safetensors;
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  if (n > bytes.size() - 8) return not_safetensors;
  const char* begin = bytes.data() + 8;
  try {
    *add_on.header_ = json::parse(begin, begin + n);
  } catch (const json::exception& e) {
    return errors::unreadable_header(Error(json_read::clean_message(e.what())), path);
  }
  if (!add_on.header_->is_object()) {
    return errors::unreadable_header(Error("the header is not a JSON object"), path);
  }
  add_on.data_start_ = static_cast<size_t>(8 + n);
  return add_on;
}

namespace {

// Reads an entry's shape and checks its place and type; the values only when `decode`.
Result<SafetensorsTensor> tensor_entry(const json& entry, std::string_view data, bool decode) {
  SafetensorsTensor t;
  t.shape = whole_numbers(entry, "shape");
  const std::vector<uint64_t> offsets = whole_numbers(entry, "data_offsets");
  if (offsets.size() != 2) return Error("no data offsets");
  const uint64_t begin = offsets[0];
  const uint64_t end = offsets[1];
  if (end < begin || end > data.size()) return Error("data out of the file");
  std::string dtype;
  if (entry.is_object()) {
    if (auto it = entry.find("dtype"); it != entry.end() && it->is_string()) dtype = it->get<std::string>();
  }
  const char* src = data.data() + begin;
  const uint64_t len = end - begin;
  if (dtype != "F32" && dtype != "F16" && dtype != "BF16") return Error("dtype " + dtype);
  if (!decode) return t;
  if (dtype == "F32") {
    t.values.reserve(static_cast<size_t>(len / 4));
    prefer_huge_pages(t.values.data(), t.values.capacity() * 4);
    t.values.resize(static_cast<size_t>(len / 4));
    std::memcpy(t.values.data(), src, t.values.size() * 4);
  } else if (dtype == "F16" || dtype == "BF16") {
    const bool bf16 = dtype == "BF16";
    t.values.reserve(static_cast<size_t>(len / 2));
    prefer_huge_pages(t.values.data(), t.values.capacity() * 4);
    t.values.resize(static_cast<size_t>(len / 2));
    const auto& table = half_table();
    for (size_t i = 0; i < t.values.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      t.values[i] = bf16 ? std::bit_cast<float>(uint32_t{h} << 16) : table[h];
    }
  }
  return t;
}

Result<SafetensorsTensor> add_on_entry(const json& header, std::string_view data, std::string_view key, bool decode) {
  const std::string k(key);
  auto it = header.find(k);
  if (it == header.end()) return Error("The add-on has no " + k);
  return errors::context_text(tensor_entry(*it, data, decode), "Could not read the add-on's " + k);
}

}  // namespace

Result<SafetensorsTensor> read_tensor(const json& entry, std::string_view data) {
  return tensor_entry(entry, data, true);
}

Result<SafetensorsTensor> add_on_tensor(const json& header, std::string_view data, std::string_view key) {
  return add_on_entry(header, data, key, true);
}

std::vector<train::looks::Look> sorted_entries(const fs::path& folder) {
  std::vector<train::looks::Look> looks;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return looks;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    if (auto look = train::looks::Look::load(p)) looks.push_back(std::move(*look));
  }
  std::stable_sort(looks.begin(), looks.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return looks;
}

std::optional<std::pair<train::looks::Look, fs::path>> look_file(std::string_view model_id,
                                                                 const fs::path& looks_folder) {
  if (!model_id.starts_with(kLookPrefix)) return std::nullopt;
  const std::string_view slug = model_id.substr(kLookPrefix.size());
  for (auto& look : sorted_entries(looks_folder)) {
    if (look.slug == slug) {
      fs::path weights = looks_folder / (std::string(slug) + ".safetensors");
      return std::pair{std::move(look), std::move(weights)};
    }
  }
  return std::nullopt;
}

unsigned worker_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 4;
}

namespace {

// Rows [first, last) gain scale x (B A); w holds row `first` onwards. Product and sum are rounded
// apart: this file is built without contraction into fused multiply-adds, and the wider clone uses
// separate multiplies and adds.
// A block of a row is kept in registers across the rank; each weight still sees i in ascending order.
__attribute__((target_clones("avx2", "default"))) void update_rows(float* w, uint64_t cols, const LoraUpdate& u,
                                                                   uint64_t first, uint64_t last) {
  // Eight vectors of eight: the block stays in registers (a plain array is spilled to the stack).
  typedef float V8 __attribute__((vector_size(32), aligned(4)));
  constexpr uint64_t kBlock = 64;
  const uint64_t rank = u.rank;
  const float scale = u.scale;
  const float* up = u.up.data();
  const float* down = u.down.data();
  for (uint64_t r = first; r < last; ++r) {
    float* __restrict row = w + (r - first) * cols;
    const float* ups = up + r * rank;
    uint64_t j0 = 0;
    for (; j0 + kBlock <= cols; j0 += kBlock) {
      V8 a0, a1, a2, a3, a4, a5, a6, a7;
      std::memcpy(&a0, row + j0, 32);
      std::memcpy(&a1, row + j0 + 8, 32);
      std::memcpy(&a2, row + j0 + 16, 32);
      std::memcpy(&a3, row + j0 + 24, 32);
      std::memcpy(&a4, row + j0 + 32, 32);
      std::memcpy(&a5, row + j0 + 40, 32);
      std::memcpy(&a6, row + j0 + 48, 32);
      std::memcpy(&a7, row + j0 + 56, 32);
      for (uint64_t i = 0; i < rank; ++i) {
        const float x = scale * ups[i];
        const V8 xv = {x, x, x, x, x, x, x, x};
        const float* d = down + i * cols + j0;
        V8 d0, d1, d2, d3, d4, d5, d6, d7;
        std::memcpy(&d0, d, 32);
        std::memcpy(&d1, d + 8, 32);
        std::memcpy(&d2, d + 16, 32);
        std::memcpy(&d3, d + 24, 32);
        std::memcpy(&d4, d + 32, 32);
        std::memcpy(&d5, d + 40, 32);
        std::memcpy(&d6, d + 48, 32);
        std::memcpy(&d7, d + 56, 32);
        a0 = d0 * xv + a0;
        a1 = d1 * xv + a1;
        a2 = d2 * xv + a2;
        a3 = d3 * xv + a3;
        a4 = d4 * xv + a4;
        a5 = d5 * xv + a5;
        a6 = d6 * xv + a6;
        a7 = d7 * xv + a7;
      }
      std::memcpy(row + j0, &a0, 32);
      std::memcpy(row + j0 + 8, &a1, 32);
      std::memcpy(row + j0 + 16, &a2, 32);
      std::memcpy(row + j0 + 24, &a3, 32);
      std::memcpy(row + j0 + 32, &a4, 32);
      std::memcpy(row + j0 + 40, &a5, 32);
      std::memcpy(row + j0 + 48, &a6, 32);
      std::memcpy(row + j0 + 56, &a7, 32);
    }
    for (uint64_t i = 0; i < rank && j0 < cols; ++i) {
      const float x = scale * ups[i];
      const float* __restrict d = down + i * cols;
      for (uint64_t j = j0; j < cols; ++j) row[j] = d[j] * x + row[j];
    }
  }
}

void encode_halves_plain(const float* values, char* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint16_t h = float_to_half(values[k]);
    std::memcpy(out + 2 * k, &h, 2);
  }
}

void decode_halves_plain(const char* src, float* out, size_t n) {
  const auto& table = half_table();
  for (size_t k = 0; k < n; ++k) {
    uint16_t h;
    std::memcpy(&h, src + 2 * k, 2);
    out[k] = table[h];
  }
}

// The processor's conversions round to nearest even like float_to_half; only NaNs differ (they keep
// their payload), so those are replaced by the one quiet NaN the plain versions give.
__attribute__((target("avx2,f16c"))) void encode_halves_f16c(const float* values, char* out, size_t n) {
  const __m256i abs_mask = _mm256_set1_epi32(0x7FFFFFFF);
  const __m256i inf = _mm256_set1_epi32(0x7F800000);
  const __m128i sign_mask = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i quiet = _mm_set1_epi16(0x7E00);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 x = _mm256_loadu_ps(values + k);
    __m128i h = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(_mm256_castps_si256(x), abs_mask), inf);
    const __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
    h = _mm_blendv_epi8(h, _mm_or_si128(_mm_and_si128(h, sign_mask), quiet), nan16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), h);
  }
  encode_halves_plain(values + k, out + 2 * k, n - k);
}

__attribute__((target("avx2,f16c"))) void decode_halves_f16c(const char* src, float* out, size_t n) {
  const __m256 quiet = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FC00000));
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k)));
    _mm256_storeu_ps(out + k, _mm256_blendv_ps(f, quiet, _mm256_cmp_ps(f, f, _CMP_UNORD_Q)));
  }
  decode_halves_plain(src + 2 * k, out + k, n - k);
}

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  return yes;
}

uint64_t rows_per_chunk(uint64_t rows, uint64_t threads) {
  return std::max<uint64_t>(1, (rows + threads - 1) / threads);
}

}  // namespace

void encode_halves(const float* values, char* out, size_t n) {
  has_f16c() ? encode_halves_f16c(values, out, n) : encode_halves_plain(values, out, n);
}

void decode_halves(const char* src, float* out, size_t n) {
  has_f16c() ? decode_halves_f16c(src, out, n) : decode_halves_plain(src, out, n);
}

Result<void> add_update(std::vector<float>& values, uint64_t cols, const LoraUpdate& update,
                        unsigned threads) {
  if (cols == 0) return ok();
  const uint64_t rows = values.size() / cols;
  const uint64_t per = rows_per_chunk(rows, threads > 0 ? threads : worker_count());
  float* w = values.data();
  std::vector<std::jthread> workers;
  try {
    for (uint64_t first = 0; first < rows; first += per) {
      workers.emplace_back(update_rows, w + first * cols, cols, std::cref(update), first, std::min(rows, first + per));
    }
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start a merge worker");
  }
  return ok();
}

std::string merged_name(const fs::path& base, const fs::path& add_on, double strength) {
  return stem_of(base) + "+" + stem_of(add_on) + "@" + strength_text(strength) + ".safetensors";
}

Result<fs::path> merged_copy(const fs::path& base, const fs::path& add_on, double strength,
                             const fs::path& folder) {
  const fs::path path = folder / merged_name(base, add_on, strength);
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    // Reuse: the time marks it as recently used so the clear-out keeps it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      ::futimens(fd, nullptr);
      ::close(fd);
    }
    return path;
  }
  TARN_TRY(create_dir_all(folder));
  TARN_TRY(merge(base, add_on, strength, path));

  const std::string prefix = stem_of(base) + "+";
  struct Candidate {
    fs::path path;
    fs::file_time_type time;
  };
  std::vector<Candidate> candidates;
  fs::directory_iterator it(folder, ec);
  if (!ec) {
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = lossy_utf8(it->path().filename().string());
      if (!name.starts_with(prefix) || !ends_with(name, ".safetensors")) continue;
      std::error_code time_ec;
      const auto time = it->last_write_time(time_ec);
      if (time_ec) continue;
      candidates.push_back({it->path(), time});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
  for (size_t i = kMergedCopiesKept; i < candidates.size(); ++i) {
    if (candidates[i].path == path) continue;
    if (::unlink(candidates[i].path.c_str()) != 0) {
      TARN_WARN(kLogTarget, "Could not delete the old merged copy {}: {}", display_path(candidates[i].path),
                Error::from_errno(errno).message());
    }
  }
  return path;
}

namespace {

// The merged copy under its ".part" name: a 1 MiB buffer over a plain descriptor.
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
  ~PartWriter() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> create(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644);
    direct_ = fd_ >= 0;
    if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errors::could_not_write(Error::from_errno(errno), path);
    for (auto& b : buffers_) {
      b.bytes.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, kWriteBufferBytes)));
      if (!b.bytes) return errors::could_not_write(Error::from_errno(ENOMEM), path);
      prefer_huge_pages(b.bytes.get(), kWriteBufferBytes);
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return errors::could_not_write(Error::from_error_code(e.code()), path);
    }
    return ok();
  }

  Result<void> write(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      if (!current_) TARN_TRY(next_buffer());
      const size_t room = kWriteBufferBytes - current_->used;
      const size_t take = std::min(room, n);
      std::memcpy(current_->bytes.get() + current_->used, p, take);
      current_->used += take;
      length_ += take;
      p += take;
      n -= take;
      if (current_->used == kWriteBufferBytes) submit();
    }
    return ok();
  }

  // Everything written so far on the disk's way, and the file at its true length.
  Result<void> flush() {
    bool padded = false;
    if (current_ && current_->used > 0) {
      if (direct_) {
        padded = true;
        const size_t padded = (current_->used + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
        std::memset(current_->bytes.get() + current_->used, 0, padded - current_->used);
        current_->used = padded;
      }
      submit();
    }
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
      if (error_) return *error_;
    }
    if (padded && ::ftruncate(fd_, static_cast<off_t>(length_)) != 0) return Error::from_errno(errno);
    return ok();
  }

  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::from_errno(errno);
    return ok();
  }

 private:
  static constexpr size_t kDirectAlign = 4096;
  static constexpr size_t kBuffers = 4;

  struct Buffer {
    std::unique_ptr<char, decltype(&std::free)> bytes{nullptr, &std::free};
    size_t used = 0;
  };

  Result<void> next_buffer() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return error_ || queue_.size() + (busy_ ? 1 : 0) < kBuffers; });
    if (error_) return *error_;
    // The ring is used in turn, so a buffer comes back only after it has been written.
    current_ = &buffers_[next_++ % kBuffers];
    current_->used = 0;
    return ok();
  }

  void submit() {
    {
      std::lock_guard lock(m_);
      queue_.push_back(current_);
    }
    current_ = nullptr;
    cv_.notify_all();
  }

  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Buffer* b = queue_.front();
      queue_.pop_front();
      busy_ = true;
      const bool failed = error_.has_value();
      lock.unlock();
      std::optional<Error> e;
      if (!failed) e = write_all(b->bytes.get(), b->used);
      lock.lock();
      if (e && !error_) error_ = std::move(e);
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::optional<Error> write_all(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        // Some file systems take the flag at open and refuse it on the first write.
        if (errno == EINVAL && (::fcntl(fd_, F_GETFL) & O_DIRECT) != 0 &&
            ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_DIRECT) == 0) {
          continue;
        }
        return Error::from_errno(errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return std::nullopt;
  }

  int fd_ = -1;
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


// One base tensor on its way through the merge: read, converted in slices by the workers, written.
struct Job {
  std::string error_context;  // set with `error` when this tensor ends the merge
  std::optional<Error> error;
  uint32_t type = 0;
  uint64_t count = 0;
  std::vector<char> raw;
  std::vector<char> encoded;  // empty when the raw bytes are written as they are
  uint64_t raw_size = 0;
  uint64_t out_size = 0;
  const LoraUpdate* update = nullptr;
  uint64_t cols = 0;
  uint64_t slice = 0;  // values per slice
  uint64_t slices = 0;
  uint64_t next = 0;
  uint64_t done = 0;
};

bool checked_mul(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// "lora_unet_blocks_<n>_<module>_<tail>" to "blocks.<n>.<module>.<tail>.weight".
std::optional<std::string> wan_target(std::string_view stem) {
  if (!stem.starts_with(kLoraPrefix)) return std::nullopt;
  const std::string_view rest = stem.substr(kLoraPrefix.size());
  const size_t us = rest.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  const std::string_view block = rest.substr(0, us);
  std::string_view digits = block;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint32_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const std::string_view after = rest.substr(us + 1);
  for (std::string_view module : {"self_attn", "cross_attn", "ffn"}) {
    if (after.size() > module.size() && after.starts_with(module) && after[module.size()] == '_') {
      const std::string_view tail = after.substr(module.size() + 1);
      return "blocks." + std::string(block) + "." + std::string(module) + "." + std::string(tail) + ".weight";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> merge(const fs::path& base, const fs::path& add_on_path, double strength, const fs::path& out) {
  const AddOn add_on = TARN_TRY(read_add_on(add_on_path));
  const float strength_f = static_cast<float>(strength);
  const json& header = add_on.header();
  const std::string_view data = add_on.data();

  // Every factor is checked here, before the base is opened; its values are decoded only when the
  // reader reaches its tensor, so that work overlaps the rest of the merge.
  struct Pending {
    std::string down;
    std::string up;
    uint64_t rank = 0;
    float scale = 0.0f;
  };
  std::map<std::string, Pending> updates;
  for (const auto& [key, entry] : header.items()) {
    if (!ends_with(key, kDownSuffix)) continue;
    const std::string stem = key.substr(0, key.size() - kDownSuffix.size());
    auto target = wan_target(stem);
    if (!target) return Error("The add-on's " + stem + " is not a Wan weight Tarn knows");
    SafetensorsTensor down = TARN_TRY(add_on_entry(header, data, key, false));
    const std::string up_key = stem + std::string(kUpSuffix);
    TARN_TRY(add_on_entry(header, data, up_key, false));
    const uint64_t rank = down.shape.empty() ? 0 : down.shape[0];
    if (rank == 0) return Error("The add-on's " + stem + " has rank 0");
    const float rank_f = static_cast<float>(rank);
    float alpha = rank_f;
    if (auto a = header.find(stem + std::string(kAlphaSuffix)); a != header.end()) {
      const SafetensorsTensor alpha_t = TARN_TRY(read_tensor(*a, data));
      if (!alpha_t.values.empty()) alpha = alpha_t.values[0];
    }
    const float ratio = alpha / rank_f;
    updates.insert_or_assign(std::move(*target), Pending{key, up_key, rank, ratio * strength_f});
  }
  if (updates.empty()) return Error(display_path(add_on_path) + " holds no LoRA weights");

  const gguf::GgufFile file = TARN_TRY(gguf::GgufFile::read(base));

  // Per tensor: its element count and whether it stays 32-bit.
  const auto could_not_read_tensor = [&](Error cause, const std::string& name) {
    return std::move(cause).context("Could not read " + name + " of " + display_path(base));
  };
  std::vector<uint64_t> elements(file.tensors.size());
  json out_header = json::object();
  uint64_t offset = 0;
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    const auto& t = file.tensors[i];
    uint64_t count = 1;
    for (uint64_t d : t.dims) {
      if (!checked_mul(count, d, count)) {
        return could_not_read_tensor(Error(t.name + " has more values than a file can hold"), t.name);
      }
    }
    elements[i] = count;
    const bool f32 = t.ggml_type == kGgmlF32;
    uint64_t size = 0;
    if (!checked_mul(count, f32 ? 4 : 2, size) || size > std::numeric_limits<uint64_t>::max() - offset) {
      return could_not_read_tensor(Error(t.name + " has more values than a file can hold"), t.name);
    }
    json shape = json::array();
    for (auto d = t.dims.rbegin(); d != t.dims.rend(); ++d) shape.push_back(*d);
    out_header[t.name] = json{{"dtype", f32 ? "F32" : "F16"},
                              {"shape", std::move(shape)},
                              {"data_offsets", json::array({offset, offset + size})}};
    offset += size;
  }
  std::string header_text = out_header.dump(-1, ' ', false, json::error_handler_t::replace);
  header_text.append((8 - header_text.size() % 8) % 8, ' ');

  Fd in{::open(base.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errors::could_not_read(Error::from_errno(errno), base);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return errors::could_not_read(Error::from_errno(errno), base);
  const uint64_t base_length = static_cast<uint64_t>(st.st_size);

  fs::path part = out;
  part.replace_extension("part");
  PartWriter writer;
  TARN_TRY(writer.create(part));
  const uint64_t header_length = header_text.size();
  TARN_TRY(writer.write(&header_length, 8));
  TARN_TRY(writer.write(header_text.data(), header_text.size()));

  // Three stages overlap: a reader thread reads and checks tensor k+1 (and k+2...) while the workers
  // convert slices of any tensor already read and this thread writes the oldest converted one. A
  // bounded number of tensors and bytes is in flight; a tensor that fails is carried through the
  // queue in its place, so the first failure in tensor order ends the merge, as a serial merge would.
  const uint64_t threads = worker_count();
  const size_t tensor_count = file.tensors.size();
  std::deque<LoraUpdate> spent;  // only the reader touches `updates` and `spent` while it runs
  std::mutex mutex;
  std::condition_variable room_cv;  // the reader may take another tensor
  std::condition_variable work_cv;  // slices are waiting
  std::condition_variable done_cv;  // the oldest tensor may be ready to write
  std::deque<std::unique_ptr<Job>> jobs;
  uint64_t bytes_in_flight = 0;
  bool stop = false;
  // Buffers of written tensors, reused so their memory is touched once; no more bytes are kept
  // than may be in flight.
  std::vector<std::vector<char>> pool;
  uint64_t pool_bytes = 0;
  const auto take = [&](std::vector<char>& out, uint64_t size) {
    {
      std::lock_guard lock(mutex);
      auto best = pool.end();
      for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->capacity() >= size && (best == pool.end() || it->capacity() < best->capacity())) best = it;
      }
      if (best != pool.end()) {
        pool_bytes -= best->capacity();
        out = std::move(*best);
        pool.erase(best);
      }
    }
    if (out.capacity() < size) {
      out.reserve(static_cast<size_t>(size));
      prefer_huge_pages(out.data(), out.capacity());
    }
    out.resize(static_cast<size_t>(size));  // zeroes only what was never used
  };
  const auto give_back = [&](std::vector<char>&& buf) {
    if (buf.capacity() == 0) return;
    std::lock_guard lock(mutex);
    if (pool_bytes + buf.capacity() > kBytesInFlight) return;  // freed by the caller
    pool_bytes += buf.capacity();
    pool.push_back(std::move(buf));
  };

  const auto read_job = [&](size_t i, Job& job) {
    const auto& t = file.tensors[i];
    auto& raw = job.raw;
    for (size_t done = 0; done < job.raw_size;) {
      const ssize_t n = ::pread(in.fd, raw.data() + done, job.raw_size - done, static_cast<off_t>(t.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        job.error = could_not_read_tensor(Error::from_errno(errno), t.name);
        return;
      }
      if (n == 0) {
        job.error = could_not_read_tensor(Error("unexpected end of file"), t.name);
        return;
      }
      done += static_cast<size_t>(n);
    }
    if (auto node = updates.extract(t.name)) {
      const Pending& p = node.mapped();
      auto down = add_on_tensor(header, data, p.down);
      auto up = add_on_tensor(header, data, p.up);
      if (!down || !up) {
        job.error = down ? std::move(up).error() : std::move(down).error();
        return;
      }
      // Kept until the merge ends: the workers may still read them.
      spent.push_back(LoraUpdate{std::move(up->values), std::move(down->values), p.rank, p.scale});
      job.update = &spent.back();
      job.cols = t.dims.empty() ? 0 : t.dims[0];
      if (job.cols == 0 || job.count % job.cols != 0) {
        job.error = Error(t.name + " has no rows to add to");
        return;
      }
      const uint64_t rows = job.count / job.cols;
      const auto holds = [&](size_t size, uint64_t n) {
        uint64_t want = 0;
        return checked_mul(n, job.update->rank, want) && want == size;
      };
      if (!holds(job.update->up.size(), rows) || !holds(job.update->down.size(), job.cols)) {
        job.error = Error("The add-on's " + t.name + " does not fit the model's (" + std::to_string(rows) + " x " +
                          std::to_string(job.cols) + ")");
        return;
      }
    }
    if (job.type == kGgmlF32 && !job.update) return;  // written as read
    take(job.encoded, job.out_size);
    // Slices of whole rows when there is an update, so each row is updated by one worker.
    job.slice = job.update ? std::max<uint64_t>(1, kSliceValues / job.cols) * job.cols : kSliceValues;
    job.slices = (job.count + job.slice - 1) / job.slice;
  };

  const auto reader_loop = [&] {
    for (size_t i = 0; i < tensor_count; ++i) {
      const auto& t = file.tensors[i];
      auto job = std::make_unique<Job>();
      job->count = elements[i];
      job->type = t.ggml_type;
      const uint32_t type = job->type;
      const bool accepted = type == kGgmlF32 || type == kGgmlF16 || type == kGgmlBF16 ||
                            (type == kGgmlQ8_0 && job->count % kQ8Block == 0);
      if (!accepted) {
        job->error = could_not_read_tensor(Error(t.name + " is of ggml type " + std::to_string(type) +
                                                 ", which an add-on cannot be merged into"),
                                           t.name);
      } else {
        job->raw_size = type == kGgmlF32 ? job->count * 4
                        : type == kGgmlQ8_0 ? job->count / kQ8Block * kQ8BlockBytes
                                            : job->count * 2;
        job->out_size = job->count * (type == kGgmlF32 ? 4 : 2);
        // Checked before allocating: a hostile table may claim far more bytes than the file holds.
        if (t.offset > base_length || job->raw_size > base_length - t.offset) {
          job->error = could_not_read_tensor(Error("unexpected end of file"), t.name);
        }
      }
      const uint64_t need = job->raw_size + job->out_size;
      {
        std::unique_lock lock(mutex);
        room_cv.wait(lock, [&] {
          return stop || jobs.empty() || (jobs.size() < kJobsInFlight && bytes_in_flight + need <= kBytesInFlight);
        });
        if (stop) return;
        bytes_in_flight += need;
      }
      if (!job->error) {
        take(job->raw, job->raw_size);
        read_job(i, *job);
      }
      const bool failed = job->error.has_value();
      if (failed) job->slices = 0;
      const bool has_slices = job->slices > 0;
      {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
      }
      (has_slices ? work_cv : done_cv).notify_all();
      if (failed) return;
    }
  };

  const auto& table = half_table();
  const auto convert = [&table](Job& job, uint64_t k, std::vector<float>& scratch) {
    const uint64_t b = k * job.slice;
    const uint64_t e = std::min(job.count, b + job.slice);
    const size_t n = static_cast<size_t>(e - b);
    if (scratch.size() < n) scratch.resize(n);
    float* vals = scratch.data();
    const char* src = job.raw.data();
    switch (job.type) {
      case kGgmlF32:
        std::memcpy(vals, src + 4 * b, 4 * n);
        break;
      case kGgmlF16:
        decode_halves(src + 2 * b, vals, n);
        break;
      case kGgmlBF16:
        for (size_t q = 0; q < n; ++q) {
          uint16_t h;
          std::memcpy(&h, src + 2 * (b + q), 2);
          vals[q] = std::bit_cast<float>(uint32_t{h} << 16);
        }
        break;
      default:
        for (uint64_t v = b; v < e;) {
          const uint64_t block = v / kQ8Block;
          const char* p = src + block * kQ8BlockBytes;
          uint16_t dh;
          std::memcpy(&dh, p, 2);
          const float d = table[dh];
          const uint64_t block_end = std::min(e, (block + 1) * kQ8Block);
          for (; v < block_end; ++v) {
            vals[v - b] = static_cast<float>(static_cast<int8_t>(p[2 + v % kQ8Block])) * d;
          }
        }
        break;
    }
    if (job.update) update_rows(vals, job.cols, *job.update, b / job.cols, e / job.cols);
    if (job.type == kGgmlF32) {
      std::memcpy(job.encoded.data() + 4 * b, vals, 4 * n);
    } else {
      encode_halves(vals, job.encoded.data() + 2 * b, n);
    }
  };

  const auto worker_loop = [&] {
    std::vector<float> scratch;
    std::unique_lock lock(mutex);
    for (;;) {
      Job* job = nullptr;
      work_cv.wait(lock, [&] {
        if (stop) return true;
        for (const auto& j : jobs) {
          if (j->next < j->slices) {
            job = j.get();
            return true;
          }
        }
        return false;
      });
      if (stop) return;
      const uint64_t k = job->next++;
      lock.unlock();
      convert(*job, k, scratch);
      lock.lock();
      if (++job->done == job->slices) done_cv.notify_all();
    }
  };

  std::vector<std::jthread> crew;
  std::jthread reader;
  // Declared after the threads, so it stops them before they are joined, on every way out.
  struct Stopper {
    std::mutex& mutex;
    bool& stop;
    std::condition_variable* cvs[3];
    ~Stopper() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      for (auto* cv : cvs) cv->notify_all();
    }
  } stopper{mutex, stop, {&room_cv, &work_cv, &done_cv}};
  try {
    for (uint64_t w = 0; w < threads; ++w) crew.emplace_back(worker_loop);
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start a merge worker");
  }
  try {
    reader = std::jthread(reader_loop);
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start the merge's reader");
  }

  for (size_t i = 0; i < tensor_count; ++i) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex);
      done_cv.wait(lock, [&] { return !jobs.empty() && jobs.front()->done == jobs.front()->slices; });
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    if (job->error) return std::move(*job->error);
    const char* bytes = job->encoded.empty() ? job->raw.data() : job->encoded.data();
    Result<void> written = writer.write(bytes, static_cast<size_t>(job->out_size));
    {
      std::lock_guard lock(mutex);
      bytes_in_flight -= job->raw_size + job->out_size;
    }
    give_back(std::move(job->raw));
    give_back(std::move(job->encoded));
    room_cv.notify_all();
    job.reset();
    TARN_TRY(std::move(written));
  }
  reader.join();

  if (!updates.empty()) {
    return Error("The add-on changes " + updates.begin()->first + ", which " + display_path(base) +
                 " has not got");
  }
  TARN_TRY(writer.flush());
  TARN_TRY(writer.close());
  if (::rename(part.c_str(), out.c_str()) != 0) {
    return errors::could_not_move_into_place(Error::from_errno(errno), out);
  }
  return ok();
}

}  // namespace tarn_core::runtime::add_on
