// The process snapshot from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/engine_process.h"

namespace tarn_core::runtime::engine_process {

// Lists each process visible under /proc as a (pid, parent pid) pair, taken from that entry's stat
// file. When /proc cannot be opened, the list is empty.
std::vector<std::pair<pid_t, pid_t>> process_snapshot() {
  std::vector<std::pair<pid_t, pid_t>> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only entries whose whole name is a positive decimal number are processes. A process that
    // ends during the scan fails to open or read, and is skipped.
    if (pid <= 0 || *end != '\0') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so look after the last ')'.
    char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) continue;
    char state = 0;
    long ppid = 0;
    // After the last ')' come the state letter and then the parent pid. A file missing either one
    // is left out.
    if (std::sscanf(close_paren + 1, " %c %ld", &state, &ppid) != 2) continue;
    out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace tarn_core::runtime::engine_process
