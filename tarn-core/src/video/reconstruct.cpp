#include "video/reconstruct.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "video/avi.h"

namespace tarn_core::video::reconstruct {
namespace {

namespace fs = std::filesystem;
using runtime::Stage;
using runtime::stopped;

constexpr size_t kMaxThreads = 8;
constexpr uint64_t kMaxDecodeBytes = 134'217'728;
constexpr int kJpegQuality = 95;

size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

Error worker_stopped() { return Error("Video reconstruction worker stopped"); }

// TurboJPEG reports failures through longjmp inside the library, never by ending the process.
struct TjHandle {
  tjhandle h = nullptr;
  explicit TjHandle(tjhandle handle) : h(handle) {}
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
};

// Big per-frame buffers handed from one frame to the next: fresh 25 MB allocations would cost a
// page fault per 4 KiB on every frame.
template <class T>
class Recycler {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(Recycler* owner, std::unique_ptr<T[]> p, size_t n) : owner_(owner), p_(std::move(p)), n_(n) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& o) noexcept {
      release();
      owner_ = o.owner_;
      p_ = std::move(o.p_);
      n_ = o.n_;
      return *this;
    }
    ~Lease() { release(); }
    T* get() const { return p_.get(); }
    T* data() const { return p_.get(); }
    void release() {
      if (owner_ && p_) owner_->put(std::move(p_), n_);
      p_.reset();
    }

   private:
    Recycler* owner_ = nullptr;
    std::unique_ptr<T[]> p_;
    size_t n_ = 0;
  };

  Lease get(size_t n) {
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < free_.size(); ++i) {
        if (free_[i].second == n) {
          auto p = std::move(free_[i].first);
          free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
          return Lease(this, std::move(p), n);
        }
      }
    }
    return Lease(this, std::unique_ptr<T[]>(new T[n]), n);
  }

 private:
  void put(std::unique_ptr<T[]> p, size_t n) {
    std::lock_guard lk(mu_);
    free_.emplace_back(std::move(p), n);
  }
  std::mutex mu_;
  std::vector<std::pair<std::unique_ptr<T[]>, size_t>> free_;
};

struct Buffers {
  Recycler<float> floats;
  Recycler<uint8_t> bytes;
};

// One encoded frame: in a recycled buffer when we encoded it, as read when it passes through.
struct Jpeg {
  Recycler<uint8_t>::Lease buf;
  size_t size = 0;
  std::string passed;
  std::string_view bytes() const {
    return buf.get() ? std::string_view(reinterpret_cast<const char*>(buf.get()), size)
                     : std::string_view(passed);
  }
};

Result<Jpeg> encode(Buffers& buffers, const uint8_t* rgb, uint32_t w, uint32_t h) {
  thread_local TjHandle enc(tjInitCompress());
  if (!enc.h) return Error("the JPEG encoder could not start");
  const unsigned long cap = tjBufSize(int(w), int(h), TJSAMP_444);
  if (cap == static_cast<unsigned long>(-1)) return Error(tjGetErrorStr2(enc.h));
  // A recycled worst-case buffer: fresh memory would fault in new pages on every frame.
  Jpeg j;
  j.buf = buffers.bytes.get(cap);
  unsigned char* out = j.buf.get();
  unsigned long size = cap;
  if (tjCompress2(enc.h, rgb, int(w), 0, int(h), TJPF_RGB, &out, &size, TJSAMP_444, kJpegQuality,
                  TJFLAG_NOREALLOC) != 0) {
    return Error(tjGetErrorStr2(enc.h));
  }
  j.size = size;
  return j;
}

struct Picture {
  uint32_t w = 0, h = 0;
  Recycler<uint8_t>::Lease rgb;
};

struct StrengthMap {
  Recycler<float>::Lease values;
  const float* data() const { return values.get(); }
};

Result<Picture> decode(TjHandle& dec, Buffers& buffers, const std::string& jpeg, uint32_t max_w,
                       uint32_t max_h) {
  const auto fail = [](std::string cause) {
    return Error(std::move(cause)).context("Could not decode the generated video frame");
  };
  if (!dec.h) return fail("the JPEG decoder could not start");
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(dec.h, data, jpeg.size(), &w, &h, &subsamp, &colorspace) != 0) {
    return fail(tjGetErrorStr2(dec.h));
  }
  if (w <= 0 || h <= 0) return Picture{};
  if (uint32_t(w) > max_w || uint32_t(h) > max_h) {
    return fail("picture of " + std::to_string(w) + "x" + std::to_string(h) +
                " is larger than the limit of " + std::to_string(max_w) + "x" +
                std::to_string(max_h));
  }
  const uint64_t bytes = uint64_t(w) * uint64_t(h) * 3;
  if (bytes > kMaxDecodeBytes) return fail("picture needs more memory than the decoding limit");
  Picture p;
  p.w = static_cast<uint32_t>(w);
  p.h = static_cast<uint32_t>(h);
  p.rgb = buffers.bytes.get(bytes);
  // Warnings (recoverable damage) still give a whole picture; only fatal errors fail.
  if (tjDecompress2(dec.h, data, jpeg.size(), p.rgb.data(), w, 0, h, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(dec.h) == TJERR_FATAL) {
    return fail(tjGetErrorStr2(dec.h));
  }
  return p;
}


struct PreviousFrame {
  std::shared_ptr<const StrengthMap> strength;
  std::shared_ptr<const Picture> picture;
};

Result<std::shared_ptr<StrengthMap>> strength_map(Buffers& buffers, const Picture& s,
                                                  const PreviousFrame& prev,
                                                  const rt::CancellationToken& token) {
  const uint32_t w = s.w, h = s.h;
  auto map = std::make_shared<StrengthMap>();
  map->values = buffers.floats.get(size_t(w) * h);
  float* out = map->values.get();
  const bool motion_term = prev.picture && prev.picture->w == w && prev.picture->h == h;
  const uint8_t* S = s.rgb.data();
  const uint8_t* P = motion_term ? prev.picture->rgb.data() : nullptr;
  const float* PS = motion_term ? prev.strength->data() : nullptr;
  // Row by row: first the channel sums of every side and diagonal of the cells as integers, then
  // the float formula over the row. diff() is float(sum) / 3, which keeps the order of sums, so
  // taking maxima and comparisons on the sums gives the same values.
  std::vector<int> sab(w), scd(w), sac(w), sad(w), sbc(w), mot(w);
  std::vector<int> still_top(w), still_bottom(w);
  const auto absdiff3 = [](const uint8_t* p, const uint8_t* q) {
    return std::abs(int(p[0]) - int(q[0])) + std::abs(int(p[1]) - int(q[1])) +
           std::abs(int(p[2]) - int(q[2]));
  };
  const auto maxdiff3 = [](const uint8_t* p, const uint8_t* q) {
    return std::max({std::abs(int(p[0]) - int(q[0])), std::abs(int(p[1]) - int(q[1])),
                     std::abs(int(p[2]) - int(q[2]))});
  };
  for (uint32_t y = 0; y < h; ++y) {
    if (token.is_cancelled()) return stopped();
    const uint32_t y1 = std::min(y + 1, h - 1);
    const uint8_t* top = S + size_t(y) * w * 3;
    const uint8_t* bottom = S + size_t(y1) * w * 3;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x1 = x + 1 < w ? x + 1 : x;
      const uint8_t *a = top + size_t(x) * 3, *b = top + size_t(x1) * 3,
                    *c = bottom + size_t(x) * 3, *d = bottom + size_t(x1) * 3;
      sab[x] = absdiff3(a, b);
      scd[x] = absdiff3(d, c);
      sac[x] = absdiff3(a, c);
      sad[x] = absdiff3(a, d);
      sbc[x] = absdiff3(b, c);
    }
    if (motion_term) {
      const uint8_t* ptop = P + size_t(y) * w * 3;
      const uint8_t* pbottom = P + size_t(y1) * w * 3;
      for (uint32_t x = 0; x < w; ++x) {
        still_top[x] = maxdiff3(top + size_t(x) * 3, ptop + size_t(x) * 3);
        still_bottom[x] = maxdiff3(bottom + size_t(x) * 3, pbottom + size_t(x) * 3);
      }
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t x1 = x + 1 < w ? x + 1 : x;
        mot[x] = std::max(std::max(still_top[x], still_top[x1]),
                          std::max(still_bottom[x], still_bottom[x1]));
      }
    }
    float* row_out = out + size_t(y) * w;
    const float* row_prev = motion_term ? PS + size_t(y) * w : nullptr;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t x1 = x + 1 < w ? x + 1 : x;
      const int side = std::max(std::max(sab[x], sac[x]), std::max(sac[x1], scd[x]));
      const float m = float(side) / 3.0f;
      const float edge = std::clamp((m - 12.0f) / 36.0f, 0.0f, 1.0f);
      const float d1 = float(sad[x]) / 3.0f, d2 = float(sbc[x]) / 3.0f;
      const float r = std::fabs(d1 - d2) / (d1 + d2 + 1.0f);
      float st = edge * (r * r);
      if (sad[x] > sbc[x]) st = -st;
      else if (sad[x] == sbc[x]) st = 0.0f;
      if (motion_term) {
        const float k = std::clamp(1.0f - float(mot[x]) / 12.0f, 0.0f, 1.0f) * 0.35f;
        st = k * row_prev[x] + (1.0f - k) * st;
      }
      row_out[x] = st;
    }
  }
  return map;
}

// Per source-row pair, the cell corners and strengths every output sample of that pair reads,
// laid out by output column and channel so the row kernel runs straight through memory.
struct CellRow {
  std::vector<uint8_t> tl, tr, bl, br;
  std::vector<float> sigma;
  // Runs of output columns [begin, end) and whether any strength in the run is non-zero.
  std::vector<std::pair<uint32_t, bool>> runs;
  void resize(size_t n) {
    for (auto* v : {&tl, &tr, &bl, &br}) v->resize(n);
    sigma.resize(n);
  }
};

void fill_cells(CellRow& cells, const UpscaleInput& in, uint64_t fy, uint64_t fy1) {
  const uint8_t* top = in.source + fy * in.w * 3;
  const uint8_t* bottom = in.source + fy1 * in.w * 3;
  const float* strength = in.strength + fy * in.w;
  uint8_t *tl = cells.tl.data(), *tr = cells.tr.data(), *bl = cells.bl.data(),
          *br = cells.br.data();
  float* sg = cells.sigma.data();
  cells.runs.clear();
  for (uint32_t X = 0; X < in.ow; ++X) {
    const Tap& ct = in.col_taps[X];
    const uint8_t* TL = top + ct.i1 * 3;
    const uint8_t* TR = top + ct.i2 * 3;
    const uint8_t* BL = bottom + ct.i1 * 3;
    const uint8_t* BR = bottom + ct.i2 * 3;
    const float sigma = strength[ct.i1];
    const bool diagonal = sigma != 0.0f;
    if (cells.runs.empty() || cells.runs.back().second != diagonal) {
      cells.runs.emplace_back(X, diagonal);
    }
    const size_t k = size_t(X) * 3;
    for (int c = 0; c < 3; ++c) {
      tl[k + c] = TL[c];
      tr[k + c] = TR[c];
      bl[k + c] = BL[c];
      br[k + c] = BR[c];
      sg[k + c] = sigma;
    }
  }
}

// Written without branches so the compiler can run it over several samples at once; every
// float operation happens in the same order as in the plain formulas, so results are identical.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void row_kernel(
    const float* __restrict h0, const float* __restrict h1, const float* __restrict h2,
    const float* __restrict h3, float w0, float w1, float w2, float w3, float ty,
    const uint8_t* __restrict tl, const uint8_t* __restrict tr, const uint8_t* __restrict bl,
    const uint8_t* __restrict br, const float* __restrict sigma, const float* __restrict txs,
    float* __restrict tmp, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    // Every load first: selecting between loaded values keeps the loop free of branches.
    const float a0 = h0[k], a1 = h1[k], a2 = h2[k], a3 = h3[k];
    const float TL = float(tl[k]), TR = float(tr[k]), BL = float(bl[k]), BR = float(br[k]);
    const float lo1 = TL < TR ? TL : TR, lo2 = BL < BR ? BL : BR;
    const float hi1 = TL > TR ? TL : TR, hi2 = BL > BR ? BL : BR;
    const float LO = lo1 < lo2 ? lo1 : lo2, HI = hi1 > hi2 ? hi1 : hi2;
    const float s = sigma[k], tx = txs[k];
    float v = w0 * a0 + w1 * a1;
    v = v + w2 * a2;
    v = v + w3 * a3;
    v = v < LO ? LO : v;
    const float vc = v > HI ? HI : v;
    // Top-left to bottom-right diagonal.
    const bool ge = tx >= ty;
    const float p = ge ? tx : ty;
    const float q = ge ? ty : tx;
    const float mid = ge ? TR : BL;
    const float op = (TL * (1.0f - p) + mid * (p - q)) + BR * q;
    // Top-right to bottom-left diagonal.
    const float sum = tx + ty;
    const bool upper = sum <= 1.0f;
    const float na = upper ? TL : TR;
    const float wa = upper ? (1.0f - tx) - ty : 1.0f - ty;
    const float nb = upper ? TR : BL;
    const float wb = upper ? tx : 1.0f - tx;
    const float nc = upper ? BL : BR;
    const float wc = upper ? ty : sum - 1.0f;
    const float on = (na * wa + nb * wb) + nc * wc;
    const bool positive = s >= 0.0f;
    const float o = positive ? op : on;
    const float as = positive ? s : -s;
    float r = vc + as * (o - vc);
    r = r < 0.0f ? 0.0f : r;
    tmp[k] = r > 255.0f ? 255.0f : r;
  }
}

// Where the strength is 0 the diagonal term adds exactly 0, so the output is the clamped cubic.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void flat_kernel(
    const float* __restrict h0, const float* __restrict h1, const float* __restrict h2,
    const float* __restrict h3, float w0, float w1, float w2, float w3,
    const uint8_t* __restrict tl, const uint8_t* __restrict tr, const uint8_t* __restrict bl,
    const uint8_t* __restrict br, uint8_t* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float a0 = h0[k], a1 = h1[k], a2 = h2[k], a3 = h3[k];
    const float TL = float(tl[k]), TR = float(tr[k]), BL = float(bl[k]), BR = float(br[k]);
    const float lo1 = TL < TR ? TL : TR, lo2 = BL < BR ? BL : BR;
    const float hi1 = TL > TR ? TL : TR, hi2 = BL > BR ? BL : BR;
    const float LO = lo1 < lo2 ? lo1 : lo2, HI = hi1 > hi2 ? hi1 : hi2;
    float v = w0 * a0 + w1 * a1;
    v = v + w2 * a2;
    v = v + w3 * a3;
    v = v < LO ? LO : v;
    v = v > HI ? HI : v;
    v = v < 0.0f ? 0.0f : v;
    v = v > 255.0f ? 255.0f : v;
    const int t = static_cast<int>(v);
    const float frac = v - static_cast<float>(t);
    out[k] = static_cast<uint8_t>(t + (frac >= 0.5f ? 1 : 0));
  }
}

// Half away from zero for non-negative values; exact because r - t is exact below 256.
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) void round_row(const float* __restrict tmp,
                                                                 uint8_t* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float r = tmp[k];
    const int t = static_cast<int>(r);
    const float frac = r - static_cast<float>(t);
    out[k] = static_cast<uint8_t>(t + (frac >= 0.5f ? 1 : 0));
  }
}

// Source rows [y_begin, y_end) into `hbuf`, whose first row is source row y_begin.
Result<void> horizontal_rows(const Picture& s, const std::vector<Tap>& cols, float* hbuf,
                             uint64_t y_begin, uint64_t y_end, const rt::CancellationToken& token) {
  const size_t ow = cols.size();
  const uint8_t* S = s.rgb.data();
  for (uint64_t y = y_begin; y < y_end; ++y) {
    if (token.is_cancelled()) return stopped();
    const uint8_t* row = S + size_t(y) * s.w * 3;
    float* out = hbuf + size_t(y - y_begin) * ow * 3;
    for (size_t x = 0; x < ow; ++x) {
      const Tap& t = cols[x];
      const uint8_t *p0 = row + t.i0 * 3, *p1 = row + t.i1 * 3, *p2 = row + t.i2 * 3,
                    *p3 = row + t.i3 * 3;
      for (int c = 0; c < 3; ++c) {
        float v = t.w0 * float(p0[c]) + t.w1 * float(p1[c]);
        v = v + t.w2 * float(p2[c]);
        v = v + t.w3 * float(p3[c]);
        out[x * 3 + c] = v;
      }
    }
  }
  return ok();
}

// A small pool for the clip: frame jobs, and the band pieces of each frame, which a waiting frame
// job helps to run so that no job ever waits on work nobody will pick up.
class Workers {
 public:
  explicit Workers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // run with the threads we got; none at all means everything runs inline
      }
    }
  }
  ~Workers() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  size_t size() const { return threads_.size(); }

  std::future<Result<Jpeg>> submit(std::function<Result<Jpeg>()> job) {
    auto task = std::make_shared<std::packaged_task<Result<Jpeg>()>>(std::move(job));
    auto fut = task->get_future();
    if (threads_.empty()) {
      (*task)();
      return fut;
    }
    {
      std::lock_guard lk(mu_);
      frames_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return fut;
  }

  // Runs every piece, helping while waiting; results in piece order, a thrown piece as
  // the worker-stopped error.
  std::vector<Result<void>> run_pieces(std::vector<std::function<Result<void>()>> pieces) {
    struct Batch {
      std::vector<std::optional<Result<void>>> results;
      size_t left;
    };
    auto batch = std::make_shared<Batch>();
    batch->results.resize(pieces.size());
    batch->left = pieces.size();
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < pieces.size(); ++i) {
        bands_.push_back([this, batch, i, piece = std::move(pieces[i])] {
          Result<void> r = ok();
          try {
            r = piece();
          } catch (...) {
            r = worker_stopped();
          }
          std::lock_guard lk2(mu_);
          batch->results[i] = std::move(r);
          if (--batch->left == 0) done_cv_.notify_all();
        });
      }
    }
    cv_.notify_all();
    std::unique_lock lk(mu_);
    while (batch->left > 0) {
      if (!bands_.empty()) {
        auto piece = std::move(bands_.front());
        bands_.pop_front();
        lk.unlock();
        piece();
        lk.lock();
        continue;
      }
      done_cv_.wait(lk);
    }
    std::vector<Result<void>> out;
    for (auto& r : batch->results) out.push_back(std::move(*r));
    return out;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !bands_.empty() || !frames_.empty(); });
      std::function<void()> job;
      if (!bands_.empty()) {
        job = std::move(bands_.front());
        bands_.pop_front();
      } else if (!stopping_ && !frames_.empty()) {
        job = std::move(frames_.front());
        frames_.pop_front();
      } else if (stopping_) {
        return;  // unstarted frame jobs are dropped; their futures report a broken promise
      }
      lk.unlock();
      job();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> bands_;
  std::deque<std::function<void()>> frames_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The fitted picture inside the black box: the fitted rows land where the box copy would put them.
struct BoxFrame {
  Recycler<uint8_t>::Lease rgb;
  uint8_t* fitted = nullptr;  // top-left pixel of the fitted picture
  size_t stride = 0;
};

BoxFrame make_box(Buffers& buffers, uint32_t W, uint32_t H, uint32_t ow, uint32_t oh) {
  BoxFrame b;
  const size_t stride = size_t(W) * 3;
  b.rgb = buffers.bytes.get(stride * H);
  const size_t left = (W - ow) / 2, top = (H - oh) / 2;
  std::memset(b.rgb.get(), 0, stride * top);
  for (size_t y = top; y < top + oh; ++y) {
    uint8_t* row = b.rgb.get() + y * stride;
    std::memset(row, 0, left * 3);
    std::memset(row + (left + ow) * 3, 0, stride - (left + ow) * 3);
  }
  std::memset(b.rgb.get() + (top + oh) * stride, 0, stride * (H - top - oh));
  b.fitted = b.rgb.get() + top * stride + left * 3;
  b.stride = stride;
  return b;
}

Result<void> area_rows(const Picture& s, uint32_t ow, uint32_t oh, uint8_t* out, size_t stride,
                       const rt::CancellationToken& token) {
  const double rx = double(s.w) / double(ow), ry = double(s.h) / double(oh);
  const uint8_t* S = s.rgb.data();
  for (uint32_t Y = 0; Y < oh; ++Y) {
    if (token.is_cancelled()) return stopped();
    const double y0 = Y * ry, y1 = (Y + 1) * ry;
    const uint64_t jb = uint64_t(std::floor(y0));
    const uint64_t je = std::min<uint64_t>(uint64_t(std::ceil(y1)) - 1, s.h - 1);
    for (uint32_t X = 0; X < ow; ++X) {
      const double x0 = X * rx, x1 = (X + 1) * rx;
      const uint64_t ib = uint64_t(std::floor(x0));
      const uint64_t ie = std::min<uint64_t>(uint64_t(std::ceil(x1)) - 1, s.w - 1);
      double acc[3] = {0, 0, 0};
      for (uint64_t j = jb; j <= je; ++j) {
        const double oy = std::min(y1, double(j + 1)) - std::max(y0, double(j));
        for (uint64_t i = ib; i <= ie; ++i) {
          const double ox = std::min(x1, double(i + 1)) - std::max(x0, double(i));
          const uint8_t* px = S + (j * s.w + i) * 3;
          for (int c = 0; c < 3; ++c) acc[c] += ox * oy * double(px[c]);
        }
      }
      for (int c = 0; c < 3; ++c) {
        const double v = std::round(acc[c] / (rx * ry));
        out[size_t(Y) * stride + size_t(X) * 3 + c] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return ok();
}

// Bands of whole rows, one per thread the machine allows, none empty.
std::vector<std::pair<uint32_t, uint32_t>> bands_of(uint32_t rows) {
  const size_t threads = std::min({available_processors(), size_t(rows), kMaxThreads});
  const uint32_t per = static_cast<uint32_t>((rows + threads - 1) / threads);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t b = 0; b < rows; b += per) out.emplace_back(b, std::min(rows, b + per));
  return out;
}

Result<void> first_failure(std::vector<Result<void>> results) {
  for (auto& r : results) {
    if (!r.ok()) return std::move(r).error();
  }
  return ok();
}

struct Box {
  uint32_t W, H;
};

Result<Jpeg> enlarge_job(Workers& pool, Buffers& buffers, std::shared_ptr<const Picture> src,
                                std::shared_ptr<const StrengthMap> strength, Box box,
                                uint32_t ow, uint32_t oh, const rt::CancellationToken& token) {
  const auto cols = cubic_taps(src->w, ow, 0, ow);
  const auto rows = cubic_taps(src->h, oh, 0, oh);
  BoxFrame frame = make_box(buffers, box.W, box.H, ow, oh);
  // Each band runs the horizontal pass over just the source rows its taps reach (a few rows more
  // than its share), so the pass's output is still in cache when the band's vertical sums read it.
  // The values are the same as one pass over the whole picture.
  std::vector<std::function<Result<void>()>> pieces;
  for (auto [b, e] : bands_of(oh)) {
    pieces.push_back([&, b = b, e = e]() -> Result<void> {
      const uint64_t first = rows[b].i0, last = rows[e - 1].i3;
      auto hbuf = buffers.floats.get(size_t(last - first + 1) * ow * 3);
      TARN_TRY(horizontal_rows(*src, cols, hbuf.get(), first, last + 1, token));
      const UpscaleInput in{src->rgb.data(), strength->data(), hbuf.get(), first, cols.data(),
                            rows.data(), src->w, src->h, ow, oh, frame.fitted, frame.stride};
      return upscale_rows(in, b, e, token);
    });
  }
  TARN_TRY(first_failure(pool.run_pieces(std::move(pieces))));
  if (token.is_cancelled()) return stopped();
  auto jpeg = TARN_TRY(encode(buffers, frame.rgb.get(), box.W, box.H));
  if (token.is_cancelled()) return stopped();
  return jpeg;
}

Result<Jpeg> shrink_job(Buffers& buffers, std::shared_ptr<const Picture> src, Box box, uint32_t ow,
                               uint32_t oh, const rt::CancellationToken& token) {
  BoxFrame frame = make_box(buffers, box.W, box.H, ow, oh);
  TARN_TRY(area_rows(*src, ow, oh, frame.fitted, frame.stride, token));
  if (token.is_cancelled()) return stopped();
  auto jpeg = TARN_TRY(encode(buffers, frame.rgb.get(), box.W, box.H));
  if (token.is_cancelled()) return stopped();
  return jpeg;
}

// The temporary output: deleted unless it was moved into place.
struct TempOutput {
  fs::path path;
  bool keep = false;
  ~TempOutput() {
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

Result<avi::File> create_temp(const fs::path& folder, fs::path& out_path) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  for (int attempt = 0;; ++attempt) {
    std::string name = ".tarn-resolution-";
    for (int i = 0; i < 6; ++i) name.push_back(kAlphabet[pick(rd)]);
    name += ".tmp";
    const fs::path p = folder / name;
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      out_path = p;
      return avi::File(fd);
    }
    if (errno != EEXIST || attempt >= 100) return Error::from_errno(errno);
  }
}

Result<void> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS) return Error::from_errno(errno);
  // File systems without an exclusive rename: a hard link fails just the same when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
  ::unlink(from.c_str());
  return ok();
}

struct Slot {
  std::optional<Jpeg> ready;
  std::future<Result<Jpeg>> pending;
};

Result<Jpeg> take(Slot& slot) {
  if (slot.ready) return std::move(*slot.ready);
  try {
    return slot.pending.get();
  } catch (...) {
    return worker_stopped();
  }
}

}  // namespace

std::vector<Tap> cubic_taps(uint64_t n, uint64_t m, uint64_t begin, uint64_t end) {
  std::vector<Tap> taps;
  taps.reserve(end > begin ? end - begin : 0);
  const int64_t last = int64_t(n) - 1;
  const auto clamp_index = [&](int64_t i) { return uint64_t(std::clamp<int64_t>(i, 0, last)); };
  for (uint64_t j = begin; j < end; ++j) {
    float r = (float(j) + 0.5f) * float(n) / float(m) - 0.5f;
    r = std::clamp(r, 0.0f, float(last));
    const float f = std::floor(r);
    const float t = r - f;
    const int64_t fi = int64_t(f);
    const float t2 = t * t, t3 = t2 * t;
    Tap tap;
    tap.i0 = clamp_index(fi - 1);
    tap.i1 = clamp_index(fi);
    tap.i2 = clamp_index(fi + 1);
    tap.i3 = clamp_index(fi + 2);
    tap.w0 = (-0.5f * t3 + t2) - 0.5f * t;
    tap.w1 = (1.5f * t3 - 2.5f * t2) + 1.0f;
    tap.w2 = (-1.5f * t3 + 2.0f * t2) + 0.5f * t;
    tap.w3 = 0.5f * t3 - 0.5f * t2;
    tap.t = t;
    taps.push_back(tap);
  }
  return taps;
}

Result<void> upscale_rows(const UpscaleInput& in, uint32_t row_begin, uint32_t row_end,
                          const rt::CancellationToken& token) {
  const size_t n = size_t(in.ow) * 3;
  CellRow cells;
  cells.resize(n);
  std::vector<float> txs(n), tmp(n);
  for (uint32_t X = 0; X < in.ow; ++X) {
    for (int c = 0; c < 3; ++c) txs[size_t(X) * 3 + c] = in.col_taps[X].t;
  }
  uint64_t cached_fy = UINT64_MAX, cached_fy1 = UINT64_MAX;
  for (uint32_t Y = row_begin; Y < row_end; ++Y) {
    if (token.is_cancelled()) return stopped();
    const Tap& rt = in.row_taps[Y];
    if (rt.i1 != cached_fy || rt.i2 != cached_fy1) {
      fill_cells(cells, in, rt.i1, rt.i2);
      cached_fy = rt.i1;
      cached_fy1 = rt.i2;
    }
    const uint64_t r0 = in.horizontal_row0;
    const float* h[4] = {in.horizontal + (rt.i0 - r0) * n, in.horizontal + (rt.i1 - r0) * n,
                         in.horizontal + (rt.i2 - r0) * n, in.horizontal + (rt.i3 - r0) * n};
    for (size_t r = 0; r < cells.runs.size(); ++r) {
      const size_t b = size_t(cells.runs[r].first) * 3;
      const size_t e = r + 1 < cells.runs.size() ? size_t(cells.runs[r + 1].first) * 3 : n;
      uint8_t* out = in.out + size_t(Y) * in.out_stride + b;
      if (cells.runs[r].second) {
        row_kernel(h[0] + b, h[1] + b, h[2] + b, h[3] + b, rt.w0, rt.w1, rt.w2, rt.w3, rt.t,
                   cells.tl.data() + b, cells.tr.data() + b, cells.bl.data() + b,
                   cells.br.data() + b, cells.sigma.data() + b, txs.data() + b, tmp.data(),
                   e - b);
        round_row(tmp.data(), out, e - b);
      } else {
        flat_kernel(h[0] + b, h[1] + b, h[2] + b, h[3] + b, rt.w0, rt.w1, rt.w2, rt.w3,
                    cells.tl.data() + b, cells.tr.data() + b, cells.bl.data() + b,
                    cells.br.data() + b, out, e - b);
      }
    }
  }
  return ok();
}

Result<Reconstructed> reconstruct(const fs::path& native, const fs::path& output,
                                  Resolution resolution, const Progress& progress,
                                  const rt::CancellationToken& token) {
  const auto report = [&](Stage s, uint32_t done, uint32_t total) {
    if (progress) progress(s, done, total);
  };
  if (token.is_cancelled()) return stopped();
  auto reader = TARN_TRY(avi::AviReader::open(native, token));
  if (reader.rate() % reader.scale() != 0) {
    return Error("The generated video's frame rate must be a whole number");
  }
  const uint32_t fps = reader.rate() / reader.scale();
  const Box box{box_width(resolution), box_height(resolution)};
  const fs::path folder = output.parent_path();
  if (folder.empty()) return Error("Output video needs a folder");

  TempOutput temp;
  auto file = TARN_TRY(create_temp(folder, temp.path));
  const uint32_t n = reader.frame_count();
  const uint32_t nw = reader.width(), nh = reader.height();
  auto writer = TARN_TRY(
      avi::AviWriter::create(std::move(file), box.W, box.H, reader.rate(), reader.scale(), n));
  report(Stage::Reconstructing, 0, n);

  // Frames are prepared in order here (the strength map carries from one frame to the next),
  // enlarged and encoded on the pool, and written here in order; the first failure in frame
  // order wins, as if every frame were done one after another.
  const rt::CancellationToken work = token.child();
  Buffers buffers;
  Workers pool(std::min(available_processors(), kMaxThreads));
  const size_t window = std::max<size_t>(pool.size(), 1) + 1;
  std::deque<Slot> slots;
  uint32_t written = 0;
  const auto write_front = [&]() -> Result<void> {
    Slot slot = std::move(slots.front());
    slots.pop_front();
    auto jpeg = take(slot);
    if (!jpeg.ok()) return std::move(jpeg).error();
    TARN_TRY(writer.write_frame(jpeg->bytes()));
    report(Stage::Reconstructing, ++written, n);
    return ok();
  };
  const auto fail = [&](Error e) -> Error {
    while (!slots.empty()) {
      auto r = write_front();
      if (!r.ok()) {
        work.cancel();
        return std::move(r).error();
      }
    }
    work.cancel();
    return e;
  };
  const auto drain = [&]() -> Result<void> {
    while (!slots.empty()) {
      auto r = write_front();
      if (!r.ok()) {
        work.cancel();
        return r;
      }
    }
    return ok();
  };

  TjHandle dec(tjInitDecompress());
  PreviousFrame prev;
  for (uint32_t i = 0; i < n; ++i) {
    if (token.is_cancelled()) return fail(stopped());
    auto jpeg = reader.read_frame(i);
    if (!jpeg.ok()) return fail(std::move(jpeg).error());
    auto decoded = decode(dec, buffers, *jpeg, nw, nh);
    if (!decoded.ok()) return fail(std::move(decoded).error());
    auto pic = std::make_shared<Picture>(std::move(*decoded));
    if (pic->w != nw || pic->h != nh) return fail(Error("Video frame dimensions changed mid-clip"));
    Slot slot;
    if (pic->w == box.W && pic->h == box.H) {
      slot.ready.emplace();
      slot.ready->passed = std::move(*jpeg);
    } else {
      if (token.is_cancelled()) return fail(stopped());
      if (pic->w == 0 || pic->h == 0) return fail(Error("Empty video frame"));
      const uint64_t w = pic->w, h = pic->h;
      uint32_t ow, oh;
      if (w * box.H > h * box.W) {
        ow = box.W;
        oh = static_cast<uint32_t>(std::max<uint64_t>((h * box.W + w / 2) / w, 1));
      } else {
        oh = box.H;
        ow = static_cast<uint32_t>(std::max<uint64_t>((w * box.H + h / 2) / h, 1));
      }
      if (ow >= w && oh >= h) {
        auto map = strength_map(buffers, *pic, prev, token);
        if (!map.ok()) return fail(std::move(map).error());
        std::shared_ptr<const StrengthMap> strength = std::move(*map);
        slot.pending = pool.submit([&pool, &buffers, pic, strength, box, ow, oh, &work] {
          return enlarge_job(pool, buffers, pic, strength, box, ow, oh, work);
        });
        prev = {strength, pic};
      } else {
        prev = {};
        slot.pending = pool.submit(
            [&buffers, pic, box, ow, oh, &work] { return shrink_job(buffers, pic, box, ow, oh, work); });
      }
    }
    slots.push_back(std::move(slot));
    while (slots.size() >= window) {
      if (auto r = write_front(); !r.ok()) return fail(std::move(r).error());
    }
  }
  TARN_TRY(drain());

  if (token.is_cancelled()) return stopped();
  report(Stage::Saving, 0, 0);
  TARN_TRY(std::move(writer).finish());
  if (token.is_cancelled()) return stopped();
  if (auto moved = move_no_replace(temp.path, output); !moved.ok()) {
    return std::move(moved).error().context("Could not save the reconstructed video");
  }
  temp.keep = true;
  return Reconstructed{box.W, box.H, nw, nh, n, fps};
}

TempFolder& TempFolder::operator=(TempFolder&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void TempFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<TempFolder> TempFolder::create_in(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno);
  return TempFolder(fs::path(pattern));
}

Result<Reconstructed> reconstruct_job(ReconstructJob job) {
  auto result = reconstruct(job.native, job.output, job.resolution, job.progress, job.token);
  job.native_folder.remove();
  return result;
}

}  // namespace tarn_core::video::reconstruct
