// Starting children with fork and exec: every descriptor of ours is close-on-exec in the child, no
// shell runs in between, and each child leads its own process group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "tarn_core/process.h"
#include "tarn_core/process/job.h"
#include "tarn_core/process/proc_stat.h"
#include "tarn_core/text.h"

extern char** environ;

namespace tarn_core::process {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string find_executable(const std::string& name, std::string_view path_value, bool relative_entries) {
  size_t start = 0;
  while (start <= path_value.size()) {
    size_t colon = path_value.find(':', start);
    const std::string_view entry =
        path_value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // An empty entry is the current folder, as the shell reads it.
    const std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    if (relative_entries || dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return {};
}

namespace {

constexpr unsigned kCloseRangeCloexec = 1u << 2;
constexpr int kExecFailed = 127;
constexpr int kTreeKillRounds = 5;

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Every live process with its parent, in /proc's order.
std::vector<proc_stat::Stat> snapshot() {
  std::vector<proc_stat::Stat> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto pid = text::parse_decimal<pid_t>(entry.path().filename().native());
    if (!pid) continue;
    auto stat = proc_stat::read(*pid);
    if (stat && !stat->ended()) out.push_back(*stat);
  }
  return out;
}

// Breadth first from `root` (not included): children, then their children, siblings in /proc's order.
std::vector<proc_stat::Stat> tree_below(pid_t root) {
  auto all = snapshot();
  std::unordered_multimap<pid_t, size_t> by_parent;
  for (size_t i = 0; i < all.size(); ++i) by_parent.emplace(all[i].ppid, i);
  std::vector<proc_stat::Stat> list;
  std::set<pid_t> seen{root};
  std::vector<pid_t> queue{root};
  for (size_t at = 0; at < queue.size(); ++at) {
    std::vector<size_t> kids;
    auto [b, e] = by_parent.equal_range(queue[at]);
    for (auto it = b; it != e; ++it) kids.push_back(it->second);
    std::sort(kids.begin(), kids.end());
    for (size_t k : kids) {
      if (!seen.insert(all[k].pid).second) continue;
      queue.push_back(all[k].pid);
      list.push_back(all[k]);
    }
  }
  return list;
}

std::string search_path(const std::string& name, const std::vector<std::string>& env) {
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path_var = kv.substr(5);
  return find_executable(name, path_var, true);
}

std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.env_clear) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](const std::string& key) {
    std::erase_if(env, [&](const std::string& kv) { return kv.size() > key.size() && kv[key.size()] == '=' &&
                                                          kv.compare(0, key.size(), key) == 0; });
  };
  for (const auto& key : cmd.env_remove) drop(key);
  for (const auto& [key, value] : cmd.env_set) {
    drop(key);
    env.push_back(key + "=" + value);
  }
  return env;
}

void write_errno_and_exit(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
  _exit(kExecFailed);
}

}  // namespace

void reset_signals_in_child(std::initializer_list<int> ignored) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : ignored) sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

struct Child::Impl {
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  bool kill_on_drop = false;
  bool assigned = false;

  std::mutex m;  // guards reaped/status, and keeps a signal from racing the reap of the pid
  bool reaped = false;
  ExitStatus status;

  ~Impl() {
    close_fd(pidfd);
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }

  // Collects the child's exit when it has ended (waiting for that when `block`). Only the reap itself
  // runs under `m`; the guard is told before it, so the pid is never reused while still tracked.
  void collect(bool block) {
    {
      std::lock_guard lk(m);
      if (reaped) return;
    }
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &info, flags)) < 0 && errno == EINTR) {
    }
    if (r < 0) {  // collected elsewhere; its status is lost
      std::lock_guard lk(m);
      reaped = true;
      return;
    }
    if (info.si_pid == 0) return;  // still running
    if (assigned) job::release(pid);
    std::lock_guard lk(m);
    if (reaped) return;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) status.code = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) status.signal = WTERMSIG(st);
    reaped = true;
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  impl_->collect(false);
  if (reaped()) return;
  if (impl_->kill_on_drop) {
    // The whole tree: a job child collects its orphans, so once it is gone they could not be found.
    kill_tree(*this);
    impl_->collect(true);
    return;
  }
  // A child left running is still collected when it ends, so it never stays a zombie.
  std::thread([impl = std::shared_ptr<Impl>(std::move(impl_))] { impl->collect(true); }).detach();
}

pid_t Child::id() const { return impl_->pid; }
int Child::stdout_fd() const { return impl_->out; }
int Child::stderr_fd() const { return impl_->err; }
int Child::take_stdout() { return std::exchange(impl_->out, -1); }
int Child::take_stdin() { return std::exchange(impl_->in, -1); }

std::optional<ExitStatus> Child::try_wait() {
  impl_->collect(false);
  std::lock_guard lk(impl_->m);
  if (impl_->reaped) return impl_->status;
  return std::nullopt;
}

namespace {

// Polls until `ended` holds, the token fires or the limit passes; the child's pidfd wakes it on exit.
template <class Ended>
bool wait_until_ended(int pidfd, const rt::CancellationToken& token,
                      std::optional<std::chrono::steady_clock::duration> limit, Ended ended) {
  const bool bounded = limit.has_value();
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::steady_clock::duration::zero());
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto reg = token.on_cancel([wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  bool result = false;
  for (;;) {
    if (ended()) {
      result = true;
      break;
    }
    if (token.is_cancelled()) break;
    int timeout_ms = -1;
    if (bounded) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      timeout_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    // Without a pidfd (or an eventfd) fall back to looking now and then.
    if (pidfd < 0 || wake < 0) timeout_ms = timeout_ms < 0 ? 10 : std::min(timeout_ms, 10);
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
  }
  reg.reset();
  if (wake >= 0) ::close(wake);
  return result;
}

}  // namespace

std::optional<ExitStatus> Child::wait(const rt::CancellationToken& token,
                                      std::optional<std::chrono::steady_clock::duration> limit) {
  std::optional<ExitStatus> result;
  // The pidfd stays open until the child object goes.
  wait_until_ended(impl_->pidfd, token, limit, [&] {
    result = try_wait();
    return result.has_value();
  });
  return result;
}

bool Child::wait_ended(const rt::CancellationToken& token, std::optional<std::chrono::steady_clock::duration> limit) {
  return wait_until_ended(impl_->pidfd, token, limit, [&] {
    {
      std::lock_guard lk(impl_->m);
      if (impl_->reaped) return true;
    }
    siginfo_t info{};
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT | WNOHANG)) < 0 &&
           errno == EINTR) {
    }
    return r < 0 || info.si_pid != 0;
  });
}

bool Child::kill_group() {
  std::lock_guard lk(impl_->m);
  if (impl_->reaped) return false;
  // Unreaped, the child still owns its id, so the group of that id can only be its own.
  return ::kill(-impl_->pid, SIGKILL) == 0;
}

void Child::kill() { send_signal(SIGKILL); }

bool Child::send_signal(int sig) {
  std::lock_guard lk(impl_->m);
  if (impl_->reaped) return false;
  // Not yet collected, so the pid cannot belong to anyone else.
  return ::kill(impl_->pid, sig) == 0;
}

bool Child::reaped() const {
  std::lock_guard lk(impl_->m);
  return impl_->reaped;
}

namespace {

Result<Child> start_child(const Command& cmd, bool in_job) {
  const std::vector<std::string> env = child_environment(cmd);
  std::string program = cmd.program.string();
  if (program.empty()) return Error::from_errno(ENOENT);
  if (program.find('/') == std::string::npos) {
    std::string found = search_path(program, env);
    if (found.empty()) return Error::from_errno(ENOENT);
    program = found;
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(cmd.program.string());
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();

  // Every descriptor made here is close-on-exec; the child's ends reach it only through dup2.
  struct Fds {
    int fd[16];
    int n = 0;
    ~Fds() {
      for (int i = 0; i < n; ++i)
        if (fd[i] >= 0) ::close(fd[i]);
    }
    int add(int f) {
      fd[n++] = f;
      return f;
    }
  } temp;
  int null_fd = -1;
  auto need_null = [&]() -> int {
    if (null_fd < 0) null_fd = temp.add(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return null_fd;
  };
  int target[3] = {-1, -1, -1};  // what the child gets as 0, 1, 2 (-1: inherited)
  int parent_end[3] = {-1, -1, -1};
  const Stdio modes[3] = {cmd.stdin_mode, cmd.stdout_mode, cmd.stderr_mode};
  const std::optional<int> given[3] = {std::nullopt, cmd.stdout_fd, cmd.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (given[i]) {
      target[i] = *given[i];
      continue;
    }
    if (modes[i] == Stdio::Null) {
      if (need_null() < 0) return Error::from_errno(errno);
      target[i] = null_fd;
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return Error::from_errno(errno);
      // Child reads stdin from p[0]; it writes stdout/stderr into p[1].
      int child_end = i == 0 ? p[0] : p[1];
      int our_end = i == 0 ? p[1] : p[0];
      target[i] = temp.add(child_end);
      parent_end[i] = our_end;
    }
  }
  auto close_parent_ends = [&] {
    for (int& fd : parent_end) close_fd(fd);
  };
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_parent_ends();
    return Error::from_errno(e);
  }
  temp.add(report[0]);
  temp.add(report[1]);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    reset_signals_in_child();
    setpgid(0, 0);
    // Orphans below a job child stay in its tree rather than drifting off to init.
    if (in_job) prctl(PR_SET_CHILD_SUBREAPER, 1);
    int moved[3];
    for (int i = 0; i < 3; ++i) {
      moved[i] = target[i] < 0 ? -1 : fcntl(target[i], F_DUPFD_CLOEXEC, 10);
      if (target[i] >= 0 && moved[i] < 0) write_errno_and_exit(report[1], errno);
    }
    for (int i = 0; i < 3; ++i)
      if (moved[i] >= 0 && dup2(moved[i], i) < 0) write_errno_and_exit(report[1], errno);
    // Whatever a library left open without the flag does not leak into the child.
    if (syscall(SYS_close_range, 3u, ~0u, kCloseRangeCloexec) != 0) {
      for (int fd = 3; fd < 4096; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) write_errno_and_exit(report[1], errno);
    execve(program.c_str(), argv.data(), envp.data());
    write_errno_and_exit(report[1], errno);
  }
  if (pid < 0) {
    int e = errno;
    close_parent_ends();
    return Error::from_errno(e);
  }
  close_fd(temp.fd[temp.n - 1]);  // our copy of the report pipe's write end
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_parent_ends();
    return Error::from_errno(child_errno);
  }

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->pidfd = pidfd_open(pid);
  impl->in = parent_end[0];
  impl->out = parent_end[1];
  impl->err = parent_end[2];
  impl->kill_on_drop = cmd.kill_on_drop;
  return Child(std::move(impl));
}

}  // namespace

Result<Child> start(const Command& cmd) { return start_child(cmd, false); }

Result<Child> spawn(const Command& cmd) {
  auto child = start_child(cmd, true);
  if (!child) return child;
  child->mark_assigned();
  job::assign(child->id());
  return child;
}

void Child::mark_assigned() {
  std::lock_guard lk(impl_->m);
  impl_->assigned = true;
}

std::vector<pid_t> descendants(pid_t pid) {
  auto tree = tree_below(pid);
  std::vector<pid_t> out;
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) out.push_back(it->pid);
  return out;
}

void kill_tree(Child& child) {
  if (child.reaped()) return;
  const pid_t root = child.id();
  // Freeze first so that nobody in the tree starts a new process while we walk it.
  child.send_signal(SIGSTOP);
  for (int round = 0; round < kTreeKillRounds; ++round) {
    auto tree = tree_below(root);
    if (tree.empty()) break;
    // A pidfd pins the process; the start time proves it is still the one we saw in /proc.
    std::vector<int> pinned;
    for (const auto& p : tree) {
      int fd = pidfd_open(p.pid);
      if (fd < 0) continue;
      auto now = proc_stat::read(p.pid);
      if (!now || now->start_time != p.start_time) {
        ::close(fd);
        continue;
      }
      pinned.push_back(fd);
    }
    for (int fd : pinned) pidfd_send_signal(fd, SIGSTOP);
    for (auto it = pinned.rbegin(); it != pinned.rend(); ++it) pidfd_send_signal(*it, SIGKILL);
    for (int fd : pinned) ::close(fd);
    if (pinned.empty()) break;
  }
  child.kill();
}

}  // namespace tarn_core::process
