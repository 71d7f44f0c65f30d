#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tarn_core/process/detached.h"

extern char** environ;

namespace tarn_core::process {

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;

[[noreturn]] void report_and_exit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

Result<void> start_detached(const DetachedCommand& cmd) {
  std::string program = cmd.program.string();
  if (program.empty()) return Error::from_errno(ENOENT);
  std::vector<std::string> arg_text = {program};
  arg_text.insert(arg_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  const bool to_null = modes[0] != Stdio::Inherit || modes[1] != Stdio::Inherit || modes[2] != Stdio::Inherit;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error::from_errno(errno);
  int null_fd = to_null ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
  if (to_null && null_fd < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Error::from_errno(e);
  }
  // Two forks: the program's parent exits at once, so nothing here ever has to reap it, and the
  // new session keeps it out of Tarn's process group and job.
  const pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    const pid_t started = ::fork();
    if (started != 0) {
      if (started < 0) report_and_exit(report[1], errno);
      _exit(0);
    }
    reset_signals_in_child();
    for (int fd = 0; fd < 3; ++fd)
      if (modes[fd] != Stdio::Inherit) ::dup2(null_fd, fd);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) report_and_exit(report[1], errno);
    syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec);
    ::execve(program.c_str(), argv.data(), environ);
    report_and_exit(report[1], errno);
  }
  const int fork_errno = errno;
  ::close(report[1]);
  if (null_fd >= 0) ::close(null_fd);
  if (middle < 0) {
    ::close(report[0]);
    return Error::from_errno(fork_errno);
  }
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno arrives when the fork or the exec failed.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) return Error::from_errno(child_errno);
  return ok();
}

}  // namespace tarn_core::process
