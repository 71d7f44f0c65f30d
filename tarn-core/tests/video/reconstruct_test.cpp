/*
 * Checks reconstruction of a generated AVI into a fixed-size box by comparing its JPEG bytes,
 * frame for frame, with a plain reference built here. The reference decodes each frame, fits it to
 * the box by aspect, and then either enlarges it or shrinks it. Enlarging uses a cubic pass
 * blended with a diagonal-split triangle by an edge "strength", which also carries over from the
 * previous enlarged frame when little moved. Shrinking uses an area average. The fitted picture is
 * centred on black and re-encoded. Helpers write and read AVIs, make synthetic or ffmpeg frames
 * and count temporary files. The tests also cover pass-through, ffprobe validity, progress order,
 * refusals, cancellation, cleanup and the exposed cubic_taps and upscale_rows.
 */
#include "tarn_core/video/reconstruct.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "support/test_support.h"
#include "tarn_core/video/avi.h"
#include "video/avi_builder.h"

namespace tarn_core::video::reconstruct {
namespace {

namespace fs = std::filesystem;
using avi::AviReader;
using avi::AviWriter;
using runtime::Stage;
using tarn_test::avi::gradient;
using tarn_test::avi::jpeg;

// ---- A plain, unoptimised rendering of the enlargement, frame by frame, to compare bytes with.

struct Rgb {
  // Packed RGB, three bytes per pixel in row-major order; at does no bounds check.
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  const uint8_t* at(int x, int y) const { return &px[(size_t(y) * w + x) * 3]; }
};

// The header gives the size before the buffer is allocated. A pitch of 0 lets TurboJPEG take the
// row length as w * 3.
Rgb ref_decode(const std::string& j) {
  tjhandle t = tjInitDecompress();
  Rgb r;
  int ss = 0, cs = 0;
  tjDecompressHeader3(t, reinterpret_cast<const unsigned char*>(j.data()), j.size(), &r.w, &r.h,
                      &ss, &cs);
  r.px.resize(size_t(r.w) * r.h * 3);
  tjDecompress2(t, reinterpret_cast<const unsigned char*>(j.data()), j.size(), r.px.data(), r.w, 0,
                r.h, TJPF_RGB, 0);
  tjDestroy(t);
  return r;
}

// Quality 95 with 4:4:4 sampling, through the same jpeg helper as the inputs; the output under
// test must be encoded identically for the bytes to match.
std::string ref_encode(const Rgb& r) { return jpeg(r.px, r.w, r.h, 95, TJSAMP_444); }

// Mean absolute difference over the three channels, from 0 to 255.
float ref_diff(const uint8_t* p, const uint8_t* q) {
  return float(std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2])) / 3.0f;
}

// Holds the strength map and the decoded source of the last enlarged frame, so the next one can
// blend toward it. present is false at the start and after a shrink.
struct RefPrevious {
  bool present = false;
  std::vector<float> strength;
  Rgb picture;
};

// Looks at each pixel's 2x2 cell, clamped at the last row and column: a is top-left, b right, c
// below, d diagonal. edge rises from 0 when the largest side difference is 12 to 1 when it is 48.
// ratio compares the two diagonal differences. Strength is edge * ratio², positive when the a-d
// diagonal is the smoother one, negative when b-c is, and 0 on a tie. Example from the test below:
// the sides give m = 180, so edge is 1; d1 = 0 and d2 = 90, so strength is (90/91)².
std::vector<float> ref_strength(const Rgb& s, const RefPrevious& prev) {
  std::vector<float> out(size_t(s.w) * s.h);
  const bool motion_term = prev.present && prev.picture.w == s.w && prev.picture.h == s.h;
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      const int x1 = std::min(x + 1, s.w - 1), y1 = std::min(y + 1, s.h - 1);
      const uint8_t *a = s.at(x, y), *b = s.at(x1, y), *c = s.at(x, y1), *d = s.at(x1, y1);
      const float m = std::max({ref_diff(a, b), ref_diff(a, c), ref_diff(d, b), ref_diff(d, c)});
      const float edge = std::clamp((m - 12.0f) / 36.0f, 0.0f, 1.0f);
      const float d1 = ref_diff(a, d), d2 = ref_diff(b, c);
      const float ratio = std::fabs(d1 - d2) / (d1 + d2 + 1.0f);
      float st = edge * (ratio * ratio);
      if (d1 == d2) st = 0.0f;
      else if (!(d1 < d2)) st = -st;
      // Used only when the previous enlarged frame has the same size. motion is the largest
      // channel change over the cell's four corners. k falls from 0.35 at no motion to 0 at 12 or
      // more; for example, motion 6 gives k = 0.175 of the old strength.
      if (motion_term) {
        int motion = 0;
        const std::pair<int, int> corners[] = {{x, y}, {x1, y}, {x, y1}, {x1, y1}};
        for (auto [cx, cy] : corners) {
          for (int ch = 0; ch < 3; ++ch) {
            motion = std::max(motion, std::abs(s.at(cx, cy)[ch] - prev.picture.at(cx, cy)[ch]));
          }
        }
        const float k = std::clamp(1.0f - float(motion) / 12.0f, 0.0f, 1.0f) * 0.35f;
        st = k * prev.strength[size_t(y) * s.w + x] + (1.0f - k) * st;
      }
      out[size_t(y) * s.w + x] = st;
    }
  }
  return out;
}

// Four source indices with their cubic weights, plus the fraction t between i[1] and i[2].
struct RefTap {
  int i[4];
  float w[4];
  float t;
};

// Output j maps to source position (j + 0.5) * n / m - 0.5, so pixel centres line up; the position
// is clamped to [0, n - 1]. For n = 4 and m = 8: j = 0 gives -0.25, clamped to 0 with t = 0, so
// weights 0, 1, 0, 0; j = 7 gives 3.25, clamped to 3, so indices 2, 3, 3, 3. The cubic weights sum
// to 1.
std::vector<RefTap> ref_taps(int n, int m) {
  std::vector<RefTap> taps;
  for (int j = 0; j < m; ++j) {
    float r = (float(j) + 0.5f) * float(n) / float(m) - 0.5f;
    r = std::clamp(r, 0.0f, float(n - 1));
    const float f = std::floor(r);
    const float t = r - f;
    RefTap tap;
    for (int k = 0; k < 4; ++k) tap.i[k] = std::clamp(int(f) - 1 + k, 0, n - 1);
    tap.w[0] = -0.5f * (t * t * t) + t * t - 0.5f * t;
    tap.w[1] = 1.5f * (t * t * t) - 2.5f * (t * t) + 1.0f;
    tap.w[2] = -1.5f * (t * t * t) + 2.0f * (t * t) + 0.5f * t;
    tap.w[3] = 0.5f * (t * t * t) - 0.5f * (t * t);
    tap.t = t;
    taps.push_back(tap);
  }
  return taps;
}

// First a horizontal cubic pass fills hb, which is source height by output width. Each output
// pixel then gets a vertical cubic, clamped to the range of its four nearest source pixels so it
// cannot overshoot. The strength sign picks the triangle split: non-negative splits along TL-BR,
// negative along TR-BL. The result moves from the clamped cubic toward the triangle value by
// |sigma|, so sigma 0 is pure cubic and 1 is pure triangle.
Rgb ref_enlarge(const Rgb& s, int ow, int oh, const std::vector<float>& strength) {
  const auto cols = ref_taps(s.w, ow), rows = ref_taps(s.h, oh);
  std::vector<float> hb(size_t(s.h) * ow * 3);
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < ow; ++x) {
      for (int c = 0; c < 3; ++c) {
        float v = 0.0f;
        for (int k = 0; k < 4; ++k) v += cols[x].w[k] * float(s.at(cols[x].i[k], y)[c]);
        hb[(size_t(y) * ow + x) * 3 + c] = v;
      }
    }
  }
  Rgb out{ow, oh, std::vector<uint8_t>(size_t(ow) * oh * 3)};
  for (int Y = 0; Y < oh; ++Y) {
    const RefTap& ry = rows[Y];
    for (int X = 0; X < ow; ++X) {
      const RefTap& rx = cols[X];
      const int fx = rx.i[1], fx1 = rx.i[2], fy = ry.i[1], fy1 = ry.i[2];
      const float tx = rx.t, ty = ry.t;
      for (int c = 0; c < 3; ++c) {
        const float TL = s.at(fx, fy)[c], TR = s.at(fx1, fy)[c], BL = s.at(fx, fy1)[c],
                    BR = s.at(fx1, fy1)[c];
        const float lo = std::min({TL, TR, BL, BR}), hi = std::max({TL, TR, BL, BR});
        float V = 0.0f;
        for (int k = 0; k < 4; ++k) V += ry.w[k] * hb[(size_t(ry.i[k]) * ow + X) * 3 + c];
        const float Vc = std::clamp(V, lo, hi);
        // Strength is read at the cell's top-left source pixel, the tap index i[1] on both axes.
        const float sigma = strength[size_t(fy) * s.w + fx];
        float O;
        if (sigma >= 0 && tx >= ty) O = TL * (1 - tx) + TR * (tx - ty) + BR * ty;
        else if (sigma >= 0) O = TL * (1 - ty) + BL * (ty - tx) + BR * tx;
        else if (tx + ty <= 1) O = TL * (1 - tx - ty) + TR * tx + BL * ty;
        else O = TR * (1 - ty) + BL * (1 - tx) + BR * (tx + ty - 1);
        const float v = std::round(Vc + std::fabs(sigma) * (O - Vc));
        out.px[(size_t(Y) * ow + X) * 3 + c] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// An area average: each output pixel weights every source pixel it covers by the overlap ox * oy,
// then divides by rx * ry. Going from 1920 to 1280, rx = 1.5, so X = 0 takes all of column 0 and
// half of column 1.
Rgb ref_shrink(const Rgb& s, int ow, int oh) {
  const double rx = double(s.w) / ow, ry = double(s.h) / oh;
  Rgb out{ow, oh, std::vector<uint8_t>(size_t(ow) * oh * 3)};
  for (int Y = 0; Y < oh; ++Y) {
    for (int X = 0; X < ow; ++X) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = int(std::floor(Y * ry)); j <= std::min(int(std::ceil((Y + 1) * ry)) - 1, s.h - 1); ++j) {
          const double oy = std::min((Y + 1) * ry, double(j + 1)) - std::max(Y * ry, double(j));
          for (int i = int(std::floor(X * rx)); i <= std::min(int(std::ceil((X + 1) * rx)) - 1, s.w - 1); ++i) {
            const double ox = std::min((X + 1) * rx, double(i + 1)) - std::max(X * rx, double(i));
            sum += ox * oy * s.at(i, j)[c];
          }
        }
        out.px[(size_t(Y) * ow + X) * 3 + c] = uint8_t(std::clamp(std::round(sum / (rx * ry)), 0.0, 255.0));
      }
    }
  }
  return out;
}

// Every frame of the reconstruction of `frames` into a W x H box, as JPEG bytes.
std::vector<std::string> ref_reconstruct(const std::vector<std::string>& frames, int W, int H) {
  std::vector<std::string> out;
  RefPrevious prev;
  for (const auto& f : frames) {
    Rgb s = ref_decode(f);
    // A frame already at the box size is passed on as the same bytes, not re-encoded, and prev is
    // left as it was.
    if (s.w == W && s.h == H) {
      out.push_back(f);
      continue;
    }
    int ow, oh;
    // Compares aspect ratios by cross-multiplying in 64 bits. The wider side fills the box, and
    // the other is rounded to the nearest pixel, at least 1. Examples: 3000x200 into 1280x720
    // gives (256000 + 1500) / 3000 = 85; 832x480 into 720p gives (599040 + 240) / 480 = 1248.
    if (int64_t(s.w) * H > int64_t(s.h) * W) {
      ow = W;
      oh = std::max<int64_t>((int64_t(s.h) * W + s.w / 2) / s.w, 1);
    } else {
      oh = H;
      ow = std::max<int64_t>((int64_t(s.w) * H + s.h / 2) / s.h, 1);
    }
    Rgb fitted;
    // Enlarges only when neither side shrinks, otherwise shrinks. Clearing prev after a shrink
    // keeps the motion blend from reaching across it.
    if (ow >= s.w && oh >= s.h) {
      auto st = ref_strength(s, prev);
      fitted = ref_enlarge(s, ow, oh, st);
      prev = {true, std::move(st), s};
    } else {
      fitted = ref_shrink(s, ow, oh);
      prev = {};
    }
    // Black box. Integer halving puts any odd leftover margin pixel on the right or bottom.
    Rgb box{W, H, std::vector<uint8_t>(size_t(W) * H * 3, 0)};
    const int left = (W - ow) / 2, top = (H - oh) / 2;
    for (int y = 0; y < oh; ++y) {
      std::copy_n(&fitted.px[size_t(y) * ow * 3], size_t(ow) * 3, &box.px[(size_t(top + y) * W + left) * 3]);
    }
    out.push_back(ref_encode(box));
  }
  return out;
}

// ---- Helpers.

void write_clip(const fs::path& p, uint32_t w, uint32_t h, uint32_t rate, uint32_t scale,
                const std::vector<std::string>& frames) {
  // O_TRUNC makes a reused path start empty. rate and scale give rate/scale fps, as in the 25/2
  // refusal case. A failed ASSERT here leaves only this helper, so the calling test carries on.
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto writer = AviWriter::create(avi::File(fd), w, h, rate, scale, uint32_t(frames.size()));
  ASSERT_TRUE(writer.ok()) << writer.error().full();
  for (const auto& f : frames) ASSERT_TRUE(writer->write_frame(f).ok());
  ASSERT_TRUE(std::move(*writer).finish().ok());
}

// Gives back an empty list when the AVI cannot be opened, after a non-fatal failure; otherwise
// reads every frame by index.
std::vector<std::string> read_frames(const fs::path& p) {
  auto r = AviReader::open(p, rt::CancellationToken::none());
  EXPECT_TRUE(r.ok()) << r.error().full();
  std::vector<std::string> out;
  if (!r.ok()) return out;
  for (uint32_t i = 0; i < r->frame_count(); ++i) out.push_back(*r->read_frame(i));
  return out;
}

std::vector<std::string> synthetic_frames(int w, int h, int n) {
  std::vector<std::string> frames;
  for (int i = 0; i < n; ++i) frames.push_back(jpeg(gradient(w, h, i == 2 ? 1 : 3 * i), w, h));
  return frames;
}

// Runs ffmpeg's testsrc2 source at 16 fps, encoded as MJPEG into ff.avi in dir, then reads the
// frames back. ffmpeg must be on the PATH, and the path is single-quoted for the shell.
std::vector<std::string> ffmpeg_frames(const fs::path& dir, int w, int h, int n) {
  const fs::path p = dir / "ff.avi";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=16 -frames:v " + std::to_string(n) +
                          " -c:v mjpeg -q:v 3 '" + p.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_frames(p);
}

// Counts entries in dir whose names begin with ".tarn-resolution-".
size_t temp_files(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".tarn-resolution-", 0) == 0) ++n;
  }
  return n;
}

// Reads the command's standard output to the end; the unique_ptr closes the pipe with pclose.
std::string run_capture(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  char buf[4096];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, k);
  return out;
}

// ---- Tests.

TEST(Reconstruct, ReferenceStrengthOfTheDiagonalCell) {
  // a = d = 0, b = 90, c = 180 in every channel: strength (90 / 91)^2 along the falling diagonal.
  Rgb s{2, 2, {0, 0, 0, 90, 90, 90, 180, 180, 180, 0, 0, 0}};
  const auto st = ref_strength(s, {});
  EXPECT_NEAR(st[0], (90.0f / 91.0f) * (90.0f / 91.0f), 1e-6);
  EXPECT_GT(st[0], 0.97f);
  // The same picture as before means zero motion and k = 0.35, and blending equal strengths must
  // give the same value back.
  RefPrevious still{true, st, s};
  const auto again = ref_strength(s, still);
  EXPECT_FLOAT_EQ(again[0], 0.35f * st[0] + 0.65f * st[0]);
}

// fitted_w and fitted_h are the picture size inside the box, used only for the centring check. The
// ffmpeg cases use real encoder output instead of gradients.
TEST(Reconstruct, MatchesThePlainRenderingFrameForFrame) {
  struct Case {
    const char* name;
    int w, h, frames;
    bool ffmpeg;
    Resolution res;
    int fitted_w, fitted_h;
  };
  const Case cases[] = {
      {"64x64 to 720p", 64, 64, 4, false, Resolution::P720, 720, 720},
      {"832x480 to 720p", 832, 480, 3, true, Resolution::P720, 1248, 720},
      {"832x480 to 4k", 832, 480, 2, true, Resolution::K4, 3744, 2160},
      {"64x64 to 4k", 64, 64, 2, true, Resolution::K4, 2160, 2160},
      {"1920x1080 to 720p shrinks", 1920, 1080, 2, false, Resolution::P720, 1280, 720},
      {"odd 97x61 to 1080p", 97, 61, 4, false, Resolution::P1080, 1717, 1080},
      {"tall 61x97 to 720p", 61, 97, 3, false, Resolution::P720, 453, 720},
      {"one pixel to 720p", 1, 1, 2, false, Resolution::P720, 720, 720},
      {"wider than the box, shorter", 3000, 200, 2, false, Resolution::P720, 1280, 85},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir tmp;
    const auto frames = c.ffmpeg ? ffmpeg_frames(tmp.path(), c.w, c.h, c.frames)
                                 : synthetic_frames(c.w, c.h, c.frames);
    ASSERT_EQ(int(frames.size()), c.frames);
    write_clip(tmp / "native.avi", c.w, c.h, 16, 1, frames);
    // A null progress callback is accepted.
    auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", c.res, nullptr, rt::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << r.error().full();
    const int W = int(box_width(c.res)), H = int(box_height(c.res));
    EXPECT_EQ(r->width, uint32_t(W));
    EXPECT_EQ(r->height, uint32_t(H));
    EXPECT_EQ(r->source_width, uint32_t(c.w));
    EXPECT_EQ(r->source_height, uint32_t(c.h));
    EXPECT_EQ(r->frames, uint32_t(c.frames));
    EXPECT_EQ(r->fps, 16u);

    auto reader = AviReader::open(tmp / "out.avi", rt::CancellationToken::none());
    ASSERT_TRUE(reader.ok()) << reader.error().full();
    EXPECT_EQ(reader->width(), uint32_t(W));
    EXPECT_EQ(reader->height(), uint32_t(H));
    EXPECT_EQ(reader->rate(), 16u);
    EXPECT_EQ(reader->scale(), 1u);
    const auto ours = read_frames(tmp / "out.avi");
    const auto expected = ref_reconstruct(frames, W, H);
    ASSERT_EQ(ours.size(), expected.size());
    // The output must match the reference byte for byte, so decoding, arithmetic and encoding
    // settings all have to agree.
    for (size_t i = 0; i < ours.size(); ++i) EXPECT_TRUE(ours[i] == expected[i]) << "frame " << i;

    // The fitted picture sits centred on black.
    const Rgb first = ref_decode(ours[0]);
    const int left = (W - c.fitted_w) / 2, top = (H - c.fitted_h) / 2;
    // Allows an 8-pixel band around the picture, where JPEG blocks can bleed. Pixels beyond it
    // must be near black (at most 2), and the inside must show some picture (above 10).
    int margin_max = 0, inside_max = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const int v = std::max({first.at(x, y)[0], first.at(x, y)[1], first.at(x, y)[2]});
        const bool far_outside = x < left - 8 || x >= left + c.fitted_w + 8 || y < top - 8 ||
                                 y >= top + c.fitted_h + 8;
        if (far_outside) margin_max = std::max(margin_max, v);
        else inside_max = std::max(inside_max, v);
      }
    }
    EXPECT_LE(margin_max, 2);
    EXPECT_GT(inside_max, 10);
  }
}

// At box size the frames come out byte-identical, and a rate of 24 is kept.
TEST(Reconstruct, FramesAtTheBoxSizePassThroughUnchanged) {
  tarn_test::TempDir tmp;
  const auto frames = synthetic_frames(1280, 720, 3);
  write_clip(tmp / "native.avi", 1280, 720, 24, 1, frames);
  auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::P720, nullptr,
                       rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(read_frames(tmp / "out.avi"), frames);
}

// ffprobe with -count_frames decodes every frame. ffmpeg decodes to the null muxer at warning
// level and must print nothing. A 64x64 clip in the 720p box comes out 1280x720.
TEST(Reconstruct, OurOutputPassesFfprobeAndFfmpeg) {
  tarn_test::TempDir tmp;
  write_clip(tmp / "native.avi", 64, 64, 16, 1, synthetic_frames(64, 64, 5));
  auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::P720, nullptr,
                       rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::string out = (tmp / "out.avi").string();
  EXPECT_EQ(run_capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                        "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
                        out + "' 2>&1"),
            "codec_name=mjpeg\nwidth=1280\nheight=720\nr_frame_rate=16/1\nnb_read_frames=5\n");
  EXPECT_EQ(run_capture("ffmpeg -nostdin -v warning -i '" + out + "' -f null - 2>&1"), "");
}

// One Reconstructing report before the first frame and one after each frame, then a single Saving
// report with 0 of 0.
TEST(Reconstruct, ReportsProgressInOrder) {
  tarn_test::TempDir tmp;
  write_clip(tmp / "native.avi", 32, 32, 8, 1, synthetic_frames(32, 32, 3));
  std::vector<std::tuple<Stage, uint32_t, uint32_t>> seen;
  auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::P720,
                       [&](Stage s, uint32_t d, uint32_t t) { seen.emplace_back(s, d, t); },
                       rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::vector<std::tuple<Stage, uint32_t, uint32_t>> expected = {
      {Stage::Reconstructing, 0, 3}, {Stage::Reconstructing, 1, 3}, {Stage::Reconstructing, 2, 3},
      {Stage::Reconstructing, 3, 3}, {Stage::Saving, 0, 0}};
  EXPECT_EQ(seen, expected);
}

// A fractional rate and a mid-clip size change fail with a one-part chain. A frame larger than its
// header, or one that is not a JPEG, fails decoding with a two-part chain. None of them leaves
// output or a temporary file in the videos folder.
TEST(Reconstruct, Refusals) {
  struct Case {
    const char* name;
    uint32_t w, h, rate, scale;
    std::vector<std::string> frames;
    std::string error;
    size_t chain;
  };
  const std::string small = jpeg(gradient(32, 32), 32, 32);
  const std::string big = jpeg(gradient(128, 128), 128, 128);
  const Case cases[] = {
      {"fractional rate", 64, 64, 25, 2, {jpeg(gradient(64, 64), 64, 64)}, "The generated video's frame rate must be a whole number", 1},
      {"smaller frame", 64, 64, 16, 1, {jpeg(gradient(64, 64), 64, 64), small}, "Video frame dimensions changed mid-clip", 1},
      {"larger frame", 64, 64, 16, 1, {big}, "Could not decode the generated video frame", 2},
      {"not a JPEG", 64, 64, 16, 1, {"this is no picture"}, "Could not decode the generated video frame", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir tmp;
    write_clip(tmp / "native.avi", c.w, c.h, c.rate, c.scale, c.frames);
    fs::create_directories(tmp / "videos");
    auto r = reconstruct(tmp / "native.avi", tmp / "videos/out.avi", Resolution::P720, nullptr,
                         rt::CancellationToken::none());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().chain().size(), c.chain) << r.error().full();
    EXPECT_FALSE(fs::exists(tmp / "videos/out.avi"));
    EXPECT_EQ(temp_files(tmp / "videos"), 0u);
  }
}

// A bare file name with no folder is refused, and nothing is written in the working folder.
TEST(Reconstruct, OutputWithoutAFolder) {
  tarn_test::TempDir tmp;
  write_clip(tmp / "native.avi", 16, 16, 16, 1, synthetic_frames(16, 16, 1));
  auto r = reconstruct(tmp / "native.avi", "clip.avi", Resolution::P720, nullptr,
                       rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Output video needs a folder");
  EXPECT_FALSE(fs::exists("clip.avi"));
}

// An existing output is never replaced. Saving fails with a two-part chain, the old content stays,
// and the temporary file is removed.
TEST(Reconstruct, ExistingOutputIsLeftAlone) {
  tarn_test::TempDir tmp;
  write_clip(tmp / "native.avi", 32, 32, 16, 1, synthetic_frames(32, 32, 2));
  tarn_test::write_file(tmp / "out.avi", "keep me");
  auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::P720, nullptr,
                       rt::CancellationToken::none());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not save the reconstructed video");
  EXPECT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(tarn_test::read_file(tmp / "out.avi"), "keep me");
  EXPECT_EQ(temp_files(tmp.path()), 0u);
}

// Cancels from inside the progress callback at the chosen stage and count. 4K makes these 64x64
// frames enlarge, and a token cancelled before the call must stop it too.
TEST(Reconstruct, CancelStopsAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    Stage stage;
    uint32_t done;
  };
  const Case cases[] = {{"before the first frame", Stage::Reconstructing, 0},
                        {"mid-clip", Stage::Reconstructing, 1},
                        {"while saving", Stage::Saving, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir tmp;
    write_clip(tmp / "native.avi", 64, 64, 16, 1, synthetic_frames(64, 64, 6));
    rt::CancellationToken token;
    auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::K4,
                         [&](Stage s, uint32_t d, uint32_t) {
                           if (s == c.stage && d == c.done) token.cancel();
                         },
                         token);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(runtime::is_stopped(r.error())) << r.error().full();
    EXPECT_FALSE(fs::exists(tmp / "out.avi"));
    EXPECT_EQ(temp_files(tmp.path()), 0u);
  }
  tarn_test::TempDir tmp;
  write_clip(tmp / "native.avi", 16, 16, 16, 1, synthetic_frames(16, 16, 1));
  rt::CancellationToken token;
  token.cancel();
  auto r = reconstruct(tmp / "native.avi", tmp / "out.avi", Resolution::P720, nullptr, token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::is_stopped(r.error()));
  EXPECT_EQ(temp_files(tmp.path()), 0u);
}

// A uniform source of 100 with zero strength must give 100 everywhere. With the token already
// cancelled, the same call returns a stopped error instead.
TEST(Reconstruct, UpscaleRowsStopsAtTheNextRow) {
  const std::vector<uint8_t> src(4 * 4 * 3, 100);
  const std::vector<float> strength(16, 0.0f);
  const auto cols = cubic_taps(4, 8, 0, 8), rows = cubic_taps(4, 8, 0, 8);
  std::vector<float> hbuf(4 * 8 * 3, 100.0f);
  std::vector<uint8_t> out(8 * 8 * 3, 0);
  // hbuf is filled with 100, the horizontal-pass result for a uniform source, so the rows can be
  // computed alone. 8 * 3 is one output row in bytes.
  const UpscaleInput in{src.data(), strength.data(), hbuf.data(), 0, cols.data(), rows.data(),
                        4, 4, 8, 8, out.data(), 8 * 3};
  ASSERT_TRUE(upscale_rows(in, 0, 8, rt::CancellationToken::none()).ok());
  EXPECT_EQ(out, std::vector<uint8_t>(8 * 8 * 3, 100));
  rt::CancellationToken token;
  token.cancel();
  auto r = upscale_rows(in, 0, 8, token);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(runtime::is_stopped(r.error()));
}

// cubic_taps(n, m, from, to) returns the taps for outputs from to to - 1: (4, 8, 3, 5) gives two
// taps equal to taps[3] and taps[4]. Edge indices are clamped, and every tap's weights sum to 1.
TEST(Reconstruct, CubicTapsClampAtTheEdges) {
  const auto taps = cubic_taps(4, 8, 0, 8);
  ASSERT_EQ(taps.size(), 8u);
  EXPECT_EQ(taps[0].i0, 0u);
  EXPECT_EQ(taps[0].i1, 0u);
  EXPECT_FLOAT_EQ(taps[0].t, 0.0f);
  EXPECT_EQ(taps[7].i1, 3u);
  EXPECT_EQ(taps[7].i3, 3u);
  for (const Tap& t : taps) EXPECT_NEAR(t.w0 + t.w1 + t.w2 + t.w3, 1.0f, 1e-6);
  const auto part = cubic_taps(4, 8, 3, 5);
  ASSERT_EQ(part.size(), 2u);
  EXPECT_EQ(part[0].i1, taps[3].i1);
  EXPECT_FLOAT_EQ(part[1].t, taps[4].t);
}

// The job owns the TempFolder that holds the native clip, and the folder must be gone after
// success or failure. When out.avi is already taken the job fails, but the existing file stays, so
// the final exists check holds either way.
TEST(ReconstructJob, RemovesTheNativeFolderWhateverTheResult) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    tarn_test::TempDir tmp;
    auto folder = fsutil::TempFolder::create_in(tmp.path(), ".native-");
    ASSERT_TRUE(folder.ok());
    const fs::path native_dir = folder->path();
    write_clip(native_dir / "native.avi", 16, 16, 16, 1, synthetic_frames(16, 16, 2));
    if (fails) tarn_test::write_file(tmp / "out.avi", "taken");
    ReconstructJob job{native_dir / "native.avi", tmp / "out.avi", std::move(*folder), nullptr,
                       rt::CancellationToken::none(), Resolution::P720};
    auto r = reconstruct_job(std::move(job));
    EXPECT_EQ(r.ok(), !fails);
    EXPECT_FALSE(fs::exists(native_dir));
    EXPECT_TRUE(fs::exists(tmp / "out.avi"));
  }
}

}  // namespace
}  // namespace tarn_core::video::reconstruct
