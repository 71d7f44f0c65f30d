// The merged copy's writer: a ring of buffers written by a thread of its own, with direct I/O where
// the file system takes it.
#include "tarn_core/runtime/add_on_merge_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>


namespace tarn_core::runtime::add_on {

namespace fs = std::filesystem;
using fsutil::Fd;

namespace {

// Eight MiB, 8 << 20 = 8,388,608 bytes, is a whole multiple of kDirectAlign (4096), so a full
// buffer is always an aligned length for direct I/O.
constexpr size_t kWriteBufferBytes = size_t{8} << 20;

}  // namespace

// Setting stop_ only makes run return once its queue is empty, so submitted buffers are still
// written, or skipped after an error, before the join; a partly filled current buffer is not
// queued here.
PartWriter::~PartWriter() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result<void> PartWriter::create(const fs::path& path) {
  fd_ = Fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DIRECT, 0644)};
  direct_ = static_cast<bool>(fd_);
  // EINVAL from the first open is taken as the file system refusing O_DIRECT, so the file is
  // opened again without it and direct_ stays false.
  if (!fd_ && errno == EINVAL) fd_ = Fd{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!fd_) return errors::could_not_write(Error::from_errno(errno), path);
  for (auto& b : buffers_) {
    // Aligned to kDirectAlign for direct I/O; the size being a multiple of that alignment also
    // meets aligned_alloc's rule.
    b.bytes.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, kWriteBufferBytes)));
    if (!b.bytes) return errors::could_not_write(Error::from_errno(ENOMEM), path);
    fsutil::prefer_huge_pages(b.bytes.get(), kWriteBufferBytes);
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return errors::could_not_write(Error::from_error_code(e.code()), path);
  }
  return ok();
}

// For example, 10 MiB written into a fresh writer fills and submits one 8 MiB buffer and leaves 2
// MiB in the next as current_ until a later write or flush.
Result<void> PartWriter::write(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    // Blocks while every buffer is queued or being written, which holds the merge to the disk's
    // pace.
    if (!current_) TARN_TRY(next_buffer());
    const size_t room = kWriteBufferBytes - current_->used;
    const size_t take = std::min(room, n);
    std::memcpy(current_->bytes.get() + current_->used, p, take);
    current_->used += take;
    length_ += take;
    p += take;
    n -= take;
    if (current_->used == kWriteBufferBytes) submit();
  }
  return ok();
}

Result<void> PartWriter::flush() {
  bool padded = false;
  if (current_ && current_->used > 0) {
    if (direct_) {
      padded = true;
      // Rounds up to a block: 5000 used bytes become 8192, with 3192 zeros after the data, and
      // never past the buffer size.
      const size_t whole = (current_->used + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
      std::memset(current_->bytes.get() + current_->used, 0, whole - current_->used);
      current_->used = whole;
    }
    submit();
  }
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
    if (error_) return *error_;
  }
  // Only a padded write leaves the file longer than length_, the count of caller bytes, so only
  // then is it cut back.
  if (padded && ::ftruncate(fd_.fd, static_cast<off_t>(length_)) != 0) return Error::from_errno(errno);
  return ok();
}

Result<void> PartWriter::close() {
  return fd_.close();
}

Result<void> PartWriter::next_buffer() {
  std::unique_lock lock(m_);
  // A buffer is free when the queued ones plus the one in flight number fewer than kBuffers; a
  // stored error also ends the wait.
  cv_.wait(lock, [&] { return error_ || queue_.size() + (busy_ ? 1 : 0) < kBuffers; });
  if (error_) return *error_;
  // The ring is used in turn, so a buffer comes back only after it has been written.
  current_ = &buffers_[next_++ % kBuffers];
  current_->used = 0;
  return ok();
}

void PartWriter::submit() {
  {
    std::lock_guard lock(m_);
    queue_.push_back(current_);
  }
  current_ = nullptr;
  cv_.notify_all();
}

void PartWriter::run() {
  std::unique_lock lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Buffer* b = queue_.front();
    queue_.pop_front();
    busy_ = true;
    // After the first error, later buffers are still dequeued but not written, so waits on an
    // empty queue still end.
    const bool failed = error_.has_value();
    lock.unlock();
    std::optional<Error> e;
    if (!failed) e = write_all(b->bytes.get(), b->used);
    lock.lock();
    if (e && !error_) error_ = std::move(e);
    busy_ = false;
    cv_.notify_all();
  }
}

std::optional<Error> PartWriter::write_all(const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd_.fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Some file systems take the flag at open and refuse it on the first write.
      if (errno == EINVAL && (::fcntl(fd_.fd, F_GETFL) & O_DIRECT) != 0 &&
          ::fcntl(fd_.fd, F_SETFL, ::fcntl(fd_.fd, F_GETFL) & ~O_DIRECT) == 0) {
        // The same bytes are retried without O_DIRECT; direct_ stays true, so flush still pads and
        // then truncates.
        continue;
      }
      return Error::from_errno(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return std::nullopt;
}

}  // namespace tarn_core::runtime::add_on
