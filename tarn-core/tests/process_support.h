// Helpers for tests that start real processes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn_core/fsutil.h"

namespace tarn_test {

inline std::filesystem::path fake(const std::string& name) {
  return std::filesystem::path(TARN_BINARY_DIR) / "tests" / "fakes" / name;
}

// True when the process is gone or only a zombie (this sandbox's init may never collect orphans).
inline bool process_gone(pid_t pid) {
  // A process reaped between the open and the read fails the read with ESRCH: gone too.
  auto read = tarn_core::fsutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return true;
  const std::string& text = *read;
  auto paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return true;
  char state = text[paren + 2];
  return state == 'Z' || state == 'X';
}

// Waits until every pid is gone; returns those still alive after `limit`.
inline std::vector<pid_t> alive_after(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> alive;
    for (pid_t p : pids)
      if (!process_gone(p)) alive.push_back(p);
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The pids in a tarn-fake-tree pid file, once it holds `count` lines (waits up to 20 s: a loaded
// machine starts a tree of interpreters slowly).
inline std::vector<pid_t> tree_pids(const std::filesystem::path& file, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::vector<pid_t> pids;
    std::ifstream in(file);
    std::string role;
    pid_t pid;
    while (in >> role >> pid) pids.push_back(pid);
    if (pids.size() >= count || std::chrono::steady_clock::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Reads one line from `fd`, waiting at most `limit`.
inline std::optional<std::string> read_line(int fd, std::string& buffer,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace tarn_test
