// The start-once lock, the single-instance socket, the wait for an earlier copy and the relaunch.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tarn_core/instance.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/process.h"
#include "tarn_core/process/detached.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::instance {

namespace {

constexpr const char* kTarget = "tarn_core::instance";
// serve stops reading once this much is in, so up to one 4 KiB chunk more may be kept.
constexpr size_t kMaxHandOverBytes = 1 << 20;
// Each single read waits at most 5 s: serve's per chunk, hand_over's for the one-byte answer.
constexpr int kHandOverTimeoutMs = 5000;

// For identifier "tarn" the lock is tarn-first.lock in runtime_dir, and the socket beside it
// tarn-sic.sock.
std::filesystem::path lock_path(const std::filesystem::path& runtime_dir, const std::string& identifier) {
  return runtime_dir / (identifier + "-first.lock");
}
std::string socket_name(const std::string& identifier) { return identifier + "-sic.sock"; }

// Locks this process holds. Like the named mutex they stand for, they are never released: the lock
// ends with the process, and close-on-exec keeps it from passing to a child.
std::mutex g_locks_mutex;
// Maps a lock file's path text to its open descriptor; keeping it open keeps the flock.
// SingleInstance::open checks through holds_lock that wait_for_first answered First in this
// process.
std::map<std::string, int> g_locks;

bool holds_lock(const std::filesystem::path& path) {
  std::lock_guard lk(g_locks_mutex);
  return g_locks.count(path.string()) != 0;
}

// A socket address that works for folders of any depth: the folder is reached through its descriptor.
struct SocketAddress {
  int dir_fd = -1;
  sockaddr_un addr{};
  socklen_t len = 0;
  ~SocketAddress() {
    if (dir_fd >= 0) ::close(dir_fd);
  }
};

// sun_path is short; naming the folder as /proc/self/fd/N/name keeps the address short at any
// depth, and `out` must stay alive through the bind or connect, since its descriptor carries the
// path.
Result<void> make_address(const std::filesystem::path& dir, const std::string& name, SocketAddress& out) {
  out.dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (out.dir_fd < 0) return errors::could_not_open(Error::from_errno(errno), dir);
  std::string path = "/proc/self/fd/" + std::to_string(out.dir_fd) + "/" + name;
  // The check leaves room for the trailing NUL copied below.
  if (path.size() >= sizeof out.addr.sun_path) return Error::from_errno(ENAMETOOLONG);
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return ok();
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED gives the peer's credentials from the time of connect or listen; a failed query
  // counts as another user.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

// Connects to the first copy's window; -1 when it is not open (or belongs to someone else).
int connect_window(const std::filesystem::path& runtime_dir, const std::string& identifier) {
  SocketAddress address;
  // make_address's error is dropped: any failure just means no window.
  if (!make_address(runtime_dir, socket_name(identifier), address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int r;
  while ((r = ::connect(fd, reinterpret_cast<sockaddr*>(&address.addr), address.len)) != 0 && errno == EINTR) {
  }
  // Checking the listener's uid keeps another user's socket at this name from receiving the
  // arguments.
  if (r != 0 || !peer_is_us(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE, which would end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Each text is a 4-byte little-endian length, then its bytes: "ab" becomes 02 00 00 00 'a' 'b'.
void put_text(std::string& out, const std::string& text) {
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += text;
}

// The inverse of put_text: empty data gives an empty list, and a length or text running past the
// end gives nullopt, as with 02 00 00 00 'a', where one byte is left for a length of 2.
std::optional<std::vector<std::string>> parse_texts(const std::string& data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) return std::nullopt;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
    at += 4;
    if (data.size() - at < n) return std::nullopt;
    out.push_back(data.substr(at, n));
    at += n;
  }
  return out;
}

// True only when poll reports the descriptor ready, which includes hang-up or error; a timeout or
// poll failure gives false.
bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return r == 1;
}

}  // namespace

void wait_for_exit(uint32_t pid, std::chrono::steady_clock::duration limit) {
  // 0 and values above INT32_MAX are no pid_t process id, so there is nothing to wait for.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return;
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // gone already, or not ours to watch
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Rounding up keeps the last sub-millisecond wait from becoming a poll(0) that returns at once
    // and spins.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // The pidfd turns readable when the process ends; a timeout or EINTR goes round again to
    // recompute what is left, and any other poll error ends the wait.
    if (r != 0 && !(r < 0 && errno == EINTR)) break;
  }
  ::close(fd);
}

StartOnce wait_for_first(const std::filesystem::path& runtime_dir, const std::string& identifier,
                         const StartOnceTimings& timings) {
  // Like a failed mutex creation, a lock that cannot be made counts as being the first copy.
  if (!create_dir_all(runtime_dir)) return StartOnce::First;
  const auto path = lock_path(runtime_dir, identifier);
  // The file stays from run to run; only the flock on it marks the first copy.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return StartOnce::First;
  auto try_lock = [&]() {
    // Any flock failure other than EWOULDBLOCK also counts as holding the lock, and the descriptor
    // kept in g_locks holds the lock for the rest of the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
      std::lock_guard lk(g_locks_mutex);
      g_locks.emplace(path.string(), fd);
      return true;
    }
    return false;
  };
  if (try_lock()) return StartOnce::First;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // With the default timings, this allows about 100 tries at 200 ms apart.
    if (std::chrono::steady_clock::now() - started >= timings.limit) {
      ::close(fd);
      return StartOnce::NoWindow;
    }
    // Connecting is enough: serve treats a connection that sends nothing as a probe.
    if (int conn = connect_window(runtime_dir, identifier); conn >= 0) {
      ::close(conn);
      ::close(fd);
      return StartOnce::WindowFound;
    }
    rt::sleep_for(timings.poll, rt::CancellationToken::none());
    // The other copy may have ended before its window came; then this one is first.
    if (try_lock()) return StartOnce::First;
  }
}

// Owns every descriptor and the serving thread, which holds a raw pointer to it, so the destructor
// stops and joins the thread before any field goes.
struct SingleInstance::Impl {
  std::filesystem::path dir;
  std::string name;
  int dir_fd = -1;
  int listen_fd = -1;
  int stop_fd = -1;
  SecondInstance on_second;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (dir_fd >= 0) {
      // Still holding the lock, so this is our own socket.
      ::unlinkat(dir_fd, name.c_str(), 0);
      ::close(dir_fd);
    }
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Called on the serving thread for one connection at a time, so callbacks from here never
  // overlap.
  void serve(int conn) {
    if (!peer_is_us(conn)) {
      TARN_WARN(kTarget, "refused a hand-over from another user");
      return;
    }
    std::string data;
    char buf[4096];
    // Reads until the peer shuts its writing side (recv gives 0), 5 s pass without data, or the
    // cap is reached.
    while (data.size() < kMaxHandOverBytes && wait_readable(conn, kHandOverTimeoutMs)) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (data.empty()) return;  // a later copy only looking for the window
    auto texts = parse_texts(data);
    // Bad or empty framing gets no answer, which hand_over reports as a start not taken over.
    if (!texts || texts->empty()) return;
    // The ack goes out before on_second runs; the first text is the working folder and the rest
    // are the arguments, in the order put_text wrote them.
    char ack = 'k';
    (void)write_all(conn, &ack, 1);
    std::string cwd = std::move(texts->front());
    texts->erase(texts->begin());
    if (on_second) on_second(std::move(*texts), std::move(cwd));
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop signal wins over a pending connection.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept, such as from a peer already gone, is skipped.
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

Result<std::unique_ptr<SingleInstance>> SingleInstance::open(const std::filesystem::path& runtime_dir,
                                                            const std::string& identifier,
                                                            SecondInstance on_second) {
  if (!holds_lock(lock_path(runtime_dir, identifier)))
    return Error("Only the first copy of Tarn opens the single-instance window");
  auto impl = std::make_unique<Impl>();
  impl->dir = runtime_dir;
  impl->name = socket_name(identifier);
  impl->on_second = std::move(on_second);
  SocketAddress address;
  TARN_TRY(make_address(runtime_dir, impl->name, address));
  // A socket left by a copy that died is stale; only the lock holder may remove it.
  if (::unlinkat(address.dir_fd, impl->name.c_str(), 0) != 0 && errno != ENOENT)
    return errors::could_not_delete(Error::from_errno(errno), runtime_dir / impl->name);
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return Error::from_errno(errno);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&address.addr), address.len) != 0)
    return errors::could_not_create(Error::from_errno(errno), runtime_dir / impl->name);
  // From here Impl owns the folder descriptor, so a later failure that drops impl still unlinks
  // the socket file.
  impl->dir_fd = std::exchange(address.dir_fd, -1);
  ::fchmodat(impl->dir_fd, impl->name.c_str(), 0600, 0);
  // Up to 16 later copies may wait while serve handles one at a time.
  if (::listen(impl->listen_fd, 16) != 0) return Error::from_errno(errno);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return Error::from_errno(errno);
  // The unique_ptr's move into SingleInstance keeps Impl's address, so the pointer given to the
  // thread stays valid until ~Impl joins it.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

Result<void> hand_over(const std::filesystem::path& runtime_dir, const std::string& identifier,
                       const std::vector<std::string>& args, const std::string& cwd) {
  int fd = connect_window(runtime_dir, identifier);
  if (fd < 0) return Error("The running Tarn has no window to hand this start to");
  std::string data;
  // The working folder goes first, where serve splits it off.
  put_text(data, cwd);
  for (const auto& a : args) put_text(data, a);
  // Shutting the write side is what ends serve's read loop without its 5 s wait.
  bool sent = write_all(fd, data.data(), data.size()) && ::shutdown(fd, SHUT_WR) == 0;
  char ack = 0;
  // Only the byte 'k' counts; a closed connection or a timeout means the start was not taken over.
  bool acked = sent && wait_readable(fd, kHandOverTimeoutMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == 'k';
  ::close(fd);
  if (!acked) return Error("The running Tarn did not take this start over");
  return ok();
}

Result<void> relaunch(bool keep_output) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::from_error_code(ec);
  process::DetachedCommand cmd;
  cmd.program = exe;
  // The fresh copy finds these through after_pid and is_relaunched.
  cmd.args = {"--after", std::to_string(getpid()), "--relaunched"};
  const process::Stdio output = keep_output ? process::Stdio::Inherit : process::Stdio::Null;
  cmd.stdout_mode = output;
  cmd.stderr_mode = output;
  return process::start_detached(cmd);
}

void fatal_message(const std::string& caption, const std::string& text) {
  // stderr is flushed at once so the text is out before the log write below.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  TARN_ERROR(kTarget, "{}", text);
}

}  // namespace tarn_core::instance
