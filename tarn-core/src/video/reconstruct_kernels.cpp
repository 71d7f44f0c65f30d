// The reconstruction's pixel work: the strength map, the cubic taps and passes, the vectorised
// enlargement kernels and the area shrink.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "video/reconstruct.h"
#include "video/reconstruct_internal.h"

namespace tarn_core::video::reconstruct {

using runtime::stopped;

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

namespace {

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

}  // namespace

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

}  // namespace tarn_core::video::reconstruct
