#include <sys/statvfs.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "tarn_core/train/free_bytes.h"

namespace tarn_core::train {

namespace fs = std::filesystem;

std::optional<uint64_t> free_bytes(const fs::path& path) {
  fs::path at = path;
  std::error_code ec;
  while (true) {
    (void)fs::status(at, ec);
    if (!ec) break;
    if (!at.has_relative_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
  fs::path canonical = fs::canonical(at, ec);
  if (ec) canonical = at;
  // Read afresh each time: disks come and go.
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto mounts = parse_mountinfo(text);
  const auto chosen = longest_mount(canonical, mounts);
  if (!chosen) return std::nullopt;
  struct statvfs st{};
  if (::statvfs(mounts[*chosen].c_str(), &st) != 0) return std::nullopt;
  // The whole volume's free blocks, not the share left to unprivileged users.
  return static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace tarn_core::train
