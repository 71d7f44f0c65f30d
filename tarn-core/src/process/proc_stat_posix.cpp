/*
 * Reads and parses /proc/<pid>/stat without using the heap. read builds the path in a stack
 * buffer, reads once into a fixed buffer and hands the bytes to parse, which splits the fields
 * after the last ')' into views.
 */
#include "tarn_core/process/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tarn_core/text.h"

namespace tarn_core::process::proc_stat {

namespace {

// Fields 3 (the state) to 22 (the start time).
constexpr size_t kFieldsRead = 20;
// The line up to the start time is far shorter: a name of at most 64 bytes and numbers.
constexpr size_t kLineBytes = 1024;

}  // namespace

std::optional<Stat> parse(std::string_view line) {
  const size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view fields[kFieldsRead];
  // Each of the 20 fields must follow exactly one space. For "42 (a b) S 1 42 ...", fields[0] is
  // "S", fields[1] is "1" and fields[2] is "42".
  std::string_view rest = line.substr(name_end + 1);
  for (auto& field : fields) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    field = rest.substr(0, rest.find_first_of(" \n"));
    rest.remove_prefix(field.size());
  }
  const auto pid = text::parse_decimal<pid_t>(line.substr(0, line.find(' ')));
  const auto ppid = text::parse_decimal<pid_t>(fields[1]);
  const auto pgrp = text::parse_decimal<pid_t>(fields[2]);
  const auto start_time = text::parse_decimal<unsigned long long>(fields[19]);
  if (!pid || fields[0].size() != 1 || !ppid || !pgrp || !start_time) return std::nullopt;
  return Stat{*pid, fields[0][0], *ppid, *pgrp, *start_time};
}

std::optional<Stat> read(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[32] = "/proc/";
  size_t n = sizeof "/proc/" - 1;
  char digits[16];
  size_t d = 0;
  // Digits come out least significant first and are then reversed. For example, 305 gives
  // "/proc/305/stat".
  for (auto v = static_cast<unsigned long>(pid); v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) path[n++] = digits[--d];
  std::memcpy(path + n, "/stat", sizeof "/stat");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[kLineBytes];
  ssize_t len;
  while ((len = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  // An empty read or a read error yields nothing.
  if (len <= 0) return std::nullopt;
  return parse(std::string_view(buf, static_cast<size_t>(len)));
}

}  // namespace tarn_core::process::proc_stat
