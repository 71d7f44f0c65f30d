/*
 * Implements the descriptor holder, whole-file reads and writes, and the atomic replace built on
 * them. write_atomic takes the target's mutex from target_lock, creates the parent folder, writes
 * the sibling from atomic_temp_path through open_for_writing and write_and_close, and renames it
 * over the target. read_file and write_file return the system's error without context, while
 * write_atomic names the path in each failure. TempFolder owns a folder made by mkdtemp and
 * removes it when destroyed or assigned over.
 */
#include "tarn_core/fsutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tarn_core/paths.h"

namespace tarn_core::fsutil {

// The self-check keeps a self-move from closing the descriptor it is about to keep.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    fd = other.fd;
    other.fd = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// release() empties the holder first, so the destructor never closes the same number again, even
// when this close fails; holding -1, it succeeds.
Result<void> Fd::close() {
  const int was = release();
  if (was >= 0 && ::close(was) != 0 && errno != EINTR) return Error::from_errno(errno);
  return ok();
}

Result<void> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 with bytes left would loop forever, so it counts as EIO.
    if (n <= 0) return Error::from_errno(n < 0 ? errno : EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

namespace fs = std::filesystem;

namespace {

// Writes everything to `fd`, flushing it to disk when `sync` is set; closes `fd`.
Result<void> write_and_close(int descriptor, std::string_view bytes, bool sync) {
  // Owning the descriptor at once means every early return below still closes it.
  Fd fd(descriptor);
  TARN_TRY(write_fd(fd.fd, bytes));
  if (sync && ::fsync(fd.fd) != 0) return Error::from_errno(errno);
  // Closing last lets a write the system deferred fail as this call's result.
  return fd.close();
}

int open_for_writing(const fs::path& path, mode_t mode) {
  // O_TRUNC drops old content; `mode` applies only to a newly created file, hence the fchmod
  // below.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fd;
  // A file left from before keeps its old mode through O_CREAT; a private file must not.
  if (mode == kPrivateFileMode && ::fchmod(fd, mode) != 0) {
    // errno is saved because close may overwrite it, and the caller reads errno after -1.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

// One mutex per target: two saves at once would otherwise share one temporary file. The registry
// is never destroyed: a save on a detached thread may still take it while the process exits.
std::shared_ptr<std::mutex> target_lock(const fs::path& target) {
  static std::mutex& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<fs::path, std::weak_ptr<std::mutex>>;
  std::lock_guard lk(registry_mutex);
  // operator[] inserts an empty weak_ptr for a new target; lock() gives null once no caller holds
  // that target's mutex, and a fresh one takes its place.
  auto& slot = registry[target];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Drop entries nobody holds so the map stays small.
  for (auto it = registry.begin(); it != registry.end();) {
    // The sweep keeps the slot just filled, because `m` still holds it.
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return m;
}

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  // Only the last extension is replaced: with pid 4242, data/state.json becomes
  // data/state.tmp-4242, in the same folder as the target.
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  return tmp;
}

void remove_atomic_temp(const fs::path& target) {
  std::error_code ec;
  fs::remove(atomic_temp_path(target), ec);
}

void prefer_huge_pages(void* p, size_t n) {
  // Rounds p up and p + n down to 2 MiB: for p = 0x1ff000 and n = 0x500000, begin is 0x200000 and
  // end 0x600000, so 4 MiB is advised; a range with no whole 2 MiB piece is left alone.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  struct stat st {};
  // A failed fstat leaves `st` zeroed, so S_ISDIR is false and fstat's errno is kept.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  std::string bytes;
  // The size only sizes the reserve; the loop reads until end of file, so a file reporting size 0
  // is still read whole.
  if (st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size));
    // Add-ons run to gigabytes.
    prefer_huge_pages(bytes.data(), bytes.capacity());
  }
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> write_file(const fs::path& path, std::string_view bytes, mode_t mode, bool flush) {
  const int fd = open_for_writing(path, mode);
  if (fd < 0) return Error::from_errno(errno);
  return write_and_close(fd, bytes, flush);
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode, Flush flush) {
  const auto lock = target_lock(target);
  std::lock_guard guard(*lock);
  if (target.has_parent_path()) TARN_TRY(create_dir_all(target.parent_path()));
  const fs::path tmp = atomic_temp_path(target);
  // A crash after the rename must find the new content, not an empty file in place of the old.
  const bool sync = flush == Flush::Always || exists_or_link(target);
  // O_TRUNC overwrites a sibling left by an earlier failed attempt of the same pid.
  const int fd = open_for_writing(tmp, mode);
  if (fd < 0) return errors::could_not_write(Error::from_errno(errno), tmp);
  TARN_TRY(errors::could_not_write(write_and_close(fd, bytes, sync), tmp));
  std::error_code ec;
  // The sibling shares the target's folder, so the rename replaces the target in one step.
  fs::rename(tmp, target, ec);
  if (ec) return errors::could_not_replace(ec, target);
  return ok();
}

// Removes the current folder first, and clears the other's path so its destructor removes nothing.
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
  // Errors are ignored; the path is cleared anyway, so a folder that could not be removed is no
  // longer owned.
  fs::remove_all(path_, ec);
  path_.clear();
}

Result<TempFolder> TempFolder::create_in(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, which is why it writes into the string's own
  // buffer.
  if (::mkdtemp(pattern.data()) == nullptr) return Error::from_errno(errno);
  return TempFolder(fs::path(pattern));
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a regular file gives false.
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool exists_or_link(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace tarn_core::fsutil
