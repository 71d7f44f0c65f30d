// The reconstruction's pixel work: the strength map, the cubic taps, the enlargement's two passes
// and the area shrink.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "tarn_core/video/reconstruct.h"
#include "tarn_core/video/reconstruct_internal.h"

// Each per-pixel loop is built for AVX-512, for AVX2 and for the baseline, and the loader picks the
// best the processor has. Every lane computes the scalar formula in the scalar order and the file is
// built without fused multiply-adds, so the three give the same bytes.
#define TARN_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

namespace tarn_core::video::reconstruct {

using runtime::stopped;

namespace {

// ---- The strength map.

// One row's channels as 16-bit planes with the last pixel repeated once, so that every pixel's right
// neighbour (clamped at the last column) sits at x + 1 and the cell loops run without a clamp.
struct Planes {
  std::vector<int16_t> r, g, b;
  explicit Planes(uint32_t w) : r(w + 1), g(w + 1), b(w + 1) {}
};

struct RowPlanes {
  const int16_t* r;
  const int16_t* g;
  const int16_t* b;
};

RowPlanes view(const Planes& p) { return {p.r.data(), p.g.data(), p.b.data()}; }

TARN_CLONES void split_row(const uint8_t* __restrict rgb, uint32_t w, int16_t* __restrict r,
                           int16_t* __restrict g, int16_t* __restrict b) {
  for (uint32_t x = 0; x < w; ++x) {
    r[x] = rgb[size_t(x) * 3];
    g[x] = rgb[size_t(x) * 3 + 1];
    b[x] = rgb[size_t(x) * 3 + 2];
  }
  r[w] = r[w - 1];
  g[w] = g[w - 1];
  b[w] = b[w - 1];
}

void split(const uint8_t* rgb, uint32_t w, Planes& p) {
  split_row(rgb, w, p.r.data(), p.g.data(), p.b.data());
}

// diff() of two pixels times three: the channel sum, kept as an integer.
inline int sum3(RowPlanes p, uint32_t i, RowPlanes q, uint32_t j) {
  return std::abs(p.r[i] - q.r[j]) + std::abs(p.g[i] - q.g[j]) + std::abs(p.b[i] - q.b[j]);
}

// diff() is float(sum) / 3, which keeps the order of sums, so the largest side and the comparison of
// the diagonals are taken on the integer sums and give the same values.
inline float cell_strength(RowPlanes t, RowPlanes u, uint32_t x) {
  const int ab = sum3(t, x, t, x + 1), ac = sum3(t, x, u, x), db = sum3(u, x + 1, t, x + 1),
            dc = sum3(u, x + 1, u, x);
  const int ad = sum3(t, x, u, x + 1), bc = sum3(t, x + 1, u, x);
  const int side = std::max(std::max(ab, ac), std::max(db, dc));
  const float m = float(side) / 3.0f;
  const float edge = std::clamp((m - 12.0f) / 36.0f, 0.0f, 1.0f);
  const float d1 = float(ad) / 3.0f, d2 = float(bc) / 3.0f;
  const float r = std::fabs(d1 - d2) / (d1 + d2 + 1.0f);
  const float st = edge * (r * r);
  return ad > bc ? -st : ad == bc ? 0.0f : st;
}

// The largest channel difference of pixel x between this frame's row p and the previous frame's q.
inline int still(RowPlanes p, RowPlanes q, uint32_t x) {
  return std::max(std::max(std::abs(p.r[x] - q.r[x]), std::abs(p.g[x] - q.g[x])),
                  std::abs(p.b[x] - q.b[x]));
}

// One row of cells, top row `t` and bottom row `u` (`pt`, `pu` in the previous frame). Branch-free
// per cell, so it runs across lanes; each cell reads its own corners rather than a neighbour's
// partial result, which would tie one lane to the next.
TARN_CLONES void strength_row(RowPlanes t, RowPlanes u, RowPlanes pt, RowPlanes pu,
                              const float* __restrict previous, float* __restrict out, uint32_t w) {
  if (!previous) {
    for (uint32_t x = 0; x < w; ++x) out[x] = cell_strength(t, u, x);
    return;
  }
  for (uint32_t x = 0; x < w; ++x) {
    const int motion = std::max(std::max(still(t, pt, x), still(t, pt, x + 1)),
                                std::max(still(u, pu, x), still(u, pu, x + 1)));
    const float k = std::clamp(1.0f - float(motion) / 12.0f, 0.0f, 1.0f) * 0.35f;
    out[x] = k * previous[x] + (1.0f - k) * cell_strength(t, u, x);
  }
}

}  // namespace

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
  const size_t stride = size_t(w) * 3;
  // Each row is split into planes once and serves as the bottom of one row of cells and the top
  // of the next.
  Planes top(w), bottom(w), prev_top(w), prev_bottom(w);
  split(S, w, top);
  if (motion_term) split(P, w, prev_top);
  for (uint32_t y = 0; y < h; ++y) {
    if (token.is_cancelled()) return stopped();
    const uint32_t y1 = std::min(y + 1, h - 1);
    split(S + y1 * stride, w, bottom);
    if (motion_term) split(P + y1 * stride, w, prev_bottom);
    strength_row(view(top), view(bottom), view(prev_top), view(prev_bottom),
                 motion_term ? prev.strength->data() + size_t(y) * w : nullptr,
                 out + size_t(y) * w, w);
    std::swap(top, bottom);
    std::swap(prev_top, prev_bottom);
  }
  return map;
}


namespace {

// ---- The enlargement.

// Output samples (column × 3 + channel) per chunk: the diagonal kernel runs over whole chunks that
// read a non-zero strength, the flat kernel over the rest. One AVX-512 vector of floats.
constexpr size_t kChunk = 16;

// Eight lanes of floats and of lane numbers, read from and written to any float or int32_t array
// (hence the alignment of 4 and may_alias, as the compiler's own unaligned vector types). Enlarging,
// eight neighbouring output samples read at most eight neighbouring source samples per tap (columns
// advance by at most one source pixel), so each tap is one load of those eight and one permutation
// rather than eight separate loads.
using Floats8 = float __attribute__((vector_size(32), aligned(4), may_alias));
using Lanes8 = int32_t __attribute__((vector_size(32), aligned(4), may_alias));
constexpr size_t kLanes = 8;

// Macros rather than functions: outside the clones a function taking or returning these vectors
// would change its calling convention with the instruction set.
#define TARN_LOAD8(type, p) (*reinterpret_cast<const type*>(p))
// Lane l is window[pick[l]], the window being the eight floats from `window` on.
#define TARN_PICK8(window, pick) __builtin_shuffle(TARN_LOAD8(Floats8, window), pick)

// Source rows are kept as floats with this many spare values after them, so that a window may
// start at any sample of the row.
constexpr size_t kWindowSpare = 2 * kLanes;

// The column taps laid out by output sample, so that both passes run straight along a row.
struct ColumnPlan {
  size_t n = 0;
  std::vector<float> w0, w1, w2, w3, tx;
  std::vector<int32_t> cell;  // the cell's top-left source sample: i1 × 3 + c
  // Per block of eight samples: the lowest source sample of its lanes' cells, each lane's offset
  // from it, whether the offsets fit one window, and whether every lane's four taps are the four
  // neighbouring pixels around its cell (all blocks but a few at each edge).
  std::vector<int32_t> block_base;
  std::vector<int32_t> block_pick;  // eight a block
  std::vector<uint8_t> block_fits, block_inner;
  std::vector<std::pair<uint64_t, uint64_t>> chunk_cells;  // source columns [a, b] a chunk reads

  void make(const Tap* cols, uint32_t ow) {
    n = size_t(ow) * 3;
    for (auto* v : {&w0, &w1, &w2, &w3, &tx}) v->resize(n);
    cell.resize(n);
    for (uint32_t X = 0; X < ow; ++X) {
      const Tap& t = cols[X];
      for (size_t c = 0; c < 3; ++c) {
        const size_t k = size_t(X) * 3 + c;
        w0[k] = t.w0;
        w1[k] = t.w1;
        w2[k] = t.w2;
        w3[k] = t.w3;
        tx[k] = t.t;
        cell[k] = int32_t(t.i1 * 3 + c);
      }
    }
    const size_t blocks = (n + kLanes - 1) / kLanes;
    block_base.resize(blocks);
    block_pick.resize(blocks * kLanes);
    block_fits.resize(blocks);
    block_inner.resize(blocks);
    for (size_t j = 0; j < blocks; ++j) {
      const size_t k0 = j * kLanes;
      bool fits = k0 + kLanes <= n, inner = fits;
      const size_t end = std::min(n, k0 + kLanes);
      const int32_t base = *std::min_element(&cell[k0], &cell[0] + end);
      block_base[j] = base;
      for (size_t k = k0; k < end; ++k) {
        const int32_t offset = cell[k] - base;
        fits = fits && offset < int32_t(kLanes);
        block_pick[k] = fits ? offset : 0;
        const Tap& t = cols[k / 3];
        inner = inner && t.i1 >= 1 && t.i0 == t.i1 - 1 && t.i2 == t.i1 + 1 && t.i3 == t.i1 + 2;
      }
      block_fits[j] = fits;
      block_inner[j] = fits && inner;
    }
    chunk_cells.clear();
    for (size_t k = 0; k < n; k += kChunk) {
      const size_t last = std::min(n, k + kChunk) - 1;
      uint64_t lo = UINT64_MAX, hi = 0;
      for (size_t X = k / 3; X <= last / 3; ++X) {
        lo = std::min(lo, cols[X].i1);
        hi = std::max(hi, cols[X].i1);
      }
      chunk_cells.emplace_back(lo, hi);
    }
  }
};

TARN_CLONES void to_floats(const uint8_t* __restrict in, float* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) out[k] = float(in[k]);
}

// One horizontal row from a source row as floats: inner blocks take each tap as a window at the
// cell's pixel minus one, the cell's, plus one and plus two; near the edges the taps are clamped and
// repeat a pixel, so those samples run the plain loop over their taps.
TARN_CLONES void horizontal_row(const float* __restrict src, const ColumnPlan& plan,
                                const Tap* cols, float* __restrict out) {
  const size_t n = plan.n;
  for (size_t j = 0, k0 = 0; k0 < n; ++j, k0 += kLanes) {
    if (plan.block_inner[j]) {
      const float* s = src + plan.block_base[j];
      const Lanes8 pick = TARN_LOAD8(Lanes8, &plan.block_pick[k0]);
      Floats8 v = TARN_LOAD8(Floats8, &plan.w0[k0]) * TARN_PICK8(s - 3, pick) +
                  TARN_LOAD8(Floats8, &plan.w1[k0]) * TARN_PICK8(s, pick);
      v = v + TARN_LOAD8(Floats8, &plan.w2[k0]) * TARN_PICK8(s + 3, pick);
      v = v + TARN_LOAD8(Floats8, &plan.w3[k0]) * TARN_PICK8(s + 6, pick);
      *reinterpret_cast<Floats8*>(out + k0) = v;
      continue;
    }
    for (size_t k = k0; k < std::min(n, k0 + kLanes); ++k) {
      const Tap& t = cols[k / 3];
      const size_t c = k % 3;
      float v = t.w0 * src[t.i0 * 3 + c] + t.w1 * src[t.i1 * 3 + c];
      v = v + t.w2 * src[t.i2 * 3 + c];
      v = v + t.w3 * src[t.i3 * 3 + c];
      out[k] = v;
    }
  }
}

// One value per output sample, samples [begin, end), from a value per source sample by each
// sample's cell. `begin` is a block's first sample.
TARN_CLONES void expand(const float* __restrict src, const ColumnPlan& plan, float* __restrict out,
                        size_t begin, size_t end) {
  for (size_t j = begin / kLanes, k0 = begin; k0 < end; ++j, k0 += kLanes) {
    if (plan.block_fits[j] && k0 + kLanes <= end) {
      *reinterpret_cast<Floats8*>(out + k0) =
          TARN_PICK8(src + plan.block_base[j], TARN_LOAD8(Lanes8, &plan.block_pick[k0]));
      continue;
    }
    for (size_t k = k0; k < std::min(end, k0 + kLanes); ++k) out[k] = src[plan.cell[k]];
  }
}

// The corners of every cell of a pair of source rows and their bounds, by source sample: a cell is
// read by four or five output rows and as many columns, so it is made once here.
struct CellRow {
  std::vector<float> tl, tr, bl, br, lo, hi, sigma;
  void resize(size_t n) {
    for (auto* v : {&tl, &tr, &bl, &br, &lo, &hi, &sigma}) v->resize(n + kWindowSpare);
  }
};

TARN_CLONES void cell_row(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                          float* __restrict tl, float* __restrict tr, float* __restrict bl,
                          float* __restrict br, float* __restrict lo, float* __restrict hi,
                          size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float a = float(top[k]), b = float(top[k + 3]), c = float(bottom[k]),
                d = float(bottom[k + 3]);
    tl[k] = a;
    tr[k] = b;
    bl[k] = c;
    br[k] = d;
    // Whole numbers: the order of the comparisons cannot change the bounds.
    lo[k] = std::min(std::min(a, b), std::min(c, d));
    hi[k] = std::max(std::max(a, b), std::max(c, d));
  }
}

// Half away from zero for values in 0 … 255; exact because v - t is exact below 256.
inline uint8_t round_byte(float v) {
  const int t = static_cast<int>(v);
  return static_cast<uint8_t>(t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

// Where the strength is 0 the diagonal term adds exactly 0, so the output is the clamped cubic. The
// cell's bounds come ready as floats and are bytes, so the clamped value needs no clamp to 0 … 255.
TARN_CLONES void flat_kernel(const float* __restrict h0, const float* __restrict h1,
                             const float* __restrict h2, const float* __restrict h3, float w0,
                             float w1, float w2, float w3, const float* __restrict lo,
                             const float* __restrict hi, uint8_t* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    float v = w0 * h0[k] + w1 * h1[k];
    v = v + w2 * h2[k];
    v = v + w3 * h3[k];
    v = v < lo[k] ? lo[k] : v;
    v = v > hi[k] ? hi[k] : v;
    out[k] = round_byte(v);
  }
}

// The whole formula, written without branches so that it runs across lanes: every float operation
// happens in the order of the plain formula, so results are identical.
TARN_CLONES void diagonal_kernel(const float* __restrict h0, const float* __restrict h1,
                                 const float* __restrict h2, const float* __restrict h3, float w0,
                                 float w1, float w2, float w3, float ty,
                                 const float* __restrict lo, const float* __restrict hi,
                                 const float* __restrict tl, const float* __restrict tr,
                                 const float* __restrict bl, const float* __restrict br,
                                 const float* __restrict sigma, const float* __restrict txs,
                                 uint8_t* __restrict out, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float TL = tl[k], TR = tr[k], BL = bl[k], BR = br[k];
    const float s = sigma[k], tx = txs[k];
    float v = w0 * h0[k] + w1 * h1[k];
    v = v + w2 * h2[k];
    v = v + w3 * h3[k];
    v = v < lo[k] ? lo[k] : v;
    const float vc = v > hi[k] ? hi[k] : v;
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
    r = r > 255.0f ? 255.0f : r;
    out[k] = round_byte(r);
  }
}

struct Run {
  size_t begin, end;
  bool diagonal;
};

// One band's working rows: the four most recent horizontal rows, by source row modulo 4 (a row's
// four taps are four consecutive rows, and rows are needed in order), and the cells of the current
// pair of source rows by output sample. Kept per thread from one frame to the next: fresh buffers
// would fault in new pages on every band.
class Band {
 public:
  void start(const UpscaleInput& in) {
    in_ = &in;
    plan_.make(in.col_taps, in.ow);
    const size_t n = plan_.n, m = size_t(in.w) * 3;
    for (auto& r : rows_) r.resize(n);
    std::fill(std::begin(held_), std::end(held_), UINT64_MAX);
    source_.resize(m + kWindowSpare);
    cells_.resize(m);
    nonzero_.assign(size_t(in.w) + 1, 0);
    fy_ = fy1_ = UINT64_MAX;
    for (auto* v : {&lo_, &hi_, &tl_, &tr_, &bl_, &br_, &sigma_}) v->resize(n);
  }

  // The horizontal row for source row y, made on first use; false when cancelled first.
  bool horizontal(uint64_t y, const rt::CancellationToken& token, const float*& row) {
    const UpscaleInput& in = *in_;
    if (in.horizontal) {
      row = in.horizontal + (y - in.horizontal_row0) * plan_.n;
      return true;
    }
    std::vector<float>& out = rows_[y % 4];
    row = out.data();
    if (held_[y % 4] == y) return true;
    if (token.is_cancelled()) return false;
    to_floats(in.source + y * in.w * 3, source_.data(), size_t(in.w) * 3);
    horizontal_row(source_.data(), plan_, in.col_taps, out.data());
    held_[y % 4] = y;
    return true;
  }

  // Makes the cells of source rows fy (top) and fy1 (bottom) unless they are the current ones.
  void cells(uint64_t fy, uint64_t fy1) {
    if (fy == fy_ && fy1 == fy1_) return;
    fy_ = fy;
    fy1_ = fy1;
    const UpscaleInput& in = *in_;
    const size_t m = size_t(in.w) * 3, n = plan_.n;
    const uint8_t* top = in.source + fy * m;
    const uint8_t* bottom = in.source + fy1 * m;
    cell_row(top, bottom, cells_.tl.data(), cells_.tr.data(), cells_.bl.data(), cells_.br.data(),
             cells_.lo.data(), cells_.hi.data(), m - 3);
    // The last column's right neighbour is itself.
    for (size_t k = m - 3; k < m; ++k) {
      const float a = float(top[k]), c = float(bottom[k]);
      cells_.tl[k] = cells_.tr[k] = a;
      cells_.bl[k] = cells_.br[k] = c;
      cells_.lo[k] = std::min(a, c);
      cells_.hi[k] = std::max(a, c);
    }
    expand(cells_.lo.data(), plan_, lo_.data(), 0, n);
    expand(cells_.hi.data(), plan_, hi_.data(), 0, n);
    const float* strength = in.strength + fy * in.w;
    // nonzero_[x] counts the non-zero strengths left of column x, so a chunk's test is one
    // subtraction whatever the number of cells it reads.
    for (size_t x = 0; x < in.w; ++x) nonzero_[x + 1] = nonzero_[x] + (strength[x] != 0.0f);
    runs_.clear();
    for (size_t j = 0; j < plan_.chunk_cells.size(); ++j) {
      const auto [a, b] = plan_.chunk_cells[j];
      const bool diagonal = nonzero_[b + 1] > nonzero_[a];
      const size_t begin = j * kChunk, end = std::min(n, begin + kChunk);
      if (!runs_.empty() && runs_.back().diagonal == diagonal) {
        runs_.back().end = end;
      } else {
        runs_.push_back({begin, end, diagonal});
      }
    }
    if (nonzero_[in.w] == 0) return;
    for (size_t x = 0; x < in.w; ++x) {
      for (size_t c = 0; c < 3; ++c) cells_.sigma[x * 3 + c] = strength[x];
    }
    for (const Run& r : runs_) {
      if (!r.diagonal) continue;
      expand(cells_.tl.data(), plan_, tl_.data(), r.begin, r.end);
      expand(cells_.tr.data(), plan_, tr_.data(), r.begin, r.end);
      expand(cells_.bl.data(), plan_, bl_.data(), r.begin, r.end);
      expand(cells_.br.data(), plan_, br_.data(), r.begin, r.end);
      expand(cells_.sigma.data(), plan_, sigma_.data(), r.begin, r.end);
    }
  }

  // One output row from the horizontal rows of its four row taps.
  void output_row(const Tap& rt, const float* const h[4], uint8_t* out) const {
    for (const Run& r : runs_) {
      const size_t b = r.begin;
      if (r.diagonal) {
        diagonal_kernel(h[0] + b, h[1] + b, h[2] + b, h[3] + b, rt.w0, rt.w1, rt.w2, rt.w3, rt.t,
                        lo_.data() + b, hi_.data() + b, tl_.data() + b, tr_.data() + b,
                        bl_.data() + b, br_.data() + b, sigma_.data() + b, plan_.tx.data() + b,
                        out + b, r.end - b);
      } else {
        flat_kernel(h[0] + b, h[1] + b, h[2] + b, h[3] + b, rt.w0, rt.w1, rt.w2, rt.w3,
                    lo_.data() + b, hi_.data() + b, out + b, r.end - b);
      }
    }
  }

 private:
  const UpscaleInput* in_ = nullptr;
  ColumnPlan plan_;
  std::vector<float> rows_[4];
  uint64_t held_[4] = {};
  std::vector<float> source_;
  CellRow cells_;
  uint64_t fy_ = UINT64_MAX, fy1_ = UINT64_MAX;
  std::vector<uint32_t> nonzero_;
  std::vector<float> lo_, hi_, tl_, tr_, bl_, br_, sigma_;
  std::vector<Run> runs_;
};

}  // namespace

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
  thread_local Band band;
  band.start(in);
  for (uint32_t Y = row_begin; Y < row_end; ++Y) {
    if (token.is_cancelled()) return stopped();
    const Tap& rt = in.row_taps[Y];
    const float* h[4];
    const uint64_t taps[4] = {rt.i0, rt.i1, rt.i2, rt.i3};
    for (int t = 0; t < 4; ++t) {
      if (!band.horizontal(taps[t], token, h[t])) return stopped();
    }
    band.cells(rt.i1, rt.i2);
    band.output_row(rt, h, in.out + size_t(Y) * in.out_stride);
  }
  return ok();
}

}  // namespace tarn_core::video::reconstruct
