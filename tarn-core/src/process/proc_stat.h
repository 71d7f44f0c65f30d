// One process's line of /proc/<pid>/stat, read without allocating: the job's guard reads it in a
// child forked from a multi-threaded process, where only async-signal-safe calls are allowed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace tarn_core::process::proc_stat {

// The fields the process code reads, numbered as proc(5) numbers them.
struct Stat {
  pid_t pid = 0;                      // 1
  char state = '?';                   // 3
  pid_t ppid = 0;                     // 4
  pid_t pgrp = 0;                     // 5
  unsigned long long start_time = 0;  // 22, clock ticks after boot: tells a reused id apart

  // A zombie or a dead process: it has ended, only its id is left.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

// "pid (comm) state ppid pgrp ..." up to the start time; the command name may hold spaces and ")",
// so the fields after it start after the last ")". Nothing when a field is missing or not a number.
std::optional<Stat> parse(std::string_view line);

// The stat of process `pid`; nothing when it is gone or its line does not read.
std::optional<Stat> read(pid_t pid);

}  // namespace tarn_core::process::proc_stat
