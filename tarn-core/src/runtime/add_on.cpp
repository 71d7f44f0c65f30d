#include "runtime/add_on.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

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
constexpr size_t kWriteBufferBytes = 1 << 20;
constexpr size_t kMergedCopiesKept = 2;
// Below this many values a tensor is converted on the calling thread; starting workers costs more.
constexpr size_t kParallelMinValues = 1 << 16;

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

// The file's whole contents; errno on failure.
Result<std::string> slurp(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Error::from_errno(EISDIR);
  }
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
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

AddOn::AddOn() : header_(std::make_unique<json>(json::object())) {}
AddOn::~AddOn() = default;
AddOn::AddOn(AddOn&&) noexcept = default;
AddOn& AddOn::operator=(AddOn&&) noexcept = default;

Result<AddOn> read_add_on(const fs::path& path) {
  AddOn add_on;
  add_on.bytes_ = TARN_TRY(errors::could_not_read(slurp(path), path));
  const std::string& bytes = add_on.bytes_;
  const Error not_safetensors(display_path(path) + " is not a safetensors file");
  if (bytes.size() < 8) return not_safetensors;
  uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  if (n > bytes.size() - 8) return not_safetensors;
  const char* begin = bytes.data() + 8;
  try {
    *add_on.header_ = json::parse(begin, begin + n);
  } catch (const json::exception& e) {
    return errors::unreadable_header(Error(e.what()), path);
  }
  if (!add_on.header_->is_object()) {
    return errors::unreadable_header(Error("the header is not a JSON object"), path);
  }
  add_on.data_start_ = static_cast<size_t>(8 + n);
  return add_on;
}

Result<SafetensorsTensor> read_tensor(const json& entry, std::string_view data) {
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
  if (dtype == "F32") {
    t.values.resize(static_cast<size_t>(len / 4));
    std::memcpy(t.values.data(), src, t.values.size() * 4);
  } else if (dtype == "F16" || dtype == "BF16") {
    const bool bf16 = dtype == "BF16";
    t.values.resize(static_cast<size_t>(len / 2));
    const auto& table = half_table();
    for (size_t i = 0; i < t.values.size(); ++i) {
      uint16_t h;
      std::memcpy(&h, src + 2 * i, 2);
      t.values[i] = bf16 ? std::bit_cast<float>(uint32_t{h} << 16) : table[h];
    }
  } else {
    return Error("dtype " + dtype);
  }
  return t;
}

Result<SafetensorsTensor> add_on_tensor(const json& header, std::string_view data, std::string_view key) {
  const std::string k(key);
  auto it = header.find(k);
  if (it == header.end()) return Error("The add-on has no " + k);
  return errors::context_text(read_tensor(*it, data), "Could not read the add-on's " + k);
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

// Rows [first, last) of w gain scale x (B A). Product and sum are rounded apart: this file is built
// without contraction into fused multiply-adds, and the wider clone uses separate multiplies and adds.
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
    float* __restrict row = w + r * cols;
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

__attribute__((target_clones("avx2", "default"))) void encode_halves(const float* values, char* out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const uint16_t h = float_to_half(values[k]);
    std::memcpy(out + 2 * k, &h, 2);
  }
}

uint64_t rows_per_chunk(uint64_t rows, uint64_t threads) {
  return std::max<uint64_t>(1, (rows + threads - 1) / threads);
}

}  // namespace

Result<void> add_update(std::vector<float>& values, uint64_t cols, const LoraUpdate& update,
                        unsigned threads) {
  if (cols == 0) return ok();
  const uint64_t rows = values.size() / cols;
  const uint64_t per = rows_per_chunk(rows, threads > 0 ? threads : worker_count());
  float* w = values.data();
  std::vector<std::jthread> workers;
  try {
    for (uint64_t first = 0; first < rows; first += per) {
      workers.emplace_back(update_rows, w, cols, std::cref(update), first, std::min(rows, first + per));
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
class PartWriter {
 public:
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> create(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return errors::could_not_write(Error::from_errno(errno), path);
    buffer_.reserve(kWriteBufferBytes);
    return ok();
  }
  Result<void> write(const void* data, size_t n) {
    if (buffer_.size() + n > kWriteBufferBytes) TARN_TRY(flush());
    if (n >= kWriteBufferBytes) return write_all(static_cast<const char*>(data), n);
    buffer_.append(static_cast<const char*>(data), n);
    return ok();
  }
  Result<void> flush() {
    TARN_TRY(write_all(buffer_.data(), buffer_.size()));
    buffer_.clear();
    return ok();
  }
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Error::from_errno(errno);
    return ok();
  }

 private:
  Result<void> write_all(const char* p, size_t n) {
    const uint64_t start = written_;
    written_ += n;
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    // Starts the disk on these bytes now instead of leaving a gigabyte dirty for the end; it does
    // not wait, and a failure only means the kernel writes them back later.
    ::sync_file_range(fd_, static_cast<off_t>(start), static_cast<off_t>(written_ - start), SYNC_FILE_RANGE_WRITE);
    return ok();
  }
  int fd_ = -1;
  uint64_t written_ = 0;
  std::string buffer_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The merge's worker threads, started once per merge rather than once per tensor: each tensor's
// slices are handed out to them and to the calling thread, which returns when every slice is done.
// The lock only guards the slice counters; no slice runs under it.
class Crew {
 public:
  ~Crew() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_cv_.notify_all();
  }
  Result<void> start(uint64_t helpers) {
    try {
      for (uint64_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error& e) {
      return Error::from_error_code(e.code()).context("Could not start a merge worker");
    }
    return ok();
  }
  void run(uint64_t slices, const std::function<void(uint64_t)>& fn) {
    {
      std::lock_guard lock(mutex_);
      job_ = &fn;
      slices_ = slices;
      next_ = 0;
      done_ = 0;
    }
    work_cv_.notify_all();
    std::unique_lock lock(mutex_);
    while (next_ < slices_) {
      const uint64_t k = next_++;
      lock.unlock();
      fn(k);
      lock.lock();
      ++done_;
    }
    done_cv_.wait(lock, [&] { return done_ == slices_; });
    job_ = nullptr;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || (job_ && next_ < slices_); });
      if (stop_) return;
      const uint64_t k = next_++;
      const auto* fn = job_;
      lock.unlock();
      (*fn)(k);
      lock.lock();
      if (++done_ == slices_) done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  const std::function<void(uint64_t)>* job_ = nullptr;
  uint64_t slices_ = 0;
  uint64_t next_ = 0;
  uint64_t done_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the members they use go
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

  std::map<std::string, LoraUpdate> updates;
  for (const auto& [key, entry] : header.items()) {
    if (!ends_with(key, kDownSuffix)) continue;
    const std::string stem = key.substr(0, key.size() - kDownSuffix.size());
    auto target = wan_target(stem);
    if (!target) return Error("The add-on's " + stem + " is not a Wan weight Tarn knows");
    SafetensorsTensor down = TARN_TRY(add_on_tensor(header, data, key));
    SafetensorsTensor up = TARN_TRY(add_on_tensor(header, data, stem + std::string(kUpSuffix)));
    const uint64_t rank = down.shape.empty() ? 0 : down.shape[0];
    if (rank == 0) return Error("The add-on's " + stem + " has rank 0");
    const float rank_f = static_cast<float>(rank);
    float alpha = rank_f;
    if (auto a = header.find(stem + std::string(kAlphaSuffix)); a != header.end()) {
      const SafetensorsTensor alpha_t = TARN_TRY(read_tensor(*a, data));
      if (!alpha_t.values.empty()) alpha = alpha_t.values[0];
    }
    const float ratio = alpha / rank_f;
    LoraUpdate update{std::move(up.values), std::move(down.values), rank, ratio * strength_f};
    updates.insert_or_assign(std::move(*target), std::move(update));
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

  const uint64_t threads = worker_count();
  Crew crew;
  TARN_TRY(crew.start(threads - 1));
  std::deque<LoraUpdate> spent;
  const auto& table = half_table();
  std::string raw;
  std::vector<float> values;
  // Two output buffers: one tensor is written by `writer_thread` while the next is converted.
  std::string encoded[2];
  Result<void> written;  // declared before the thread that sets it, so it outlives the thread
  std::jthread writer_thread;
  const auto finish_write = [&]() -> Result<void> {
    if (writer_thread.joinable()) writer_thread.join();
    return std::exchange(written, ok());
  };

  for (size_t i = 0; i < file.tensors.size(); ++i) {
    const auto& t = file.tensors[i];
    const uint64_t count = elements[i];
    const uint32_t type = t.ggml_type;
    const bool accepted = type == kGgmlF32 || type == kGgmlF16 || type == kGgmlBF16 ||
                          (type == kGgmlQ8_0 && count % kQ8Block == 0);
    if (!accepted) {
      return could_not_read_tensor(Error(t.name + " is of ggml type " + std::to_string(type) +
                                         ", which an add-on cannot be merged into"),
                                   t.name);
    }
    const uint64_t raw_size = type == kGgmlF32 ? count * 4
                              : type == kGgmlQ8_0 ? count / kQ8Block * kQ8BlockBytes
                                                  : count * 2;
    // Checked before allocating: a hostile table may claim far more bytes than the file holds.
    if (t.offset > base_length || raw_size > base_length - t.offset) {
      return could_not_read_tensor(Error("unexpected end of file"), t.name);
    }
    raw.resize(static_cast<size_t>(raw_size));
    for (size_t done = 0; done < raw.size();) {
      const ssize_t n = ::pread(in.fd, raw.data() + done, raw.size() - done, static_cast<off_t>(t.offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return could_not_read_tensor(Error::from_errno(errno), t.name);
      if (n == 0) return could_not_read_tensor(Error("unexpected end of file"), t.name);
      done += static_cast<size_t>(n);
    }

    const LoraUpdate* update = nullptr;
    uint64_t cols = 0;
    if (auto node = updates.extract(t.name)) {
      // Kept until the merge ends: freeing factors mid-merge unmaps memory under the running workers.
      spent.push_back(std::move(node.mapped()));
      update = &spent.back();
      cols = t.dims.empty() ? 0 : t.dims[0];
      if (cols == 0 || count % cols != 0) return Error(t.name + " has no rows to add to");
      const uint64_t rows = count / cols;
      const auto holds = [&](size_t size, uint64_t n) {
        uint64_t want = 0;
        return checked_mul(n, update->rank, want) && want == size;
      };
      if (!holds(update->up.size(), rows) || !holds(update->down.size(), cols)) {
        return Error("The add-on's " + t.name + " does not fit the model's (" + std::to_string(rows) + " x " +
                     std::to_string(cols) + ")");
      }
    }

    const bool f32 = type == kGgmlF32;
    values.resize(static_cast<size_t>(count));
    std::string& buf = encoded[i % 2];
    buf.resize(static_cast<size_t>(count * (f32 ? 4 : 2)));
    const char* src = raw.data();
    float* vals = values.data();
    char* enc = buf.data();

    // Values [b, e): b is a multiple of 32 for Q8_0.
    const auto decode = [=, &table](size_t b, size_t e) {
      switch (type) {
        case kGgmlF32:
          std::memcpy(vals + b, src + 4 * b, 4 * (e - b));
          break;
        case kGgmlF16:
          for (size_t k = b; k < e; ++k) {
            uint16_t h;
            std::memcpy(&h, src + 2 * k, 2);
            vals[k] = table[h];
          }
          break;
        case kGgmlBF16:
          for (size_t k = b; k < e; ++k) {
            uint16_t h;
            std::memcpy(&h, src + 2 * k, 2);
            vals[k] = std::bit_cast<float>(uint32_t{h} << 16);
          }
          break;
        default:
          for (size_t k = b; k < e; k += kQ8Block) {
            const char* p = src + k / kQ8Block * kQ8BlockBytes;
            uint16_t dh;
            std::memcpy(&dh, p, 2);
            const float d = table[dh];
            for (size_t q = 0; q < kQ8Block; ++q) vals[k + q] = static_cast<float>(static_cast<int8_t>(p[2 + q])) * d;
          }
          break;
      }
    };
    const auto encode = [=](size_t b, size_t e) {
      if (f32) {
        std::memcpy(enc + 4 * b, vals + b, 4 * (e - b));
        return;
      }
      encode_halves(vals + b, enc + 2 * b, e - b);
    };

    // One pass per worker over its own slice: decode, add the update to its rows, encode. With an
    // update the slices are the rows the update is spread by; a Q8_0 row that does not hold whole
    // blocks is decoded on this thread first.
    const LoraUpdate* u = update;
    const bool decode_first = u && type == kGgmlQ8_0 && cols % kQ8Block != 0;
    uint64_t slice = 0;
    if (u) {
      slice = rows_per_chunk(count / cols, threads) * cols;
    } else {
      const uint64_t unit = type == kGgmlQ8_0 ? kQ8Block : 1;
      const uint64_t units = (count + unit - 1) / unit;
      slice = count < kParallelMinValues ? std::max<uint64_t>(count, 1) : (units + threads - 1) / threads * unit;
    }
    if (decode_first) decode(0, count);
    const auto work = [=](uint64_t b, uint64_t e) {
      if (!decode_first) decode(b, e);
      if (u) update_rows(vals, cols, *u, b / cols, e / cols);
      encode(b, e);
    };
    crew.run((count + slice - 1) / slice, [&](uint64_t k) { work(k * slice, std::min(count, (k + 1) * slice)); });
    TARN_TRY(finish_write());
    try {
      writer_thread = std::jthread([&writer, &written, &buf] { written = writer.write(buf.data(), buf.size()); });
    } catch (const std::system_error& e) {
      return Error::from_error_code(e.code()).context("Could not start the merge's writer");
    }
  }
  TARN_TRY(finish_write());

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
