// Reading a whole file, and whole-file replacement that a reader never sees half done.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "tarn_core/errors.h"

namespace tarn_core::fsutil {

// The default mode of files the application writes: readable by all, written by the owner.
inline constexpr mode_t kSharedFileMode = 0644;
// A file only its owner may read, for secrets such as the page's token.
inline constexpr mode_t kPrivateFileMode = 0600;

// Closes the descriptor it holds when it goes; -1 holds none.
struct Fd {
  explicit Fd(int descriptor = -1) noexcept : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  explicit operator bool() const noexcept { return fd >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept {
    const int out = fd;
    fd = -1;
    return out;
  }
  // Closes now and says how that went: a write the system deferred can fail only here. EINTR counts
  // as closed (the descriptor is gone on Linux either way).
  Result<void> close();
  int fd;
};

// Writes all of `bytes` to `fd`, again after a short write or EINTR; a write that takes nothing is
// EIO. The system's error without context.
Result<void> write_fd(int fd, std::string_view bytes);

// The whole content of a regular file; the system's error (EISDIR for a folder) without context.
Result<std::string> read_file(const std::filesystem::path& path);

// Asks for huge pages over the 2 MiB-aligned part of a fresh, untouched allocation of `n` bytes at
// `p`: touching new memory 4 KiB at a time costs more than reading or computing it on some virtual
// machines. Only a hint.
void prefer_huge_pages(void* p, size_t n);

// Creates or truncates `path` with `mode` and writes `bytes`; the system's error without context.
// `flush` waits until the bytes are on the disk, for a file about to be renamed into place.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = kSharedFileMode,
                        bool flush = false);

// When write_atomic flushes the new content to disk before its rename.
enum class Flush {
  // Always: after a crash the target holds the old content or the new, never an empty file.
  Always,
  // Only over an existing target: for content a later start writes again when the file is missing
  // or unreadable (defaults, a fresh record), whose first write has nothing older to keep.
  WhenReplacing,
};

// Writes `bytes` to a temporary sibling of `target` (extension replaced by "tmp-<pid>") with `mode`,
// flushes it to disk as `flush` says and renames it over `target`. Writers of one target inside
// this process take turns. A failure leaves `target` as it was; once the sibling was opened, a
// failed write or rename leaves it where it is (remove_atomic_temp takes it away).
Result<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode = kSharedFileMode, Flush flush = Flush::Always);

// The lock write_atomic holds while it replaces `target`; writers that replace a file through a
// temporary name of their own take it too, so two of them never share that temporary file.
std::shared_ptr<std::mutex> target_lock(const std::filesystem::path& target);

// The temporary sibling write_atomic uses for `target`.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);
// Removes what a failed write_atomic of `target` left in that sibling, if anything; never fails.
void remove_atomic_temp(const std::filesystem::path& target);

// A folder removed with everything in it when dropped.
class TempFolder {
 public:
  TempFolder() = default;
  explicit TempFolder(std::filesystem::path path) : path_(std::move(path)) {}
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&& o) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { remove(); }

  // A new, uniquely named folder under `parent`.
  static Result<TempFolder> create_in(const std::filesystem::path& parent, std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

// A regular file itself, not a link to one.
bool is_plain_file(const std::filesystem::path& p);
// Anything at the path, a dangling link included.
bool exists_or_link(const std::filesystem::path& p);

}  // namespace tarn_core::fsutil
