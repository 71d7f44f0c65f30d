/*
 * Writes and reads single-stream MJPEG AVI files. AviWriter::create writes every header up to the
 * "movi" list type with zero sizes as placeholders. write_frame appends one "00dc" chunk per JPEG
 * and records its offset, and finish appends the "idx1" index and patches the RIFF and movi sizes
 * with positioned writes, so the calls must go create, write_frame once per declared frame, then
 * finish. AviReader::open checks the whole file once, walking its chunks recursively to gather the
 * header fields and every frame's position, and read_frame then reads a frame's bytes at that
 * position.
 */
#include "tarn_core/video/avi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::video::avi {
namespace {

// Where the movi LIST header starts in what create writes: 12 bytes of RIFF header plus the
// 200-byte hdrl list, which holds its 8-byte header, "hdrl", the 64-byte avih chunk and the
// 124-byte strl list.
constexpr uint64_t kMoviListPos = 212;
constexpr uint64_t kMoviFourccPos = 220;
// The keyframe flag put on every index entry, since each MJPEG frame is a whole picture of its
// own.
constexpr uint32_t kKeyFrame = 0x10;
// The largest value a 32-bit RIFF size can hold; write_frame refuses a frame that could carry the
// finished file past it.
constexpr uint64_t kMaxFileBytes = 4'294'967'295;
// Bounds walk's recursion, so a file of deeply nested lists is refused instead of exhausting the
// stack.
constexpr int kMaxDepth = 8;

// Numbers go out little-endian, low byte first, and get_u32 reads them back the same way.
void put_u16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_fourcc(std::string& b, const char* cc) { b.append(cc, 4); }

uint32_t get_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
bool is_fourcc(const unsigned char* p, const char* cc) { return std::memcmp(p, cc, 4) == 0; }

// Chunk: fourcc, body length, body, pad byte for an odd length.
void append_chunk(std::string& out, const char* cc, const std::string& body) {
  put_fourcc(out, cc);
  // The pad byte is not counted in the size; walk skips it by adding size % 2.
  put_u32(out, static_cast<uint32_t>(body.size()));
  out += body;
  if (body.size() % 2) out.push_back('\0');
}

// A list's body starts with its type, so its size counts the type.
std::string list_body(const char* type, const std::string& inner) {
  std::string b;
  put_fourcc(b, type);
  b += inner;
  return b;
}

Error io_error() { return Error::from_errno(errno); }

// Writes at a fixed offset without moving the file position, so finish can patch sizes near the
// start. A short write continues from where it stopped, and EINTR retries.
Result<void> pwrite_all(int fd, const void* data, size_t n, uint64_t off) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    p += w;
    off += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return ok();
}

// End of file before n bytes is an error, so every header read either gets all its bytes or stops
// the parse.
Result<void> pread_exact(int fd, void* data, size_t n, uint64_t off) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return io_error();
    }
    if (r == 0) return Error("failed to fill whole buffer");
    p += r;
    off += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return ok();
}

}  // namespace

Result<AviWriter> AviWriter::create(File file, uint32_t width, uint32_t height, uint32_t rate,
                                    uint32_t scale, uint32_t frames) {
  if (rate == 0 || scale == 0 || width < 1 || width > kMaxDimension || height < 1 ||
      height > kMaxDimension || frames < 1 || frames > kMaxFrames) {
    return Error("Invalid output video dimensions or timing");
  }
  // The size of one raw RGB frame, given as the suggested buffer size. At the largest 8192x8192 it
  // is 201,326,592, which still fits in 32 bits.
  const uint32_t frame_bytes = width * height * 3;

  std::string avih;
  // Microseconds per frame, computed in 64 bits because scale times a million can overflow 32;
  // scale 1 and rate 24 give 41666.
  put_u32(avih, static_cast<uint32_t>(uint64_t(scale) * 1'000'000 / rate));
  put_u32(avih, 0);        // max bytes per second
  put_u32(avih, 0);        // padding granularity
  put_u32(avih, 0x10);     // has index
  put_u32(avih, frames);   // total frames
  put_u32(avih, 0);        // initial frames
  put_u32(avih, 1);        // streams
  put_u32(avih, frame_bytes);
  put_u32(avih, width);
  put_u32(avih, height);
  for (int i = 0; i < 4; ++i) put_u32(avih, 0);

  std::string strh;
  put_fourcc(strh, "vids");
  put_fourcc(strh, "MJPG");
  put_u32(strh, 0);  // flags
  put_u16(strh, 0);  // priority
  put_u16(strh, 0);  // language
  put_u32(strh, 0);  // initial frames
  put_u32(strh, scale);
  put_u32(strh, rate);
  put_u32(strh, 0);  // start
  put_u32(strh, frames);
  put_u32(strh, frame_bytes);
  put_u32(strh, 0xFFFFFFFF);  // quality
  put_u32(strh, 0);           // sample size
  put_u16(strh, 0);
  put_u16(strh, 0);
  put_u16(strh, static_cast<uint16_t>(width));
  put_u16(strh, static_cast<uint16_t>(height));

  std::string strf;
  put_u32(strf, 40);
  put_u32(strf, width);
  put_u32(strf, height);
  put_u16(strf, 1);   // planes
  put_u16(strf, 24);  // bit count
  put_fourcc(strf, "MJPG");
  put_u32(strf, frame_bytes);
  for (int i = 0; i < 4; ++i) put_u32(strf, 0);

  std::string strl_inner;
  append_chunk(strl_inner, "strh", strh);
  append_chunk(strl_inner, "strf", strf);
  std::string hdrl_inner;
  append_chunk(hdrl_inner, "avih", avih);
  append_chunk(hdrl_inner, "LIST", list_body("strl", strl_inner));

  std::string head;
  put_fourcc(head, "RIFF");
  // RIFF size placeholder, which finish patches at offset 4 once the file length is known.
  put_u32(head, 0);
  put_fourcc(head, "AVI ");
  append_chunk(head, "LIST", list_body("hdrl", hdrl_inner));
  put_fourcc(head, "LIST");
  // movi size placeholder at offset 216, which finish patches at movi_pos_ + 4.
  put_u32(head, 0);
  put_fourcc(head, "movi");

  TARN_TRY(fsutil::write_fd(file.fd, head));
  return AviWriter(std::move(file), frames);
}

Result<void> AviWriter::write_frame(std::string_view jpeg) {
  const uint64_t n = jpeg.size();
  // Rejects an oversized frame and any frame past the count given to create, because avih and strh
  // already promise that count.
  if (n > kMaxFrameBytes || index_.size() >= frames_) return Error("Unexpected output video frame");
  // The chunk's header will begin at the current position, since everything so far has been
  // written in sequence.
  const off_t pos = ::lseek(file_.fd, 0, SEEK_CUR);
  if (pos < 0) return io_error();
  const uint64_t p = static_cast<uint64_t>(pos);
  // Leaves room for this chunk with its header and pad, and for the whole index at 16 bytes per
  // declared frame, so the sizes finish patches still fit in 32 bits.
  if (p + n + 16 * uint64_t(frames_) + 19 > kMaxFileBytes) {
    return Error("This clip exceeds the 4 GB AVI limit");
  }
  std::string head;
  put_fourcc(head, "00dc");
  TARN_TRY(fsutil::write_fd(file_.fd, head));
  head.clear();
  put_u32(head, static_cast<uint32_t>(n));
  TARN_TRY(fsutil::write_fd(file_.fd, head));
  TARN_TRY(fsutil::write_fd(file_.fd, jpeg));
  if (n % 2) TARN_TRY(fsutil::write_fd(file_.fd, std::string_view("\0", 1)));
  // Index offsets count from the "movi" fourcc at 220, so the first frame's header, at 224, gets
  // offset 4.
  index_.push_back({static_cast<uint32_t>(p - kMoviListPos - 8), static_cast<uint32_t>(n)});
  return ok();
}

Result<void> AviWriter::finish() && {
  // The file is moved out first, so the writer holds no descriptor afterwards, and on every return
  // the local closes it.
  File file = std::move(file_);
  // An index shorter than the count in the headers would disagree with avih, and open rejects that
  // mismatch.
  if (index_.size() != frames_) return Error("Output video is incomplete");
  const off_t qpos = ::lseek(file.fd, 0, SEEK_CUR);
  if (qpos < 0) return io_error();
  const uint64_t q = static_cast<uint64_t>(qpos);

  std::string idx;
  idx.reserve(8 + 16 * index_.size());
  put_fourcc(idx, "idx1");
  put_u32(idx, static_cast<uint32_t>(16 * index_.size()));
  for (const Entry& e : index_) {
    put_fourcc(idx, "00dc");
    put_u32(idx, kKeyFrame);
    put_u32(idx, e.offset);
    put_u32(idx, e.length);
  }
  TARN_TRY(fsutil::write_fd(file.fd, idx));
  const uint64_t e = q + idx.size();

  std::string patch;
  // The RIFF size counts everything after its own 8-byte header, which is e - 8 for a file of e
  // bytes.
  put_u32(patch, static_cast<uint32_t>(e - 8));
  TARN_TRY(pwrite_all(file.fd, patch.data(), 4, 4));
  patch.clear();
  // Worked for one 1000-byte frame: frames begin at 224 and the chunk takes 1008 bytes, so q is
  // 1232 and movi's size is 1232 - 212 - 8 = 1012, which is the "movi" fourcc plus that chunk.
  put_u32(patch, static_cast<uint32_t>(q - movi_pos_ - 8));
  TARN_TRY(pwrite_all(file.fd, patch.data(), 4, movi_pos_ + 4));

  // The data reaches the disk before close reports success.
  if (::fsync(file.fd) != 0) return io_error();
  return file.close();
}

Result<AviReader> AviReader::open(const std::filesystem::path& path,
                                  const rt::CancellationToken& token) {
  AviReader r;
  // The descriptor goes into r at once, so every error return below closes it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error().context("Could not open the native video");
  r.file_ = File(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error();
  const uint64_t len = static_cast<uint64_t>(st.st_size);

  unsigned char head[12];
  TARN_TRY(pread_exact(fd, head, sizeof head, 0));
  if (!is_fourcc(head, "RIFF") || !is_fourcc(head + 8, "AVI ")) {
    return Error("The video engine did not produce an MJPEG AVI");
  }
  const uint64_t riff = get_u32(head + 4);
  // The RIFF size must cover the file exactly. A shorter file is truncated, and a longer one holds
  // more than this single RIFF list; neither is read.
  if (riff < 4 || riff + 8 != len) return Error("Truncated or unsupported multi-part AVI");

  // Walks the top level from just after "AVI " to the end of the file.
  TARN_TRY(r.walk(12, len, 0, false, token));

  // open needs avih, exactly one strh and a strf, and walk accepts strf only after avih.
  if (!r.main_header_seen_ || r.video_streams_ != 1 || !r.format_seen_) {
    return Error("Expected one MJPEG video stream");
  }
  if (r.width_ < 1 || r.width_ > kMaxDimension || r.height_ < 1 || r.height_ > kMaxDimension ||
      uint64_t(r.width_) * r.height_ > kMaxPixels) {
    return Error("Video frame dimensions exceed the reconstruction limit");
  }
  if (r.rate_ == 0 || r.scale_ == 0) return Error("Invalid video frame rate");
  // Every frame promised by avih must be found in movi, and there must be at least one.
  if (r.frames_.empty() || r.frames_.size() != r.total_frames_) {
    return Error("The video frame count does not match its header");
  }
  return r;
}

Result<void> AviReader::walk(uint64_t start, uint64_t end, int depth, bool in_movi,
                             const rt::CancellationToken& token) {
  if (depth > kMaxDepth) return Error("AVI nesting is too deep");
  const int fd = file_.fd;
  uint64_t p = start;
  while (p < end) {
    if (token.is_cancelled()) return runtime::stopped();
    if (end - p < 8) return Error("Truncated AVI chunk header");
    unsigned char hdr[8];
    TARN_TRY(pread_exact(fd, hdr, 8, p));
    const uint32_t s = get_u32(hdr + 4);
    // The next chunk starts after the 8-byte header, the body and a pad byte for an odd size. This
    // is computed in 64 bits so a size near 4 GB cannot wrap; a 1001-byte chunk at 224 is followed
    // by one at 1234.
    const uint64_t next = p + 8 + s + (s % 2);
    if (next > end) return Error("Truncated AVI chunk");

    if (is_fourcc(hdr, "00dc") || is_fourcc(hdr, "00db")) {
      if (in_movi) {
        // Frame chunks are collected only inside a movi list. A zero-length frame is refused, and
        // so is any frame past kMaxFrames.
        if (s == 0 || s > kMaxFrameBytes || frames_.size() >= kMaxFrames) {
          return Error("AVI frame exceeds the reconstruction limit");
        }
        frames_.push_back({p + 8, s});
      }
    } else if (is_fourcc(hdr, "LIST")) {
      if (s < 4) return Error("Empty AVI list");
      unsigned char type[4];
      TARN_TRY(pread_exact(fd, type, 4, p + 8));
      // Only these four list types are entered; any other list is skipped whole by its size.
      if (is_fourcc(type, "hdrl") || is_fourcc(type, "movi") || is_fourcc(type, "rec ") ||
          is_fourcc(type, "strl")) {
        // A list's children start after its 4-byte type, and in_movi stays set for lists nested
        // under movi, such as "rec ".
        TARN_TRY(walk(p + 12, p + 8 + s, depth + 1, in_movi || is_fourcc(type, "movi"), token));
      }
    } else if (is_fourcc(hdr, "avih")) {
      // A second avih is refused. The fields read sit where create writes them: frames at 16,
      // streams at 24, width at 32 and height at 36.
      if (s < 56 || main_header_seen_) return Error("Invalid AVI main header");
      unsigned char b[56];
      TARN_TRY(pread_exact(fd, b, sizeof b, p + 8));
      if (get_u32(b + 24) != 1) {
        return Error("Only silent, single-stream generated videos are supported");
      }
      total_frames_ = get_u32(b + 16);
      width_ = get_u32(b + 32);
      height_ = get_u32(b + 36);
      main_header_seen_ = true;
    } else if (is_fourcc(hdr, "strh")) {
      if (s < 56) return Error("Truncated AVI stream header");
      unsigned char b[56];
      TARN_TRY(pread_exact(fd, b, sizeof b, p + 8));
      if (!is_fourcc(b, "vids") || !(is_fourcc(b + 4, "MJPG") || is_fourcc(b + 4, "mjpg"))) {
        return Error("Unsupported video codec; expected MJPEG");
      }
      // Scale and rate sit at 20 and 24 of the stream header. Each strh counts as a stream, so a
      // second one fails open even though avih said 1.
      scale_ = get_u32(b + 20);
      rate_ = get_u32(b + 24);
      ++video_streams_;
    } else if (is_fourcc(hdr, "strf")) {
      if (s < 40) return Error("Truncated AVI format header");
      unsigned char b[40];
      TARN_TRY(pread_exact(fd, b, sizeof b, p + 8));
      if (!(is_fourcc(b + 16, "MJPG") || is_fourcc(b + 16, "mjpg"))) {
        return Error("Unsupported AVI pixel format");
      }
      // The format's width and height must match avih, which therefore has to come first, as it
      // does in hdrl.
      if (!main_header_seen_ || get_u32(b + 4) != width_ || get_u32(b + 8) != height_) {
        return Error("Inconsistent AVI frame dimensions");
      }
      format_seen_ = true;
    }
    p = next;
  }
  return ok();
}

Result<std::string> AviReader::read_frame(uint32_t index) const {
  // at throws std::out_of_range for an index at or past frame_count().
  const FrameRef& f = frames_.at(index);
  std::string out(f.length, '\0');
  TARN_TRY(pread_exact(file_.fd, out.data(), out.size(), f.pos));
  return out;
}

}  // namespace tarn_core::video::avi
