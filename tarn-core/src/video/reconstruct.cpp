/*
 * Converts a generated MJPEG AVI to the box size of a chosen resolution, keeping the picture's
 * shape and filling the rest with black. reconstruct reads and decodes frames in order on the
 * calling thread, builds each enlarged frame's strength map from the previous one, and hands
 * scaling and JPEG encoding to a Workers pool, which also runs the row bands an enlargement splits
 * into. Finished frames come back in order through a small window of slots. An AviWriter writes
 * them into a temporary file in the output's folder, and move_no_replace puts that file at the
 * output path.
 */
#include "tarn_core/video/reconstruct.h"

#include <fcntl.h>
#include <stdio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>

#include "tarn_core/fsutil.h"
#include "tarn_core/processors.h"
#include "tarn_core/video/avi.h"
#include "tarn_core/video/reconstruct_internal.h"

namespace tarn_core::video::reconstruct {

void* allocate_frame_memory(size_t bytes) {
  constexpr size_t kHugePage = size_t{2} << 20;
  void* p = nullptr;
  // Requests of 8 MiB or more are rounded up to whole 2 MiB pages and aligned to them, so 9 MiB
  // becomes 10 MiB. Smaller requests use malloc with at least 1 byte, so a zero request still gets
  // a pointer instead of a null that would throw.
  if (bytes >= 4 * kHugePage) {
    const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    // Without huge pages the buffer simply has small ones.
    if (p) fsutil::prefer_huge_pages(p, rounded);
  } else {
    p = std::malloc(std::max<size_t>(bytes, 1));
  }
  if (!p) throw std::bad_alloc();
  return p;
}

// std::free releases memory from both malloc and aligned_alloc, so one deleter covers both
// branches.
void FreeFrameMemory::operator()(void* p) const { std::free(p); }

namespace {

namespace fs = std::filesystem;
using runtime::Stage;
using runtime::stopped;

constexpr size_t kMaxThreads = 8;
// Upper bound on one decoded RGB picture, 128 MiB, checked before its buffer is taken.
constexpr uint64_t kMaxDecodeBytes = 134'217'728;
constexpr int kJpegQuality = 95;

// Threads when the processors this process may use cannot be read.
constexpr unsigned kThreadsUnknown = 1;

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
  // One encoder per thread, kept for the thread's life, so threads never share a handle.
  thread_local TjHandle enc(tjInitCompress());
  if (!enc.h) return Error("the JPEG encoder could not start");
  // Worst-case output size for 4:4:4 at this picture size. With TJFLAG_NOREALLOC, tjCompress2 must
  // fit into this buffer, and size comes back as the bytes it used.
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
  // A zero size yields an empty Picture. reconstruct then fails it as a changed frame size,
  // because the native size is at least 1.
  if (w <= 0 || h <= 0) return Picture{};
  // The native header's size is only the upper bound here; the caller checks for an exact match.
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


// A small pool for the clip: frame jobs, and the band pieces of each frame, which a waiting frame
// job helps to run so that no job ever waits on work nobody will pick up.
class Workers {
 public:
  // Each thread runs loop until the destructor sets stopping_.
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

  // With no threads the job runs here at once, so its future is already ready when returned.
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
    // The batch is shared with every piece, so whichever thread finishes the last one can still
    // record its result and notify after the waiter has returned.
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
    // The waiter runs queued band pieces itself, its own or another frame's, and sleeps only when
    // the band queue is empty. Any batch finishing wakes every waiter, and each one rechecks its
    // own count.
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
    // Results come back in piece order, whichever thread ran each piece.
    for (auto& r : batch->results) out.push_back(std::move(*r));
    return out;
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopping_ || !bands_.empty() || !frames_.empty(); });
      std::function<void()> job;
      // Band pieces go before frame jobs, so frames already in progress finish before new ones
      // start, and bands still run after stopping is set.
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
  // The buffer is recycled and may hold an earlier frame, so every bar is zeroed here; the fitted
  // area is left alone because the scaling fills it. For a 1080x1080 picture in a 1920x1080 box,
  // top is 0 and left is 420, which leaves 420 black columns on each side.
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

// Bands of whole rows, one per thread the machine allows, none empty.
std::vector<std::pair<uint32_t, uint32_t>> bands_of(uint32_t rows) {
  // rows must be at least 1, which the fit computation guarantees. With 1080 rows and 8 threads
  // each band gets 135 rows; with 10 rows and 8 threads the per-band count rounds up to 2, giving
  // 5 bands.
  const size_t threads = std::min({size_t{processors::available(kThreadsUnknown)}, size_t(rows), kMaxThreads});
  const uint32_t per = static_cast<uint32_t>((rows + threads - 1) / threads);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t b = 0; b < rows; b += per) out.emplace_back(b, std::min(rows, b + per));
  return out;
}

// The failure in the topmost band wins, because results arrive in band order.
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
  // The taps span the whole fitted width and height, from 0 to ow and to oh.
  const auto cols = cubic_taps(src->w, ow, 0, ow);
  const auto rows = cubic_taps(src->h, oh, 0, oh);
  BoxFrame frame = make_box(buffers, box.W, box.H, ow, oh);
  // Each band makes the horizontal rows its taps reach as it goes (a few rows more than its share),
  // so they are still in cache when its vertical sums read them. The values are the same as one
  // pass over the whole picture.
  const UpscaleInput in{src->rgb.data(), strength->data(), nullptr, 0, cols.data(), rows.data(),
                        src->w, src->h, ow, oh, frame.fitted, frame.stride};
  std::vector<std::function<Result<void>()>> pieces;
  for (auto [b, e] : bands_of(oh)) {
    // Pieces capture in, token and the taps by reference, which holds because run_pieces returns
    // only after every piece has run.
    pieces.push_back([&, b = b, e = e] { return upscale_rows(in, b, e, token); });
  }
  TARN_TRY(first_failure(pool.run_pieces(std::move(pieces))));
  if (token.is_cancelled()) return stopped();
  auto jpeg = TARN_TRY(encode(buffers, frame.rgb.get(), box.W, box.H));
  // Cancellation is checked on both sides of the encode, so a stopped job returns the stopped
  // error instead of a frame.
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
    // Unless keep is set, the partial file is deleted on every return.
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

Result<avi::File> create_temp(const fs::path& folder, fs::path& out_path) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  // The top index is sizeof minus 2 because sizeof counts the array's closing NUL, which leaves
  // the 62 letters and digits.
  std::uniform_int_distribution<int> pick(0, sizeof kAlphabet - 2);
  // O_EXCL never opens an existing file. A name clash retries, up to 101 tries in all, and any
  // other error fails at once. The file sits in the output's folder, so the final rename or link
  // stays on one file system.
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
  // RENAME_NOREPLACE fails with EEXIST when the output already exists, so an existing video is
  // never overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS) return Error::from_errno(errno);
  // File systems without an exclusive rename: a hard link fails just the same when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno);
  ::unlink(from.c_str());
  return ok();
}

struct Slot {
  // A slot holds ready for a frame passed through unchanged, or pending for one a pool job is
  // making.
  std::optional<Jpeg> ready;
  std::future<Result<Jpeg>> pending;
};

Result<Jpeg> take(Slot& slot) {
  if (slot.ready) return std::move(*slot.ready);
  try {
    // get rethrows anything the task threw and reports a broken promise for a job the stopping
    // pool dropped; both become the worker-stopped error.
    return slot.pending.get();
  } catch (...) {
    return worker_stopped();
  }
}

}  // namespace
Result<Reconstructed> reconstruct(const fs::path& native, const fs::path& output,
                                  Resolution resolution, const Progress& progress,
                                  const rt::CancellationToken& token) {
  const auto report = [&](Stage s, uint32_t done, uint32_t total) {
    if (progress) progress(s, done, total);
  };
  if (token.is_cancelled()) return stopped();
  auto reader = TARN_TRY(avi::AviReader::open(native, token));
  // Rate 24 with scale 1 gives 24 fps, while 30000/1001 is refused.
  if (reader.rate() % reader.scale() != 0) {
    return Error("The generated video's frame rate must be a whole number");
  }
  const uint32_t fps = reader.rate() / reader.scale();
  const Box box{box_width(resolution), box_height(resolution)};
  const fs::path folder = output.parent_path();
  if (folder.empty()) return Error("Output video needs a folder");

  TempOutput temp;
  // The native file is checked before this, so a bad input never creates a temporary file.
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
  // The pool is declared after buffers and work, so when reconstruct returns, its destructor joins
  // the threads while everything the jobs reference still exists.
  Workers pool(std::min(size_t{processors::available(kThreadsUnknown)}, kMaxThreads));
  // One slot more than the threads, so 8 threads allow 9 frames in flight; with no threads, jobs
  // run inline and the window is 2.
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
  // Before e is returned, the frames queued ahead of the failing one are still taken and written
  // in order, so an earlier frame's error replaces e. work is cancelled either way, which stops
  // the jobs still queued.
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
  // Writes the frames left in the window once every frame has been submitted.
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

  // The decoder is used only on this thread.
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
    // A frame already at the box size keeps its original JPEG bytes; it was decoded only to check
    // its size.
    if (pic->w == box.W && pic->h == box.H) {
      slot.ready.emplace();
      slot.ready->passed = std::move(*jpeg);
    } else {
      if (token.is_cancelled()) return fail(stopped());
      if (pic->w == 0 || pic->h == 0) return fail(Error("Empty video frame"));
      const uint64_t w = pic->w, h = pic->h;
      uint32_t ow, oh;
      // Compares the aspect ratios by cross-multiplying in 64 bits. A wider picture fills the
      // box's width and a taller or equal one its height, with the other side rounded to the
      // nearest pixel and at least 1. So 512x512 in a 1920x1080 box gives 1080x1080, and 640x360
      // gives exactly 1920x1080.
      if (w * box.H > h * box.W) {
        ow = box.W;
        oh = static_cast<uint32_t>(std::max<uint64_t>((h * box.W + w / 2) / w, 1));
      } else {
        oh = box.H;
        ow = static_cast<uint32_t>(std::max<uint64_t>((w * box.H + h / 2) / h, 1));
      }
      // A frame is enlarged only when neither side shrinks. If either side shrinks, as when
      // 2000x500 fits to 1920x480, the shrink path is used.
      if (ow >= w && oh >= h) {
        // The strength map is built here in frame order because it depends on the previous
        // enlarged frame.
        auto map = strength_map(buffers, *pic, prev, token);
        if (!map.ok()) return fail(std::move(map).error());
        std::shared_ptr<const StrengthMap> strength = std::move(*map);
        slot.pending = pool.submit([&pool, &buffers, pic, strength, box, ow, oh, &work] {
          return enlarge_job(pool, buffers, pic, strength, box, ow, oh, work);
        });
        prev = {strength, pic};
      } else {
        // A shrunk frame breaks the chain, so the next enlarged frame builds its strength map with
        // no previous frame.
        prev = {};
        slot.pending = pool.submit(
            [&buffers, pic, box, ow, oh, &work] { return shrink_job(buffers, pic, box, ow, oh, work); });
      }
    }
    slots.push_back(std::move(slot));
    // When the window is full, the oldest frame is waited for and written, which bounds memory and
    // keeps writes in frame order.
    while (slots.size() >= window) {
      if (auto r = write_front(); !r.ok()) return fail(std::move(r).error());
    }
  }
  TARN_TRY(drain());

  if (token.is_cancelled()) return stopped();
  report(Stage::Saving, 0, 0);
  // If cancellation arrives after finish, the completed temporary file is still deleted and
  // nothing reaches the output path.
  TARN_TRY(std::move(writer).finish());
  if (token.is_cancelled()) return stopped();
  if (auto moved = move_no_replace(temp.path, output); !moved.ok()) {
    return std::move(moved).error().context("Could not save the reconstructed video");
  }
  temp.keep = true;
  // Returns the box size first, then the native size, frame count and fps.
  return Reconstructed{box.W, box.H, nw, nh, n, fps};
}

Result<Reconstructed> reconstruct_job(ReconstructJob job) {
  auto result = reconstruct(job.native, job.output, job.resolution, job.progress, job.token);
  // The native folder is removed whether reconstruction succeeded or failed.
  job.native_folder.remove();
  return result;
}

}  // namespace tarn_core::video::reconstruct
