#include "fsutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "paths.h"

namespace tarn_core::fsutil {

namespace fs = std::filesystem;

namespace {

// One mutex per target: two saves at once would otherwise share one temporary file.
std::shared_ptr<std::mutex> target_lock(const fs::path& target) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::weak_ptr<std::mutex>> registry;
  std::lock_guard lk(registry_mutex);
  auto& slot = registry[target];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  // Drop entries nobody holds so the map stays small.
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  return m;
}

Result<void> write_all(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error::from_errno(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::from_errno(err);
    }
    done += static_cast<size_t>(n);
  }
  // A crash after the rename must find the new content, not an empty file.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::from_errno(err);
  }
  if (::close(fd) != 0) return Error::from_errno(errno);
  return ok();
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp-" + std::to_string(::getpid()));
  return tmp;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes) {
  const auto lock = target_lock(target);
  std::lock_guard guard(*lock);
  if (target.has_parent_path()) TARN_TRY(create_dir_all(target.parent_path()));
  const fs::path tmp = atomic_temp_path(target);
  TARN_TRY(errors::could_not_write(write_all(tmp, bytes), tmp));
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return errors::could_not_replace(ec, target);
  return ok();
}

}  // namespace tarn_core::fsutil
