/*
 * Downloads a URL into a ".part" file beside the destination, resumes an interrupted ".part" with
 * a Range request, then checks the file and renames it into place. fetch first decides whether the
 * destination already counts as present, then runs at most two Attempts. Each Attempt drives
 * http_client::perform; head_complete chooses between appending, restarting, accepting the ".part"
 * as complete, or failing, and opens the file. body streams each chunk into a BodyPipeline, whose
 * two blocking jobs write and hash in parallel, so the digest is ready when the last byte arrives.
 * finish compares that digest with the expected one and renames the ".part" onto the destination.
 */
#include "tarn_core/runtime/downloader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tarn_core/digest.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/http_client.h"
#include "tarn_core/text.h"

namespace fs = std::filesystem;

namespace tarn_core::runtime::downloader {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::downloader";
constexpr const char* kUserAgent = "Tarn-Runtime/0.3";
// Buffer size for hash_prefix and for the whole-file hashing in file_digest.
constexpr size_t kHashReadBytes = 1024 * 1024;
// During the body, progress is reported at most once per interval, besides the reports at the
// start and the end.
constexpr auto kProgressInterval = std::chrono::milliseconds(200);
// Handed to every request as its receive buffer size.
constexpr long kReceiveBufferBytes = 512 * 1024;

using Clock = std::chrono::steady_clock;
using digest::Sha256;

constexpr const char* kBlockingTaskLost = "the blocking task ended without a result";

// `cause` is the system's error as fsutil::write_fd gives it.
Error write_error(Error cause, const fs::path& part) {
  // Disk-full is recognised by comparing the message text with those of ENOSPC and EDQUOT. Any
  // other error gets only the could_not_write wrapping.
  static const std::string kNoSpace = Error::from_errno(ENOSPC).message();
  static const std::string kOverQuota = Error::from_errno(EDQUOT).message();
  const bool full = cause.message() == kNoSpace || cause.message() == kOverQuota;
  Error e = errors::could_not_write(std::move(cause), part);
  if (full) {
    // Shown to the user as it stands: the cause below names the file.
    e = std::move(e).context(fmt::format(
        "The disk is full, so the download of {} stopped; free some space and download it again",
        display_path(part.filename())));
  }
  return e;
}

// The body's way to disk: the receiving thread copies chunks into 1 MiB blocks; one job writes
// each block to the `.part`, another feeds it to SHA-256 (after the prefix a resumed `.part`
// already holds), so receiving, writing and hashing overlap and the digest is ready with the
// last byte, without reading the file again.
class BodyPipeline {
 public:
  // Both jobs start before the first block is taken; they sleep on cv_ until submitted_ grows.
  BodyPipeline(fsutil::Fd fd, fs::path part, uint64_t prefix_len)
      : fd_(std::move(fd)), part_(std::move(part)), prefix_len_(prefix_len) {
    storage_.reserve(kBlocksInFlight);
    writer_ = rt::BlockingJob([this] { write_loop(); });
    hasher_ = rt::BlockingJob([this] { hash_loop(); });
    block_ = take_block();
  }
  // abandoned_ makes both loops return without touching blocks still queued. Unflushed data is
  // therefore lost unless flush or close ran first. The blocks then go to the process-wide pool.
  ~BodyPipeline() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
      abandoned_ = true;
    }
    cv_.notify_all();
    writer_.join();
    hasher_.join();
    fd_ = fsutil::Fd();
    keep_blocks(std::move(storage_));
  }
  BodyPipeline(const BodyPipeline&) = delete;
  BodyPipeline& operator=(const BodyPipeline&) = delete;

  // Copies into the current block and submits each block the moment it fills. With filled_ at 0, a
  // 1.5 MiB chunk submits one full block and leaves 0.5 MiB in a fresh one. A null block_ means
  // take_block saw the writer fail.
  Result<void> append(const char* data, size_t n) {
    while (n > 0) {
      if (!block_) return current_write_error();
      size_t k = std::min(n, kBlockBytes - filled_);
      std::memcpy(block_ + filled_, data, k);
      filled_ += k;
      data += k;
      n -= k;
      if (filled_ == kBlockBytes) submit_current();
    }
    std::lock_guard lk(m_);
    if (write_failed_) return *write_error_;
    return ok();
  }

  // Waits until everything received so far is in the file.
  Result<void> flush() {
    // A partly filled block is submitted as it is, and the wait covers only writing, not hashing.
    if (filled_ > 0 && block_) submit_current();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return write_failed_ || written_ == submitted_; });
    if (write_failed_) return *write_error_;
    return ok();
  }

  // Must come before digest: the flush submits the last partial block, so the hasher sees every
  // byte before closed_ is set.
  Result<void> close() {
    TARN_TRY(flush());
    return fd_.close();
  }

  // Setting closed_ lets the hasher leave its loop once hashed_ reaches submitted_. An error from
  // reading the prefix takes precedence over the computed digest.
  Result<std::string> digest() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    cv_.notify_all();
    if (!hasher_.join()) return Error(std::string("hashing was interrupted: ") + kBlockingTaskLost);
    std::lock_guard lk(m_);
    if (hash_error_) return *hash_error_;
    return digest_;
  }

 private:
  static constexpr size_t kBlockBytes = 1024 * 1024;
  // Bounds the memory of one download and how far writing or hashing may lag behind.
  static constexpr size_t kBlocksInFlight = 32;
  // Memory the process has not touched yet costs far more to fill than a block the last
  // download used, so a few blocks stay for the next file.
  static constexpr size_t kBlocksKept = 8;
  // A write() of a whole block costs the kernel several times more to copy into the page cache
  // (a large write gets large page-cache folios); 128 KiB writes cost what small ones do.
  static constexpr size_t kWriteBytes = 128 * 1024;

  // data points into one of storage_'s blocks. n is kBlockBytes except for a block submitted
  // partly filled by flush.
  struct Block {
    unsigned char* data;
    size_t n;
  };

  Result<void> current_write_error() {
    std::lock_guard lk(m_);
    return write_error_ ? *write_error_ : Error("the file writer stopped");
  }

  using Blocks = std::vector<std::unique_ptr<unsigned char[]>>;
  struct KeptBlocks {
    std::mutex m;
    Blocks blocks;
  };
  // Never destroyed: a download may still run while the process exits.
  static KeptBlocks& kept() {
    static auto* k = new KeptBlocks;
    return *k;
  }
  // Blocks kept from an earlier download are reused first. A fresh block is left uninitialised,
  // because only its first n bytes, which memcpy has filled, are ever read.
  static std::unique_ptr<unsigned char[]> new_block() {
    {
      auto& k = kept();
      std::lock_guard lk(k.m);
      if (!k.blocks.empty()) {
        auto b = std::move(k.blocks.back());
        k.blocks.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<unsigned char[]>(kBlockBytes);
  }
  // Blocks beyond kBlocksKept are freed when `blocks` goes out of scope.
  static void keep_blocks(Blocks blocks) {
    auto& k = kept();
    std::lock_guard lk(k.m);
    while (!blocks.empty() && k.blocks.size() < kBlocksKept) {
      k.blocks.push_back(std::move(blocks.back()));
      blocks.pop_back();
    }
  }

  // The block freed last is taken first, so the few blocks a pipeline that keeps up needs stay in
  // the CPU's caches; another block is made only while all of them are still in use.
  unsigned char* take_block() {
    std::unique_lock lk(m_);
    // Once all 32 blocks are queued, the receiving thread waits here until a job retires one; this
    // is what slows receiving to the disk's pace. A write failure also ends the wait, so the
    // thread never waits on a writer that stopped.
    cv_.wait(lk, [&] { return !free_.empty() || storage_.size() < kBlocksInFlight || write_failed_; });
    if (write_failed_) return nullptr;
    if (free_.empty()) {
      // Only this thread touches `storage_`; the jobs see blocks through `queue_` alone.
      lk.unlock();
      storage_.push_back(new_block());
      return storage_.back().get();
    }
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }

  // take_block may block, so a full pipeline makes append, and with it the transfer, wait.
  void submit_current() {
    {
      std::lock_guard lk(m_);
      queue_.push_back({block_, filled_});
      ++submitted_;
    }
    cv_.notify_all();
    filled_ = 0;
    block_ = take_block();
  }

  // A block goes back to the free list once both jobs are done with it.
  void release_front_locked() {
    // retired_ counts the blocks already popped, so block k sits at queue_[k - retired_]. The
    // front block is freed only after both written_ and hashed_ have passed it.
    while (!queue_.empty() && written_ > retired_ && hashed_ > retired_) {
      free_.push_back(queue_.front().data);
      queue_.pop_front();
      ++retired_;
    }
  }

  // Copies the Block under the lock and writes outside it; the block cannot be reused until
  // written_ moves past it. Each block goes out in kWriteBytes slices.
  void write_loop() {
    for (;;) {
      Block b;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return written_ < submitted_ || abandoned_; });
        if (abandoned_) return;
        b = queue_[written_ - retired_];
      }
      const std::string_view bytes(reinterpret_cast<const char*>(b.data), b.n);
      for (size_t at = 0; at < bytes.size(); at += kWriteBytes) {
        if (auto w = fsutil::write_fd(fd_.fd, bytes.substr(at, kWriteBytes)); !w) {
          std::lock_guard lk(m_);
          // After a failure the writer stops for good. append, flush and take_block all check
          // write_failed_, so the receiving side learns of it on its next call.
          write_failed_ = true;
          write_error_ = write_error(std::move(w).error(), part_);
          cv_.notify_all();
          return;
        }
      }
      {
        std::lock_guard lk(m_);
        ++written_;
        release_front_locked();
      }
      cv_.notify_all();
    }
  }

  // Hashes the prefix of a resumed ".part", then each submitted block in order. A prefix failure
  // is recorded but the loop still runs, so blocks keep being retired and the receiver never
  // stalls on a hasher that gave up.
  void hash_loop() {
    Sha256 sha;
    if (prefix_len_ > 0) {
      if (auto err = hash_prefix(sha)) {
        std::lock_guard lk(m_);
        hash_error_ = std::move(err);
      }
    }
    for (;;) {
      Block b;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return hashed_ < submitted_ || closed_; });
        if (abandoned_) return;
        // closed_ with nothing left to hash is the normal end, which leads to the digest.
        if (hashed_ == submitted_) break;
        b = queue_[hashed_ - retired_];
      }
      sha.update(b.data, b.n);
      {
        std::lock_guard lk(m_);
        ++hashed_;
        release_front_locked();
      }
      cv_.notify_all();
    }
    std::lock_guard lk(m_);
    digest_ = sha.hex();
  }

  // Reads the first prefix_len_ bytes through a separate descriptor with explicit offsets, so
  // bytes the writer appends meanwhile do not affect it. EINTR retries the read, and a read
  // returning 0 means the file shrank.
  std::optional<Error> hash_prefix(Sha256& sha) {
    fsutil::Fd fd(::open(part_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errors::could_not_read(Error::from_errno(errno), part_);
    std::vector<unsigned char> buf(kHashReadBytes);
    uint64_t left = prefix_len_;
    while (left > 0) {
      ssize_t n = ::pread(fd.fd, buf.data(), std::min<uint64_t>(left, buf.size()),
                          static_cast<off_t>(prefix_len_ - left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Error e = n < 0 ? Error::from_errno(errno) : Error("the file is shorter than it was");
        return errors::could_not_read(std::move(e), part_);
      }
      sha.update(buf.data(), static_cast<size_t>(n));
      left -= static_cast<uint64_t>(n);
    }
    return std::nullopt;
  }

  fsutil::Fd fd_;
  fs::path part_;
  uint64_t prefix_len_;
  Blocks storage_;
  unsigned char* block_ = nullptr;  // being filled by the receiving thread
  size_t filled_ = 0;

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<unsigned char*> free_;
  std::deque<Block> queue_;  // submitted and not yet retired, in order
  // written_ and hashed_ never exceed submitted_, and retired_ never exceeds either of them.
  uint64_t submitted_ = 0, written_ = 0, hashed_ = 0, retired_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
  bool write_failed_ = false;
  std::optional<Error> write_error_;
  std::optional<Error> hash_error_;
  std::string digest_;
  rt::BlockingJob writer_;
  rt::BlockingJob hasher_;
};

// The last byte of a range is parsed only to check it; it is not stored.
struct ContentRange {
  std::optional<uint64_t> first;     // absent for "*"
  std::optional<uint64_t> complete;  // absent for "*"
};

std::optional<ContentRange> parse_content_range(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  // The unit must be lowercase "bytes" followed by a space.
  if (v.substr(0, 6) != "bytes ") return std::nullopt;
  v = trim(v.substr(6));
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto range = v.substr(0, slash);
  auto total = v.substr(slash + 1);
  ContentRange out;
  if (total != "*") {
    out.complete = parse_content_length(total);
    if (!out.complete) return std::nullopt;
  }
  if (range != "*") {
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.first = parse_content_length(range.substr(0, dash));
    auto last = parse_content_length(range.substr(dash + 1));
    if (!out.first || !last || *last < *out.first) return std::nullopt;
  }
  return out;
}

// One request and its response on the shared request primitive, so that a cancellation wakes it at once.
class Attempt {
 public:
  // Body: the body was wanted and received. Satisfied: a 416 confirmed the ".part" is already
  // whole. Restart: drop the ".part" and retry without Range. Failed: error_ holds the reason.
  enum class End { Body, Satisfied, Restart, Cancelled, Failed };

  Attempt(const Client& client, std::string_view url, fs::path part, uint64_t existing,
          uint64_t expected_bytes, const ProgressCallback& progress, const rt::CancellationToken& cancel,
          bool https_only)
      : client_(client), url_(url), part_(std::move(part)), existing_(existing),
        expected_bytes_(expected_bytes), progress_(progress), cancel_(cancel), https_only_(https_only) {}

  End run();
  // Call only after run returned Failed; that is when error_ is set.
  Error take_error() { return std::move(*error_); }
  Result<std::string> digest() { return digest_; }
  uint64_t done() const { return done_; }

 private:
  bool head_complete(const http_client::Head& head);
  bool body(std::string_view bytes);
  void report(uint64_t done, uint64_t total) {
    if (progress_) progress_(done, total);
  }
  void fail(Error e) {
    // Only the first failure is kept; later ones are consequences of it.
    if (!error_) error_ = std::move(e);
  }

  const Client& client_;
  std::string url_;
  fs::path part_;
  uint64_t existing_;
  uint64_t expected_bytes_;
  // Held by reference, so the caller's callback and token must outlive the Attempt, as they do in
  // fetch.
  const ProgressCallback& progress_;
  const rt::CancellationToken& cancel_;
  const bool https_only_;

  bool head_done_ = false;
  std::optional<End> decided_;  // set once the final head is seen; Body means the body is wanted
  bool cancelled_ = false;

  std::unique_ptr<BodyPipeline> writer_;
  uint64_t done_ = 0;
  uint64_t total_ = 0;
  Clock::time_point last_report_{};
  std::optional<Error> error_;
  Result<std::string> digest_ = Error("no digest");
};

// The final response head: choose what to do with the body. Returning false stops the transfer.
bool Attempt::head_complete(const http_client::Head& head) {
  head_done_ = true;
  if (cancel_.is_cancelled()) {
    cancelled_ = true;
    return false;
  }
  const long status = head.status;
  const std::string* content_range = head.field("content-range");
  const std::string* content_length = head.field("content-length");
  bool append = false;
  std::optional<ContentRange> range = content_range ? parse_content_range(*content_range) : std::nullopt;
  if (status == 416 && existing_ > 0) {
    // Only a server that says the file is exactly as long as the `.part` means "already complete".
    if (range && !range->first && range->complete == existing_) {
      decided_ = End::Satisfied;
    } else {
      TARN_INFO(kTarget, "Server refused Range for {} without confirming the length; restarting download", url_);
      decided_ = End::Restart;
    }
    return false;
  }
  // Entered when resuming, or when a fresh request still gets a 206 starting at 0. With existing_
  // 500, "bytes 500-999/1000" appends. A 206 at any other offset restarts.
  if (status == 206 && (existing_ > 0 || (range && range->first == 0))) {
    if (!range || range->first != existing_) {
      // Appending a range other than the one asked for would corrupt the `.part`.
      TARN_INFO(kTarget, "Server answered Range for {} with another range; restarting download", url_);
      decided_ = End::Restart;
      return false;
    }
    append = true;
  } else if (status == 200 && existing_ > 0) {
    TARN_INFO(kTarget, "Server ignored Range for {}; restarting download", url_);
    std::error_code ec;
    fs::remove(part_, ec);
    existing_ = 0;
  } else if (status != 200) {
    fail(Error(fmt::format("HTTP {} downloading {}", status, url_)));
    decided_ = End::Failed;
    return false;
  }

  // The header covers only the bytes still to come: existing_ 500 plus Content-Length 500 gives a
  // total of 1000. Without the header, the caller's expected size is used, possibly 0.
  if (auto len = content_length ? parse_content_length(*content_length) : std::nullopt) {
    total_ = *len + existing_;
  } else {
    total_ = expected_bytes_;
  }
  done_ = existing_;
  report(done_, total_);

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  fsutil::Fd fd(::open(part_.c_str(), flags, 0644));
  if (!fd) {
    fail(errors::could_not_write(Error::from_errno(errno), part_));
    decided_ = End::Failed;
    return false;
  }
  // existing_ becomes the pipeline's prefix, so the digest covers the resumed bytes as well.
  writer_ = std::make_unique<BodyPipeline>(std::move(fd), part_, existing_);
  last_report_ = Clock::now();
  decided_ = End::Body;
  return true;
}

bool Attempt::body(std::string_view bytes) {
  // A chunk arriving before a Body decision stops the transfer.
  if (decided_ != End::Body) return false;
  // A cancellation wins over a chunk that is ready at the same moment.
  if (cancel_.is_cancelled()) {
    cancelled_ = true;
    return false;
  }
  auto r = writer_->append(bytes.data(), bytes.size());
  if (!r.ok()) {
    fail(std::move(r).error());
    decided_ = End::Failed;
    return false;
  }
  done_ += bytes.size();
  auto now = Clock::now();
  if (now - last_report_ > kProgressInterval) {
    report(done_, total_);
    last_report_ = now;
  }
  return true;
}

Attempt::End Attempt::run() {
  const ClientSettings& settings = client_.settings();
  http_client::Request request = client_.request(url_);
  // Restricting protocols applies to redirects as well as the first URL.
  if (https_only_) request.protocols = "https";
  request.user_agent = kUserAgent;
  // An open-ended range, for example "500-", asks for everything after the bytes already held.
  if (existing_ > 0) request.range = fmt::format("{}-", existing_);
  request.limits.head = settings.head_timeout;
  request.limits.stall = settings.stall_timeout;
  using Ended = http_client::Outcome::End;
  // Interim (1xx) heads are passed over without a decision; only the final head reaches
  // head_complete.
  const http_client::Outcome outcome = http_client::perform(
      request, [this](const http_client::Head& head) { return head.interim || head_complete(head); },
      [this](std::string_view bytes) { return body(bytes); }, cancel_);

  // What was received is flushed, so the ".part" is kept whole and can be resumed on the next
  // call.
  if (cancelled_ || outcome.end == Ended::Cancelled) {
    if (!writer_) return End::Cancelled;
    auto r = writer_->flush();
    if (!r.ok()) {
      fail(std::move(r).error());
      return End::Failed;
    }
    TARN_INFO(kTarget, "Download cancelled at {} bytes; keeping {}", done_, display_path(part_.filename()));
    return End::Cancelled;
  }
  // A decision made in head_complete wins over the transport outcome, because returning false
  // aborted the transfer on purpose.
  if (decided_ && *decided_ != End::Body) return *decided_;
  if (outcome.end == Ended::HeadTimeout) {
    fail(Error(fmt::format("Could not download {}: request timed out", url_)));
    return End::Failed;
  }
  if (outcome.end == Ended::Stalled) {
    fail(Error(fmt::format("Download of {} was interrupted: no data arrived for {} s", url_,
                           std::chrono::duration_cast<std::chrono::seconds>(settings.stall_timeout).count())));
    return End::Failed;
  }
  // No final head was seen, so the failure happened before any response, for example while
  // connecting.
  if (!head_done_ || !decided_) {
    fail(errors::could_not_download(Error(outcome.failure), url_));
    return End::Failed;
  }
  if (outcome.end != Ended::Complete) {
    fail(Error(fmt::format("Download of {} was interrupted: {}", url_, outcome.failure)));
    return End::Failed;
  }
  auto closed = writer_->close();
  if (!closed.ok()) {
    fail(std::move(closed).error());
    return End::Failed;
  }
  // When no total was ever known (total_ 0), the final report gives the byte count as the total.
  report(done_, total_ ? total_ : done_);
  digest_ = writer_->digest();
  return End::Body;
}

}  // namespace

Client::Client(ClientSettings settings) : settings_(std::move(settings)) {}

// Every request allows both schemes; run narrows them to HTTPS when asked.
http_client::Request Client::request(std::string url) const {
  http_client::Request request;
  request.url = std::move(url);
  request.limits.connect = settings_.connect_timeout;
  request.redirects = settings_.max_redirects;
  request.protocols = "http,https";
  request.receive_buffer_bytes = kReceiveBufferBytes;
  request.ca_file = settings_.ca_file;
  return request;
}

std::shared_ptr<const Client> client() { return std::make_shared<const Client>(); }

// "models/x.gguf" gives "models/x.gguf.part", "a/b/" gives "a/b.part", and "/" or "." puts ".part"
// inside, giving "/.part" or "./.part".
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  // "a/b/" names the folder b: the suffix goes on b, not into it.
  fs::path base = path;
  while (base.filename().empty() && base.has_relative_path() && base.parent_path() != base) base = base.parent_path();
  auto name = base.filename();
  if (name.empty() || name == "." || name == "..") return path / std::string(suffix);
  base.replace_filename(name.string() + std::string(suffix));
  return base;
}

// A missing or unreadable file counts as 0 bytes, so an absent ".part" means starting from the
// beginning.
uint64_t file_len(const fs::path& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

Result<std::string> file_digest(const fs::path& path) {
  return errors::could_not_read(digest::file_sha256(path, kHashReadBytes), path);
}

// The path is copied into the task. An empty result means the blocking task ended without
// returning.
Result<std::string> hash_file(const fs::path& path) {
  auto r = rt::run_on_blocking_pool([path] { return file_digest(path); });
  if (!r) return Error(std::string("hashing was interrupted: ") + kBlockingTaskLost);
  return std::move(*r);
}

std::optional<uint64_t> parse_content_length(std::string_view value) {
  return text::parse_decimal<uint64_t>(text::trim_set(value, " \t"), text::Plus::Allowed);
}

// A digest from the pipeline spares reading the ".part" again. The hex comparison ignores case,
// and a mismatch deletes the ".part" so that the next call starts over.
Result<DownloadOutcome> finish(const fs::path& part, const fs::path& dest,
                               const std::optional<std::string>& expected_sha256,
                               const ProgressCallback& progress, std::optional<std::string> digest) {
  if (expected_sha256) {
    if (!digest) digest = TARN_TRY(hash_file(part));
    if (!text::equal_ignoring_ascii_case(*digest, *expected_sha256)) {
      std::error_code ec;
      fs::remove(part, ec);
      return Error(fmt::format("Checksum mismatch for {}: expected {} got {}", display_path(dest.filename()),
                               *expected_sha256, *digest));
    }
  }
  auto moved = rt::run_on_blocking_pool([&]() -> std::error_code {
    std::error_code ec;
    fs::rename(part, dest, ec);
    return ec;
  });
  // The first check is for a task that produced no result; the second is for a rename that failed.
  if (!moved) return errors::could_not_move_into_place(Error(kBlockingTaskLost), dest);
  if (*moved) return errors::could_not_move_into_place(*moved, dest);
  auto len = file_len(dest);
  if (progress) progress(len, len);
  return DownloadOutcome::Downloaded;
}

namespace {

// The download the public forms share. `exact_bytes` set: exactly that long, and the digest of the
// file is put in `digest_out`. `https_only`: no plain HTTP, redirects included.
Result<DownloadOutcome> fetch(const Client& client, std::string_view url, const fs::path& dest,
                              const std::optional<std::string>& expected_sha256, uint64_t expected_bytes,
                              const ProgressCallback& progress, const rt::CancellationToken& cancel,
                              std::optional<uint64_t> exact_bytes, std::string* digest_out, bool https_only) {
  std::error_code ec;
  auto st = fs::status(dest, ec);
  if (!ec && fs::exists(st)) {
    auto len = file_len(dest);
    // In exact-size mode, a regular file of exactly that size counts as present, and its digest is
    // still computed for digest_out. Anything else is deleted and fetched again.
    if (exact_bytes) {
      if (len == *exact_bytes && fs::is_regular_file(st)) {
        *digest_out = TARN_TRY(hash_file(dest));
        if (progress) progress(len, len);
        return DownloadOutcome::AlreadyPresent;
      }
      TARN_WARN(kTarget, "Existing file {} is not {} bytes long; downloading again", display_path(dest), *exact_bytes);
      fs::remove(dest, ec);
      if (ec) return errors::could_not_delete(ec, dest);
    } else if (!expected_sha256) {
      if (progress) progress(len, len);
      return DownloadOutcome::AlreadyPresent;
    } else {
      auto digest = TARN_TRY(hash_file(dest));
      if (text::equal_ignoring_ascii_case(digest, *expected_sha256)) {
        if (progress) progress(len, len);
        return DownloadOutcome::AlreadyPresent;
      }
      TARN_WARN(kTarget, "Existing file {} does not match its expected hash; downloading again", display_path(dest));
      fs::remove(dest, ec);
      if (ec) return errors::could_not_delete(ec, dest);
    }
  }
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    // A parent that exists but is not a directory is reported as not_a_directory.
    if (ec || !fs::is_directory(dest.parent_path())) {
      return errors::could_not_create(ec ? ec : std::make_error_code(std::errc::not_a_directory), dest.parent_path());
    }
  }
  const fs::path part = with_suffix(dest, ".part");
  // The length of a ".part" left by an earlier call decides whether the first attempt sends a
  // Range.
  uint64_t existing = file_len(part);
  // A file nobody published a digest for is taken only at exactly its published size.
  auto checked_finish = [&](std::optional<std::string> digest) -> Result<DownloadOutcome> {
    if (exact_bytes) {
      const uint64_t got = file_len(part);
      if (got != *exact_bytes) {
        fs::remove(part, ec);
        return Error(fmt::format("{} came out {} bytes long instead of {}; it was thrown away",
                                 display_path(dest.filename()), got, *exact_bytes));
      }
      if (!digest) digest = TARN_TRY(hash_file(part));
      *digest_out = *digest;
    }
    return finish(part, dest, expected_sha256, progress, std::move(digest));
  };
  // At most one restart: the second request carries no Range, so it cannot ask for another.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Attempt a(client, url, part, existing, expected_bytes, progress, cancel, https_only);
    switch (a.run()) {
      case Attempt::End::Cancelled:
        return DownloadOutcome::Cancelled;
      case Attempt::End::Failed:
        return a.take_error();
      case Attempt::End::Satisfied:
        return checked_finish(std::nullopt);
      case Attempt::End::Body: {
        auto digest = a.digest();
        if (!digest.ok()) return std::move(digest).error();
        return checked_finish(std::move(digest).value());
      }
      case Attempt::End::Restart:
        // Restart deletes the ".part" and resets `existing`, so the second attempt requests the
        // whole file.
        fs::remove(part, ec);
        existing = 0;
        break;
    }
  }
  // Reached only when both attempts ended in Restart.
  return Error(fmt::format("HTTP 206 downloading {}", url));
}

}  // namespace

Result<DownloadOutcome> download(const Client& client, std::string_view url, const fs::path& dest,
                                 const std::optional<std::string>& expected_sha256, uint64_t expected_bytes,
                                 const ProgressCallback& progress, const rt::CancellationToken& cancel) {
  // No HTTPS requirement and no exact size apply; the expected digest, if any, is checked in
  // finish.
  return fetch(client, url, dest, expected_sha256, expected_bytes, progress, cancel, std::nullopt, nullptr, false);
}

namespace {

Result<void> require_https(std::string_view url) {
  if (text::ascii_lower(url.substr(0, 8)).starts_with("https://")) return ok();
  return Error(fmt::format("Could not download {}: a file without a published digest is fetched only over HTTPS", url));
}

}  // namespace

Result<DownloadOutcome> download_https(const Client& client, std::string_view url, const fs::path& dest,
                                       uint64_t expected_bytes, const ProgressCallback& progress,
                                       const rt::CancellationToken& cancel) {
  TARN_TRY(require_https(url));
  // https_only also forbids redirects to plain HTTP, since no digest will vouch for the bytes.
  return fetch(client, url, dest, std::nullopt, expected_bytes, progress, cancel, std::nullopt, nullptr, true);
}

Result<SizedDownload> download_sized(const Client& client, std::string_view url, const fs::path& dest,
                                     uint64_t exact_bytes, const ProgressCallback& progress,
                                     const rt::CancellationToken& cancel) {
  TARN_TRY(require_https(url));
  SizedDownload out;
  out.outcome =
      TARN_TRY(fetch(client, url, dest, std::nullopt, exact_bytes, progress, cancel, exact_bytes, &out.sha256, true));
  return out;
}

}  // namespace tarn_core::runtime::downloader
