// The merge of an add-on into a model's GGUF base weights: the low-rank update spread over the
// processors, and the merge in its phases: the updates planned from the add-on's header, the merged
// copy's header laid out, then the pipeline that reads, converts and writes the copy (its writer is
// add_on_merge_writer.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/paths.h"
#include "tarn_core/processors.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/add_on_internal.h"
#include "tarn_core/runtime/add_on_merge_writer.h"
#include "tarn_core/runtime/gguf.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime::add_on {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using fsutil::Fd;

namespace {

constexpr std::string_view kDownSuffix = ".lora_down.weight";
constexpr std::string_view kUpSuffix = ".lora_up.weight";
constexpr std::string_view kAlphaSuffix = ".alpha";
constexpr std::string_view kLoraPrefix = "lora_unet_blocks_";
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

}  // namespace

unsigned worker_count() {
  // When the process's own set cannot be read: the machine's count, else 4.
  const unsigned hw = std::thread::hardware_concurrency();
  return processors::available(hw > 0 ? hw : 4);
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
      workers.emplace_back(update_rows, w + first * cols, cols, std::cref(update), first, std::min(rows, first + per));
    }
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start a merge worker");
  }
  return ok();
}

namespace {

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
  if (!text::parse_decimal<uint32_t>(block, text::Plus::Allowed)) return std::nullopt;
  const std::string_view after = rest.substr(us + 1);
  for (std::string_view module : {"self_attn", "cross_attn", "ffn"}) {
    if (after.size() > module.size() && after.starts_with(module) && after[module.size()] == '_') {
      const std::string_view tail = after.substr(module.size() + 1);
      return "blocks." + std::string(block) + "." + std::string(module) + "." + std::string(tail) + ".weight";
    }
  }
  return std::nullopt;
}

// What one add-on weight adds to its base tensor, checked but not yet decoded.
struct Pending {
  std::string down;
  std::string up;
  uint64_t rank = 0;
  float scale = 0.0f;
};
// By the name of the base tensor each update lands on.
using Plan = std::map<std::string, Pending>;

// Every factor is checked here, before the base is opened; its values are decoded only when the
// reader reaches its tensor, so that work overlaps the rest of the merge.
Result<Plan> plan_updates(const AddOn& add_on, double strength, const fs::path& add_on_path) {
  const float strength_f = static_cast<float>(strength);
  const json& header = add_on.header();
  const std::string_view data = add_on.data();
  Plan updates;
  for (const auto& [key, entry] : header.items()) {
    if (!key.ends_with(kDownSuffix)) continue;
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
  return updates;
}

Error could_not_read_tensor(Error cause, const std::string& name, const fs::path& base) {
  return std::move(cause).context("Could not read " + name + " of " + display_path(base));
}

// The merged copy's header and each base tensor's element count, in the base's order: a 32-bit
// tensor stays 32-bit, every other becomes 16-bit.
struct Layout {
  std::vector<uint64_t> elements;
  std::string header_text;  // padded with blanks to a multiple of 8 bytes
};

Result<Layout> lay_out(const gguf::GgufFile& file, const fs::path& base) {
  Layout layout;
  layout.elements.resize(file.tensors.size());
  json out_header = json::object();
  uint64_t offset = 0;
  for (size_t i = 0; i < file.tensors.size(); ++i) {
    const auto& t = file.tensors[i];
    uint64_t count = 1;
    for (uint64_t d : t.dims) {
      if (!checked_mul(count, d, count)) {
        return could_not_read_tensor(Error(t.name + " has more values than a file can hold"), t.name, base);
      }
    }
    layout.elements[i] = count;
    const bool f32 = t.ggml_type == kGgmlF32;
    uint64_t size = 0;
    if (!checked_mul(count, f32 ? 4 : 2, size) || size > std::numeric_limits<uint64_t>::max() - offset) {
      return could_not_read_tensor(Error(t.name + " has more values than a file can hold"), t.name, base);
    }
    json shape = json::array();
    for (auto d = t.dims.rbegin(); d != t.dims.rend(); ++d) shape.push_back(*d);
    out_header[t.name] = json{{"dtype", f32 ? "F32" : "F16"},
                              {"shape", std::move(shape)},
                              {"data_offsets", json::array({offset, offset + size})}};
    offset += size;
  }
  layout.header_text = out_header.dump(-1, ' ', false, json::error_handler_t::replace);
  layout.header_text.append((8 - layout.header_text.size() % 8) % 8, ' ');
  return layout;
}

// Three stages overlap: a reader thread reads and checks tensor k+1 (and k+2...) while the workers
// convert slices of any tensor already read and the merging thread writes the oldest converted one.
// A bounded number of tensors and bytes is in flight; a tensor that fails is carried through the
// queue in its place, so the first failure in tensor order ends the merge, as a serial merge would.
class Pipeline {
 public:
  // `in` is the open base of `base_length` bytes. Takes each planned update out of `updates` as
  // its tensor is read: what is left at the end names tensors the base has not got.
  Pipeline(const gguf::GgufFile& file, const Layout& layout, const AddOn& add_on, Plan& updates,
           const fs::path& base, int in, uint64_t base_length)
      : file_(file),
        elements_(layout.elements),
        header_(add_on.header()),
        data_(add_on.data()),
        updates_(updates),
        base_(base),
        in_(in),
        base_length_(base_length) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Every tensor of the base, in its order, into `writer`; returns once all are handed to it.
  Result<void> run(PartWriter& writer);

 private:
  // The reader: each tensor read, checked and given its update, then queued.
  void read_tensors();
  void read_job(size_t i, Job& job);
  // The converter: the workers take slices of any tensor read.
  void convert_slices();
  void convert(Job& job, uint64_t k, std::vector<float>& scratch) const;
  // The writer: the oldest tensor once all its slices are done.
  Result<void> write_tensors(PartWriter& writer);

  // Buffers of written tensors, reused so their memory is touched once; no more bytes are kept
  // than may be in flight.
  void take(std::vector<char>& out, uint64_t size);
  void give_back(std::vector<char>&& buf);
  // Wakes every stage to see the merge end.
  void stop_all();

  const gguf::GgufFile& file_;
  const std::vector<uint64_t>& elements_;
  const json& header_;
  const std::string_view data_;
  Plan& updates_;  // only the reader touches `updates_` and `spent_` while it runs
  const fs::path& base_;
  const int in_;
  const uint64_t base_length_;
  const std::array<float, 65536>& table_ = half_table();
  std::deque<LoraUpdate> spent_;

  std::mutex mutex_;
  std::condition_variable room_cv_;  // the reader may take another tensor
  std::condition_variable work_cv_;  // slices are waiting
  std::condition_variable done_cv_;  // the oldest tensor may be ready to write
  std::deque<std::unique_ptr<Job>> jobs_;
  uint64_t bytes_in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::vector<char>> pool_;
  uint64_t pool_bytes_ = 0;
};

Result<void> Pipeline::run(PartWriter& writer) {
  const uint64_t threads = worker_count();
  std::vector<std::jthread> crew;
  std::jthread reader;
  // Declared after the threads, so it stops them before they are joined, on every way out.
  struct Stopper {
    Pipeline& pipeline;
    ~Stopper() { pipeline.stop_all(); }
  } stopper{*this};
  try {
    for (uint64_t w = 0; w < threads; ++w) crew.emplace_back([this] { convert_slices(); });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start a merge worker");
  }
  try {
    reader = std::jthread([this] { read_tensors(); });
  } catch (const std::system_error& e) {
    return Error::from_error_code(e.code()).context("Could not start the merge's reader");
  }
  TARN_TRY(write_tensors(writer));
  reader.join();
  return ok();
}

void Pipeline::stop_all() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  for (auto* cv : {&room_cv_, &work_cv_, &done_cv_}) cv->notify_all();
}

void Pipeline::take(std::vector<char>& out, uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    auto best = pool_.end();
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
      if (it->capacity() >= size && (best == pool_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != pool_.end()) {
      pool_bytes_ -= best->capacity();
      out = std::move(*best);
      pool_.erase(best);
    }
  }
  if (out.capacity() < size) {
    out.reserve(static_cast<size_t>(size));
    fsutil::prefer_huge_pages(out.data(), out.capacity());
  }
  out.resize(static_cast<size_t>(size));  // zeroes only what was never used
}

void Pipeline::give_back(std::vector<char>&& buf) {
  if (buf.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  if (pool_bytes_ + buf.capacity() > kBytesInFlight) return;  // freed by the caller
  pool_bytes_ += buf.capacity();
  pool_.push_back(std::move(buf));
}

void Pipeline::read_tensors() {
  const size_t tensor_count = file_.tensors.size();
  for (size_t i = 0; i < tensor_count; ++i) {
    const auto& t = file_.tensors[i];
    auto job = std::make_unique<Job>();
    job->count = elements_[i];
    job->type = t.ggml_type;
    const uint32_t type = job->type;
    const bool accepted = type == kGgmlF32 || type == kGgmlF16 || type == kGgmlBF16 ||
                          (type == kGgmlQ8_0 && job->count % kQ8Block == 0);
    if (!accepted) {
      job->error = could_not_read_tensor(Error(t.name + " is of ggml type " + std::to_string(type) +
                                               ", which an add-on cannot be merged into"),
                                         t.name, base_);
    } else {
      job->raw_size = type == kGgmlF32 ? job->count * 4
                      : type == kGgmlQ8_0 ? job->count / kQ8Block * kQ8BlockBytes
                                          : job->count * 2;
      job->out_size = job->count * (type == kGgmlF32 ? 4 : 2);
      // Checked before allocating: a hostile table may claim far more bytes than the file holds.
      if (t.offset > base_length_ || job->raw_size > base_length_ - t.offset) {
        job->error = could_not_read_tensor(Error("unexpected end of file"), t.name, base_);
      }
    }
    const uint64_t need = job->raw_size + job->out_size;
    {
      std::unique_lock lock(mutex_);
      room_cv_.wait(lock, [&] {
        return stop_ || jobs_.empty() || (jobs_.size() < kJobsInFlight && bytes_in_flight_ + need <= kBytesInFlight);
      });
      if (stop_) return;
      bytes_in_flight_ += need;
    }
    if (!job->error) {
      take(job->raw, job->raw_size);
      read_job(i, *job);
    }
    const bool failed = job->error.has_value();
    if (failed) job->slices = 0;
    const bool has_slices = job->slices > 0;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    (has_slices ? work_cv_ : done_cv_).notify_all();
    if (failed) return;
  }
}

void Pipeline::read_job(size_t i, Job& job) {
  const auto& t = file_.tensors[i];
  auto& raw = job.raw;
  for (size_t done = 0; done < job.raw_size;) {
    const ssize_t n = ::pread(in_, raw.data() + done, job.raw_size - done, static_cast<off_t>(t.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      job.error = could_not_read_tensor(Error::from_errno(errno), t.name, base_);
      return;
    }
    if (n == 0) {
      job.error = could_not_read_tensor(Error("unexpected end of file"), t.name, base_);
      return;
    }
    done += static_cast<size_t>(n);
  }
  if (auto node = updates_.extract(t.name)) {
    const Pending& p = node.mapped();
    auto down = add_on_tensor(header_, data_, p.down);
    auto up = add_on_tensor(header_, data_, p.up);
    if (!down || !up) {
      job.error = down ? std::move(up).error() : std::move(down).error();
      return;
    }
    // Kept until the merge ends: the workers may still read them.
    spent_.push_back(LoraUpdate{std::move(up->values), std::move(down->values), p.rank, p.scale});
    job.update = &spent_.back();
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
}

void Pipeline::convert_slices() {
  std::vector<float> scratch;
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    work_cv_.wait(lock, [&] {
      if (stop_) return true;
      for (const auto& j : jobs_) {
        if (j->next < j->slices) {
          job = j.get();
          return true;
        }
      }
      return false;
    });
    if (stop_) return;
    const uint64_t k = job->next++;
    lock.unlock();
    convert(*job, k, scratch);
    lock.lock();
    if (++job->done == job->slices) done_cv_.notify_all();
  }
}

void Pipeline::convert(Job& job, uint64_t k, std::vector<float>& scratch) const {
  const auto& table = table_;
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
}

Result<void> Pipeline::write_tensors(PartWriter& writer) {
  for (size_t i = 0; i < file_.tensors.size(); ++i) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [&] { return !jobs_.empty() && jobs_.front()->done == jobs_.front()->slices; });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job->error) return std::move(*job->error);
    const char* bytes = job->encoded.empty() ? job->raw.data() : job->encoded.data();
    Result<void> written = writer.write(bytes, static_cast<size_t>(job->out_size));
    {
      std::lock_guard lock(mutex_);
      bytes_in_flight_ -= job->raw_size + job->out_size;
    }
    give_back(std::move(job->raw));
    give_back(std::move(job->encoded));
    room_cv_.notify_all();
    job.reset();
    TARN_TRY(std::move(written));
  }
  return ok();
}

}  // namespace

Result<void> merge(const fs::path& base, const fs::path& add_on_path, double strength, const fs::path& out) {
  const AddOn add_on = TARN_TRY(read_add_on(add_on_path));
  Plan updates = TARN_TRY(plan_updates(add_on, strength, add_on_path));
  const gguf::GgufFile file = TARN_TRY(gguf::GgufFile::read(base));
  const Layout layout = TARN_TRY(lay_out(file, base));

  Fd in{::open(base.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errors::could_not_read(Error::from_errno(errno), base);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return errors::could_not_read(Error::from_errno(errno), base);
  const uint64_t base_length = static_cast<uint64_t>(st.st_size);

  fs::path part = out;
  part.replace_extension("part");
  PartWriter writer;
  TARN_TRY(writer.create(part));
  const uint64_t header_length = layout.header_text.size();
  TARN_TRY(writer.write(&header_length, 8));
  TARN_TRY(writer.write(layout.header_text.data(), layout.header_text.size()));

  Pipeline pipeline(file, layout, add_on, updates, base, in.fd, base_length);
  TARN_TRY(pipeline.run(writer));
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
