#include "tarn_core/runtime/gpu_inventory_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tarn_core::runtime::gpu_inventory {

namespace {

using Clock = std::chrono::steady_clock;

// A device query prints a few lines; a program that floods is still drained, but only this much kept.
constexpr size_t kKeepBytes = 4u << 20;
// How often a child that has ended but whose pipes a grandchild still holds is looked at.
constexpr std::chrono::milliseconds kExitPoll{20};

struct Stream {
  int fd = -1;
  std::string* into = nullptr;
  bool open() const { return fd >= 0; }
};

// Reads what is there now; closes the stream on end of file or error.
void drain(Stream& s) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(s.fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = kKeepBytes - std::min(kKeepBytes, s.into->size());
      s.into->append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.fd = -1;  // the child owns the descriptor and closes it
    return;
  }
}

}  // namespace

Result<ProbeRun> run_probe(process::Command cmd, std::chrono::milliseconds limit,
                           const rt::CancellationToken& token) {
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_mode = process::Stdio::Pipe;
  cmd.no_window = true;
  cmd.kill_on_drop = true;
  process::Child child = TARN_TRY(process::start(cmd));
  const auto deadline = Clock::now() + limit;

  ProbeRun run;
  Stream streams[2] = {{child.stdout_fd(), &run.out}, {child.stderr_fd(), &run.err}};
  for (auto& s : streams) {
    if (s.open()) ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  }

  bool timed_out = false;
  for (;;) {
    if (token.is_cancelled()) {
      timed_out = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.open()) fds[n++] = {s.fd, POLLIN, 0};
    }
    if (n == 0) {
      // Both pipes closed: only the exit is left to wait for.
      const auto left = std::chrono::duration_cast<Clock::duration>(deadline - now);
      run.status = child.wait(token, left);
      if (!run.status) timed_out = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 1, kExitPoll.count()));
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0 && errno != EINTR) {
      timed_out = true;
      break;
    }
    for (auto& s : streams) {
      if (s.open()) drain(s);
    }
    // A grandchild may keep the pipes open after the program itself ended.
    if (auto st = child.try_wait()) {
      for (auto& s : streams) {
        if (s.open()) drain(s);
      }
      run.status = st;
      break;
    }
  }
  if (timed_out) {
    child.kill();
    child.wait(rt::CancellationToken::none());  // reaped: no zombie is left behind
    run.status.reset();
  }
  return run;
}

uint64_t query_system_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

void name_this_thread(const char* name) {
  char shortened[16] = {};
  std::strncpy(shortened, name, sizeof shortened - 1);
  ::pthread_setname_np(::pthread_self(), shortened);
}

}  // namespace tarn_core::runtime::gpu_inventory
