/*
 * Exercises the AVI writer and reader: the writer's exact bytes, padding, argument limits,
 * refusals and 4 GB ceiling, plus playback by the ffprobe and ffmpeg tools. The reader is tested
 * on ffmpeg clips, on its own clips and on hand-built malformed files. Writer tests mostly go
 * through write_clip, which calls create, then write_frame once per declared frame, then finish,
 * and inspect bytes with the builder's little-endian readers. Reader tests write builder-made
 * bytes to a temporary directory and compare the exact message from AviReader::open.
 */
#include "tarn_core/video/avi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "support/test_support.h"
#include "tarn_core/runtime/video_engine.h"
#include "video/avi_builder.h"

namespace tarn_core::video::avi {
namespace {

namespace fs = std::filesystem;
using namespace tarn_test::avi;

// O_TRUNC gives each test an empty file, so later size checks see only what the writer wrote.
File open_rw(const fs::path& p) {
  return File(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Collects the command's standard output until end of file. Commands append 2>&1 where stderr
// matters, and pclose runs when pipe leaves scope.
std::string run_capture(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// An ASSERT failure returns only from this helper, so the calling test keeps running on a partly
// written clip. finish consumes the writer as an rvalue.
void write_clip(const fs::path& p, uint32_t w, uint32_t h, uint32_t rate, uint32_t scale,
                const std::vector<std::string>& frames) {
  auto writer = AviWriter::create(open_rw(p), w, h, rate, scale, uint32_t(frames.size()));
  ASSERT_TRUE(writer.ok()) << writer.error().full();
  for (const auto& f : frames) ASSERT_TRUE(writer->write_frame(f).ok());
  ASSERT_TRUE(std::move(*writer).finish().ok());
}

// An even and an odd frame length cover the pad byte after the frame and its shift of every later
// offset.
TEST(AviWriter, OneFrameLayoutByteForByte) {
  for (size_t n : {1000u, 1001u}) {
    SCOPED_TRACE(n);
    tarn_test::TempDir tmp;
    const std::string frame(n, '\x5a');
    write_clip(tmp / "a.avi", 64, 64, 8, 1, {frame});
    const std::string b = tarn_test::read_file(tmp / "a.avi");
    const size_t pad = n % 2;
    // 224 header bytes are the 12-byte RIFF head, the 200-byte hdrl list and the 12-byte movi
    // head. For n = 1001 the total is 224 + 8 + 1001 + 1 + 8 + 16 = 1258.
    ASSERT_EQ(b.size(), 224 + 8 + n + pad + 8 + 16);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(b.substr(8, 4), "AVI ");
    EXPECT_EQ(b.substr(12, 4), "LIST");
    // hdrl holds its type, the 64-byte avih chunk and the 124-byte strl list: 4 + 64 + 124 = 192.
    EXPECT_EQ(u32_at(b, 16), 192u);
    EXPECT_EQ(b.substr(20, 4), "hdrl");
    EXPECT_EQ(b.substr(24, 4), "avih");
    EXPECT_EQ(u32_at(b, 28), 56u);
    // The first word is 1,000,000 / 8 microseconds per frame for rate 8, and 12288 is 64 * 64 * 3.
    const uint32_t avih_expect[14] = {125000, 0, 0, 0x10, 1, 0, 1, 12288, 64, 64, 0, 0, 0, 0};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(u32_at(b, 32 + 4 * i), avih_expect[i]) << "avih " << i;
    EXPECT_EQ(b.substr(88, 4), "LIST");
    EXPECT_EQ(u32_at(b, 92), 116u);
    EXPECT_EQ(b.substr(96, 4), "strl");
    EXPECT_EQ(b.substr(100, 4), "strh");
    EXPECT_EQ(u32_at(b, 104), 56u);
    EXPECT_EQ(b.substr(108, 8), "vidsMJPG");
    EXPECT_EQ(u32_at(b, 116), 0u);    // flags
    EXPECT_EQ(u32_at(b, 120), 0u);    // priority, language
    EXPECT_EQ(u32_at(b, 124), 0u);    // initial frames
    EXPECT_EQ(u32_at(b, 128), 1u);    // scale
    EXPECT_EQ(u32_at(b, 132), 8u);    // rate
    EXPECT_EQ(u32_at(b, 136), 0u);    // start
    EXPECT_EQ(u32_at(b, 140), 1u);    // length
    // From 144: suggested buffer size, quality stored as all ones, sample size, then the 16-bit
    // frame rectangle left, top, right, bottom.
    EXPECT_EQ(u32_at(b, 144), 12288u);
    EXPECT_EQ(u32_at(b, 148), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(b, 152), 0u);
    EXPECT_EQ(u16_at(b, 156), 0);
    EXPECT_EQ(u16_at(b, 158), 0);
    EXPECT_EQ(u16_at(b, 160), 64);
    EXPECT_EQ(u16_at(b, 162), 64);
    EXPECT_EQ(b.substr(164, 4), "strf");
    EXPECT_EQ(u32_at(b, 168), 40u);
    EXPECT_EQ(u32_at(b, 172), 40u);
    EXPECT_EQ(u32_at(b, 176), 64u);
    EXPECT_EQ(u32_at(b, 180), 64u);
    EXPECT_EQ(u16_at(b, 184), 1);
    EXPECT_EQ(u16_at(b, 186), 24);
    EXPECT_EQ(b.substr(188, 4), "MJPG");
    EXPECT_EQ(u32_at(b, 192), 12288u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u32_at(b, 196 + 4 * i), 0u);
    EXPECT_EQ(b.substr(212, 4), "LIST");
    // The movi size counts its type, the frame chunk header, the frame and its pad byte.
    EXPECT_EQ(u32_at(b, 216), 4 + 8 + n + pad);
    EXPECT_EQ(b.substr(220, 4), "movi");
    EXPECT_EQ(b.substr(224, 4), "00dc");
    EXPECT_EQ(u32_at(b, 228), n);
    EXPECT_EQ(b.substr(232, n), frame);
    if (pad) {
      EXPECT_EQ(b[232 + n], '\0');
    }
    const size_t idx = 232 + n + pad;
    EXPECT_EQ(b.substr(idx, 4), "idx1");
    EXPECT_EQ(u32_at(b, idx + 4), 16u);
    EXPECT_EQ(b.substr(idx + 8, 4), "00dc");
    // 0x10 marks a keyframe. Offset 4 runs from the movi type at 220 to the frame chunk at 224.
    EXPECT_EQ(u32_at(b, idx + 12), 0x10u);
    EXPECT_EQ(u32_at(b, idx + 16), 4u);
    EXPECT_EQ(u32_at(b, idx + 20), n);
  }
}

// Frames of 7, 10 and 1 bytes: the 7-byte frame ends at 239 with a pad, so the second chunk starts
// at 240. The index offsets run 4, then 4 + 8 + 7 + 1 = 20, then 20 + 8 + 10 = 38.
TEST(AviWriter, OddFramePadsAndIndexesTheNextAtAnEvenOffset) {
  tarn_test::TempDir tmp;
  write_clip(tmp / "a.avi", 16, 16, 16, 1, {std::string(7, 'a'), std::string(10, 'b'), "c"});
  const std::string b = tarn_test::read_file(tmp / "a.avi");
  EXPECT_EQ(u32_at(b, 228), 7u);
  EXPECT_EQ(b[232 + 7], '\0');
  EXPECT_EQ(b.substr(240, 4), "00dc");
  const size_t idx = b.find("idx1");
  ASSERT_NE(idx, std::string::npos);
  EXPECT_EQ(u32_at(b, idx + 16), 4u);
  EXPECT_EQ(u32_at(b, idx + 32), 4u + 8 + 7 + 1);
  EXPECT_EQ(u32_at(b, idx + 48), 4u + 8 + 8 + 8 + 10);
  // The movi body starts with its type at 220 and ends where idx1 begins, so its size is idx -
  // 220.
  EXPECT_EQ(u32_at(b, 216), idx - 220);
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
}

// Frame counts up to 100000 and sides up to 8192 pass, while 0, 100001, 8193 and a zero rate or
// scale fail. A refusal leaves the file empty, and success writes the 224-byte header at once.
TEST(AviWriter, CreateLimits) {
  struct Case {
    uint32_t w, h, rate, scale, frames;
    bool ok;
  };
  const Case cases[] = {
      {64, 64, 16, 1, 100'000, true}, {8192, 8192, 16, 1, 1, true}, {64, 64, 16, 1, 0, false},
      {64, 64, 16, 1, 100'001, false}, {0, 64, 16, 1, 1, false},     {8193, 64, 16, 1, 1, false},
      {64, 0, 16, 1, 1, false},        {64, 8193, 16, 1, 1, false},  {64, 64, 0, 1, 1, false},
      {64, 64, 16, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.rate << "/" << c.scale << " "
                                    << c.frames);
    tarn_test::TempDir tmp;
    auto w = AviWriter::create(open_rw(tmp / "a.avi"), c.w, c.h, c.rate, c.scale, c.frames);
    EXPECT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error().message(), "Invalid output video dimensions or timing");
      EXPECT_EQ(fs::file_size(tmp / "a.avi"), 0u);
    } else {
      EXPECT_EQ(fs::file_size(tmp / "a.avi"), 224u);
    }
  }
}

TEST(AviWriter, FrameCountAndSizeRefusals) {
  tarn_test::TempDir tmp;
  {
    auto w = AviWriter::create(open_rw(tmp / "a.avi"), 16, 16, 16, 1, 2);
    ASSERT_TRUE(w.ok());
    // Only one of two declared frames is written, so finish must refuse.
    ASSERT_TRUE(w->write_frame("x").ok());
    auto r = std::move(*w).finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Output video is incomplete");
    // Sizes stay 0, so a reader refuses the remains.
    const std::string b = tarn_test::read_file(tmp / "a.avi");
    EXPECT_EQ(u32_at(b, 4), 0u);
    EXPECT_EQ(u32_at(b, 216), 0u);
    // The reader treats the zero sizes as a truncated file.
    auto rd = AviReader::open(tmp / "a.avi", rt::CancellationToken::none());
    ASSERT_FALSE(rd.ok());
    EXPECT_EQ(rd.error().message(), "Truncated or unsupported multi-part AVI");
  }
  {
    auto w = AviWriter::create(open_rw(tmp / "b.avi"), 16, 16, 16, 1, 1);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write_frame("x").ok());
    // The size taken before the extra frame shows the refused write added nothing.
    const auto size = fs::file_size(tmp / "b.avi");
    auto r = w->write_frame("y");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unexpected output video frame");
    EXPECT_EQ(fs::file_size(tmp / "b.avi"), size);
  }
  {
    auto w = AviWriter::create(open_rw(tmp / "c.avi"), 16, 16, 16, 1, 1);
    ASSERT_TRUE(w.ok());
    // One byte over kMaxFrameBytes gets the same message as an extra frame, and the file keeps
    // only its header.
    auto r = w->write_frame(std::string(kMaxFrameBytes + 1, 'z'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Unexpected output video frame");
    EXPECT_EQ(fs::file_size(tmp / "c.avi"), 224u);
  }
}

// The duplicate descriptor moves the shared file offset past the end without writing, so the limit
// is hit while the file holds 224 bytes.
TEST(AviWriter, FourGigabyteLimitLeavesTheFileAsItWas) {
  tarn_test::TempDir tmp;
  const int fd = ::open((tmp / "a.avi").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const int twin = ::dup(fd);  // shares the file position with the writer's handle
  auto w = AviWriter::create(File(fd), 16, 16, 16, 1, 10);
  ASSERT_TRUE(w.ok());
  const std::string frame(100, 'j');
  // p + n + 16 * 10 + 19 is one past the limit, then exactly at it.
  const off_t over = off_t(4'294'967'295LL - 100 - 160 - 19 + 1);
  ASSERT_EQ(::lseek(twin, over, SEEK_SET), over);
  auto r = w->write_frame(frame);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "This clip exceeds the 4 GB AVI limit");
  // The refused frame wrote nothing, and seeking alone does not grow the file.
  EXPECT_EQ(fs::file_size(tmp / "a.avi"), 224u);
  // One byte earlier the same sum lands exactly on the limit, which is still accepted.
  ASSERT_EQ(::lseek(twin, over - 1, SEEK_SET), over - 1);
  EXPECT_TRUE(w->write_frame(frame).ok());
  ::close(twin);
}

// Needs ffprobe and ffmpeg on the PATH. Counting frames and decoding to the null muxer must give
// the exact stream fields and no warnings.
TEST(AviWriter, FfprobeAndFfmpegReadOurClip) {
  tarn_test::TempDir tmp;
  std::vector<std::string> frames;
  for (int i = 0; i < 5; ++i) frames.push_back(jpeg(gradient(64, 48, i), 64, 48));
  write_clip(tmp / "a.avi", 64, 48, 16, 1, frames);
  const std::string probe = run_capture(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
      "stream=codec_name,width,height,r_frame_rate,nb_read_frames -of default=nw=1 '" +
      (tmp / "a.avi").string() + "' 2>&1");
  EXPECT_EQ(probe,
            "codec_name=mjpeg\nwidth=64\nheight=48\nr_frame_rate=16/1\nnb_read_frames=5\n");
  const std::string warnings =
      run_capture("ffmpeg -nostdin -v warning -i '" + (tmp / "a.avi").string() + "' -f null - 2>&1");
  EXPECT_EQ(warnings, "");
}

// Each case has ffmpeg encode a generated test pattern as MJPEG AVI, and std::system must return 0
// before the reader runs.
TEST(AviReader, ReadsClipsFfmpegWrites) {
  struct Case {
    const char* args;
    uint32_t w, h, frames, fps;
  };
  const Case cases[] = {
      {"-f lavfi -i testsrc2=size=160x96:rate=12 -frames:v 7 -c:v mjpeg", 160, 96, 7, 12},
      {"-f lavfi -i testsrc2=size=64x64:rate=16 -frames:v 3 -c:v mjpeg -q:v 2", 64, 64, 3, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tarn_test::TempDir tmp;
    const fs::path p = tmp / "in.avi";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y " + std::string(c.args) + " '" + p.string() + "'")
                              .c_str()),
              0);
    auto r = AviReader::open(p, rt::CancellationToken::none());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->width(), c.w);
    EXPECT_EQ(r->height(), c.h);
    EXPECT_EQ(r->frame_count(), c.frames);
    // ffmpeg's rate and scale need not be fps/1, so only their quotient is checked, with no
    // remainder.
    EXPECT_EQ(r->rate() / r->scale(), c.fps);
    EXPECT_EQ(r->rate() % r->scale(), 0u);
    for (uint32_t i = 0; i < r->frame_count(); ++i) {
      auto f = r->read_frame(i);
      ASSERT_TRUE(f.ok());
      // Each frame must begin with the JPEG start-of-image marker.
      EXPECT_EQ(f->substr(0, 2), "\xFF\xD8");
    }
  }
}

TEST(AviReader, RoundTripsOurFrames) {
  tarn_test::TempDir tmp;
  // Odd sizes 3 and 1 check that pad bytes never come back as frame data.
  const std::vector<std::string> frames = {"abc", std::string(4096, 'q'), "z"};
  write_clip(tmp / "a.avi", 32, 16, 25, 1, frames);
  auto r = AviReader::open(tmp / "a.avi", rt::CancellationToken::none());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->width(), 32u);
  EXPECT_EQ(r->height(), 16u);
  EXPECT_EQ(r->rate(), 25u);
  EXPECT_EQ(r->scale(), 1u);
  ASSERT_EQ(r->frame_count(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(*r->read_frame(i), frames[i]);
}

std::string nested_movi(int depth, const std::string& frames) {
  // depth counts lists inside the RIFF body; the innermost is "movi".
  std::string inner = list("movi", frames);
  // For depth 8 the loop wraps movi in seven rec lists, the deepest nesting accepted below.
  for (int i = 1; i < depth; ++i) inner = list("rec ", inner);
  return inner;
}

// Each accepted case must yield exactly jpeg-one and jpeg-two. That holds despite the 00db tag on
// the second, JUNK chunks, an audio chunk inside movi or rec lists around frames.
TEST(AviReader, AcceptsAndRefuses) {
  const std::string f1 = chunk("00dc", "jpeg-one");
  const std::string f2 = chunk("00db", "jpeg-two");
  const std::string head = hdrl(2, 64, 64);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted with 2 frames
  };
  // One stray byte after the RIFF body is refused as a truncated or multi-part file.
  std::string odd_tail = riff(head + list("movi", f1 + f2));
  odd_tail.push_back('\0');
  std::string not_avi = riff(head + list("movi", f1 + f2));
  // Offset 8 holds the RIFF form type.
  not_avi.replace(8, 4, "WAVE");
  // uint32_t(-64) stores -64 in two's complement, a top-down height the reader refuses.
  const std::string neg_h = [] {
    std::string s;
    put_u32(s, 40);
    put_u32(s, 64);
    put_u32(s, uint32_t(-64));
    put_u16(s, 1);
    put_u16(s, 24);
    s += "MJPG";
    s.resize(40, '\0');
    return chunk("strf", s);
  }();
  // Order matters: strf before avih is reported as inconsistent dimensions. An empty 00dc outside
  // movi is ignored, while one inside movi is refused. The reader refuses 8192x4096 although the
  // writer accepts 8192x8192.
  const Case cases[] = {
      {"plain", riff(head + list("movi", f1 + f2)), ""},
      {"rec lists, junk and index", riff(head + chunk("JUNK", "xyz") + list("movi", list("rec ", f1) + chunk("01wb", "au") + list("rec ", f2)) + chunk("idx1", "")), ""},
      {"lower-case mjpg", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh("vids", "mjpg") + strf(64, 64, "mjpg"))) + list("movi", f1 + f2)), ""},
      {"frames outside movi ignored", riff(head + chunk("00dc", "") + list("movi", f1 + f2)), ""},
      {"eight lists deep", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + strf(64, 64))) + nested_movi(8, f1 + f2)), ""},
      {"nine lists deep", riff(head + nested_movi(9, f1 + f2)), "AVI nesting is too deep"},
      {"trailing byte", odd_tail, "Truncated or unsupported multi-part AVI"},
      {"not AVI", not_avi, "The video engine did not produce an MJPEG AVI"},
      {"two streams", riff(list("hdrl", avih(2, 64, 64, 2) + list("strl", strh() + strf(64, 64))) + list("movi", f1 + f2)), "Only silent, single-stream generated videos are supported"},
      {"audio stream", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + strf(64, 64)) + list("strl", strh("auds", "\1\0\0\0"))) + list("movi", f1 + f2)), "Unsupported video codec; expected MJPEG"},
      {"other codec", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh("vids", "H264") + strf(64, 64))) + list("movi", f1 + f2)), "Unsupported video codec; expected MJPEG"},
      {"second video stream", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + strf(64, 64)) + list("strl", strh())) + list("movi", f1 + f2)), "Expected one MJPEG video stream"},
      {"no stream header", riff(list("hdrl", avih(2, 64, 64) + list("strl", strf(64, 64))) + list("movi", f1 + f2)), "Expected one MJPEG video stream"},
      {"other pixel format", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + strf(64, 64, "YUY2"))) + list("movi", f1 + f2)), "Unsupported AVI pixel format"},
      {"top-down height", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + neg_h)) + list("movi", f1 + f2)), "Inconsistent AVI frame dimensions"},
      {"format before main header", riff(list("hdrl", list("strl", strh() + strf(64, 64)) + avih(2, 64, 64)) + list("movi", f1 + f2)), "Inconsistent AVI frame dimensions"},
      {"second main header", riff(list("hdrl", avih(2, 64, 64) + avih(2, 64, 64) + list("strl", strh() + strf(64, 64))) + list("movi", f1 + f2)), "Invalid AVI main header"},
      {"short main header", riff(list("hdrl", chunk("avih", std::string(40, '\0')))), "Invalid AVI main header"},
      {"short stream header", riff(list("hdrl", avih(2, 64, 64) + list("strl", chunk("strh", "vidsMJPG")))), "Truncated AVI stream header"},
      {"short format", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh() + chunk("strf", "x")))), "Truncated AVI format header"},
      {"empty frame in movi", riff(head + list("movi", f1 + chunk("00dc", ""))), "AVI frame exceeds the reconstruction limit"},
      {"empty list", riff(head + chunk("LIST", "ab")), "Empty AVI list"},
      {"no frames", riff(list("hdrl", avih(0, 64, 64) + list("strl", strh() + strf(64, 64))) + list("movi", "")), "The video frame count does not match its header"},
      {"fewer frames than header", riff(list("hdrl", avih(3, 64, 64) + list("strl", strh() + strf(64, 64))) + list("movi", f1 + f2)), "The video frame count does not match its header"},
      {"huge picture", riff(list("hdrl", avih(2, 8192, 4096) + list("strl", strh() + strf(8192, 4096))) + list("movi", f1 + f2)), "Video frame dimensions exceed the reconstruction limit"},
      {"zero width", riff(list("hdrl", avih(2, 0, 64) + list("strl", strh() + strf(0, 64))) + list("movi", f1 + f2)), "Video frame dimensions exceed the reconstruction limit"},
      {"zero rate", riff(list("hdrl", avih(2, 64, 64) + list("strl", strh("vids", "MJPG", 1, 0) + strf(64, 64))) + list("movi", f1 + f2)), "Invalid video frame rate"},
      {"chunk past the end", riff(head + "00dc" + std::string("\x40\0\0\0", 4) + "abcd"), "Truncated AVI chunk"},
      {"half a chunk header", riff(head + "00dc"), "Truncated AVI chunk header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir tmp;
    tarn_test::write_file(tmp / "a.avi", c.bytes);
    auto r = AviReader::open(tmp / "a.avi", rt::CancellationToken::none());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().full();
      ASSERT_EQ(r->frame_count(), 2u);
      EXPECT_EQ(*r->read_frame(0), "jpeg-one");
      EXPECT_EQ(*r->read_frame(1), "jpeg-two");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Three failures: a missing file, whose error carries a chain of two entries; a four-byte file;
// and a token cancelled before open, which yields a stopped error.
TEST(AviReader, OpenFailuresCarryTheirCause) {
  tarn_test::TempDir tmp;
  auto missing = AviReader::open(tmp / "none.avi", rt::CancellationToken::none());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Could not open the native video");
  EXPECT_EQ(missing.error().chain().size(), 2u);

  tarn_test::write_file(tmp / "short.avi", "RIFF");
  auto short_file = AviReader::open(tmp / "short.avi", rt::CancellationToken::none());
  ASSERT_FALSE(short_file.ok());

  write_clip(tmp / "a.avi", 16, 16, 16, 1, {"x"});
  rt::CancellationToken token;
  token.cancel();
  auto cancelled = AviReader::open(tmp / "a.avi", token);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(runtime::is_stopped(cancelled.error()));
}

}  // namespace
}  // namespace tarn_core::video::avi
