#include "tarn_core/process/job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <mutex>

#include "tarn_core/logging.h"
#include "tarn_core/process.h"
#include "tarn_core/process/proc_stat.h"
#include "tarn_core/text.h"

namespace tarn_core::process::job {

LazyJob JOB;

namespace {

constexpr const char* kTarget = "tarn_core::process::job";
constexpr int kGuardReadyTimeoutMs = 5000;

struct Message {
  int32_t op;  // 1 track, 2 release
  int32_t pid;
};

// ---- The guard. It runs in a child forked from a multi-threaded process and never execs, so from
// here on only async-signal-safe calls are allowed: no allocation, no locks, no stdio.

constexpr int kMaxTracked = 4096;
constexpr int kMaxProcs = 65536;
constexpr int kKillRounds = 200;

pid_t g_tracked[kMaxTracked];
int g_tracked_count = 0;

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  pid_t pgid;
  bool marked;
};
ProcEntry g_procs[kMaxProcs];
int g_proc_count = 0;

bool is_tracked(pid_t pid) {
  for (int i = 0; i < g_tracked_count; ++i)
    if (g_tracked[i] == pid) return true;
  return false;
}

void track(pid_t pid) {
  if (pid <= 0 || is_tracked(pid)) return;
  if (g_tracked_count < kMaxTracked) g_tracked[g_tracked_count++] = pid;
}

void untrack(pid_t pid) {
  for (int i = 0; i < g_tracked_count; ++i) {
    if (g_tracked[i] == pid) {
      g_tracked[i] = g_tracked[--g_tracked_count];
      return;
    }
  }
}

// The process named by a /proc entry; false for zombies and vanished processes.
bool read_stat(const char* name, ProcEntry* e) {
  const auto pid = text::parse_decimal<pid_t>(name);
  if (!pid) return false;
  const auto stat = proc_stat::read(*pid);
  if (!stat || stat->ended()) return false;
  *e = ProcEntry{stat->pid, stat->ppid, stat->pgrp, false};
  return true;
}

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

void snapshot() {
  g_proc_count = 0;
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[16384];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->reclen;
      if (d->name[0] < '1' || d->name[0] > '9') continue;
      if (g_proc_count >= kMaxProcs) break;
      if (read_stat(d->name, &g_procs[g_proc_count])) ++g_proc_count;
    }
  }
  close(dir);
}

void pause_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Freezes, then kills, every tracked child, its group and all of their descendants, until none is left.
void kill_everything() {
  const pid_t self = getpid();
  for (int round = 0; round < kKillRounds; ++round) {
    snapshot();
    int marked = 0;
    for (int i = 0; i < g_proc_count; ++i) {
      ProcEntry& e = g_procs[i];
      if (e.pid != self && (is_tracked(e.pid) || is_tracked(e.pgid))) {
        e.marked = true;
        ++marked;
      }
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (int i = 0; i < g_proc_count; ++i) {
        ProcEntry& e = g_procs[i];
        if (e.marked || e.pid == self) continue;
        for (int j = 0; j < g_proc_count; ++j) {
          if (g_procs[j].marked && g_procs[j].pid == e.ppid) {
            e.marked = true;
            ++marked;
            changed = true;
            break;
          }
        }
      }
    }
    if (marked == 0) return;
    // Stopped first, so that no process forks a new one between our look and its kill.
    for (int i = 0; i < g_proc_count; ++i)
      if (g_procs[i].marked) kill(g_procs[i].pid, SIGSTOP);
    for (int i = 0; i < g_proc_count; ++i)
      if (g_procs[i].marked) kill(g_procs[i].pid, SIGKILL);
    pause_ms(round < 10 ? 2 : 20);
  }
}

void close_all_but(int a, int b) {
  int lo = a < b ? a : b, hi = a < b ? b : a;
  if (lo > 0) syscall(SYS_close_range, 0u, static_cast<unsigned>(lo - 1), 0u);
  if (hi > lo + 1) syscall(SYS_close_range, static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(hi + 1), ~0u, 0u);
}

[[noreturn]] void guard_main(int channel, int ready) {
  // Its own session: a terminal's Ctrl-C or hang-up that ends Tarn must not end the guard with it.
  setsid();
  reset_signals_in_child({SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2});
  // Nothing of Tarn's stays open here: not its log, not its start-once lock, not its streams.
  close_all_but(channel, ready);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd)
      if (fd != null) dup2(null, fd);
    if (null > 2) close(null);
  }
  char ok = 'k';
  (void)!write(ready, &ok, 1);
  close(ready);

  for (;;) {
    Message m;
    ssize_t n = recv(channel, &m, sizeof m, 0);
    if (n == static_cast<ssize_t>(sizeof m)) {
      if (m.op == 1) track(m.pid);
      if (m.op == 2) untrack(m.pid);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // Tarn's end closed: Tarn has ended
  }
  kill_everything();
  _exit(0);
}

// ---- Tarn's side.

std::optional<Job> create_job() {
  int sv[2];
  int ready[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    TARN_WARN(kTarget, "could not create the process job object");
    return std::nullopt;
  }
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(sv[0]);
    close(sv[1]);
    TARN_WARN(kTarget, "could not create the process job object");
    return std::nullopt;
  }
  pid_t pid = fork();
  if (pid == 0) guard_main(sv[1], ready[1]);
  close(sv[1]);
  close(ready[1]);
  if (pid < 0) {
    close(sv[0]);
    close(ready[0]);
    TARN_WARN(kTarget, "could not create the process job object");
    return std::nullopt;
  }
  Job job{pid, sv[0], false};
  pollfd p{ready[0], POLLIN, 0};
  char c = 0;
  int r;
  while ((r = poll(&p, 1, kGuardReadyTimeoutMs)) < 0 && errno == EINTR) {
  }
  if (r == 1 && read(ready[0], &c, 1) == 1 && c == 'k') job.kills_on_close = true;
  close(ready[0]);
  if (!job.kills_on_close) TARN_WARN(kTarget, "could not configure the process job object");
  return job;
}

bool send_message(const Job& job, int32_t op, pid_t pid, int* err) {
  Message m{op, static_cast<int32_t>(pid)};
  for (;;) {
    ssize_t n = send(job.channel, &m, sizeof m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof m)) return true;
    if (n < 0 && errno == EINTR) continue;
    *err = n < 0 ? errno : EIO;
    return false;
  }
}

std::once_flag g_once;
std::optional<Job> g_job;

}  // namespace

const std::optional<Job>& LazyJob::get() {
  std::call_once(g_once, [] { g_job = create_job(); });
  return g_job;
}

void assign(pid_t pid) {
  const auto& job = JOB.get();
  if (!job) return;
  int err = 0;
  if (!send_message(*job, 1, pid, &err)) {
    // The guard is gone; collect it so it does not linger as a zombie.
    waitpid(job->guard, nullptr, WNOHANG);
    TARN_DEBUG(kTarget, "could not assign a child to the job object: {}", std::generic_category().message(err));
  }
}

void release(pid_t pid) {
  const auto& job = JOB.get();
  if (!job) return;
  int err = 0;
  (void)send_message(*job, 2, pid, &err);
}

}  // namespace tarn_core::process::job
