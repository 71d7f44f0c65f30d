/*
 * Lets only one copy per user keep running. claim first connects to the socket path. If something
 * answers, it sends the arguments and working folder as one JSON line, waits for a short reply and
 * returns an empty pointer so the caller can end. Otherwise it removes the leftover socket file,
 * binds and listens, and starts a thread that accepts connections, checks the peer's user id,
 * reads one line, replies and passes the parsed fields to the callback. The object and that thread
 * share State, and the destructor stops the thread before it closes and unlinks the socket.
 */
#include "shell/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "logging.h"

namespace tarn_shell {

namespace {

// The read loop checks the size before each recv, so a line without a newline is cut off at this
// limit plus at most one 4096-byte chunk.
constexpr size_t kMessageLimit = 1024 * 1024;

// Rejects a path whose length equals sun_path's size as well, because the terminating NUL copied
// by the memcpy needs one more byte.
bool make_address(const std::filesystem::path& p, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

// The listener thread and the SingleInstance each hold a shared_ptr to this, so fd, path and
// on_second stay valid until the thread has been joined.
struct SingleInstance::State {
  int fd = -1;
  std::filesystem::path path;
  std::atomic<bool> stopping{false};
  std::thread thread;
  OnSecond on_second;
};

tarn_core::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& socket_path,
                                                                          const std::vector<std::string>& args,
                                                                          const std::string& cwd, OnSecond on_second) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) {
    return tarn_core::Error("the path " + tarn_core::display_path(socket_path) + " is too long for a socket");
  }
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return tarn_core::Error::from_errno(errno);
  // A successful connect means a running copy is listening here. JSON escapes newlines inside
  // strings, so the appended "\n" is the only newline and marks the end for the reader's newline
  // check.
  if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string msg = nlohmann::ordered_json{{"args", args}, {"cwd", cwd}}.dump() + "\n";
    size_t sent = 0;
    while (sent < msg.size()) {
      ssize_t n = ::send(c, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
      // On an error or a zero return the loop gives up, and the listener gets only the bytes sent
      // so far.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Waits for the listener's "ok\n" or its close, so this copy ends only after its message has
    // been read; the result is not checked.
    char ack[4];
    (void)::recv(c, ack, sizeof ack, 0);
    ::close(c);
    return std::unique_ptr<SingleInstance>();
  }
  ::close(c);
  // Nobody answers: a socket file left by a copy that died.
  ::unlink(socket_path.c_str());
  // The socket used for the failed connect is already closed, so listening needs a new one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tarn_core::Error::from_errno(errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    // errno is read here because the close below may change it.
    auto err = tarn_core::Error::from_errno(errno);
    ::close(fd);
    return tarn_core::errors::could_not_create(std::move(err), socket_path);
  }
  auto st = std::make_shared<State>();
  st->fd = fd;
  st->path = socket_path;
  st->on_second = std::move(on_second);
  // The lambda captures st by value, which keeps State alive for the whole life of the thread.
  st->thread = std::thread([st] {
    while (!st->stopping) {
      int peer = ::accept4(st->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        // Once the destructor has shut the socket down, accept fails with EBADF or EINVAL or
        // stopping is already set, and the loop ends. Any other error is retried.
        if (st->stopping || errno == EBADF || errno == EINVAL) break;
        continue;
      }
      // Only this user's own copies may hand a start over.
      ucred cred{};
      socklen_t len = sizeof cred;
      // SO_PEERCRED gives the connecting process's credentials. A failed lookup is refused just
      // like a different uid.
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(peer);
        continue;
      }
      std::string msg;
      char buf[4096];
      // Reads until a newline arrives, the limit is reached, or the peer closes or fails.
      while (msg.size() < kMessageLimit && msg.find('\n') == std::string::npos) {
        ssize_t n = ::recv(peer, buf, sizeof buf, 0);
        if (n <= 0) break;
        msg.append(buf, static_cast<size_t>(n));
      }
      // A later copy's start-once check only looks whether this socket answers; it sends nothing.
      if (msg.empty()) {
        ::close(peer);
        continue;
      }
      (void)::send(peer, "ok\n", 3, MSG_NOSIGNAL);
      ::close(peer);
      // Parsing without exceptions returns a discarded value on bad JSON. That value is not an
      // object, so the callback still runs, with empty args and cwd. Non-string array items are
      // skipped.
      auto j = nlohmann::ordered_json::parse(msg, nullptr, false);
      std::vector<std::string> args;
      std::string cwd;
      if (j.is_object()) {
        if (j.contains("args") && j["args"].is_array()) {
          for (const auto& a : j["args"]) {
            if (a.is_string()) args.push_back(a.get<std::string>());
          }
        }
        if (j.contains("cwd") && j["cwd"].is_string()) cwd = j["cwd"].get<std::string>();
      }
      // The callback runs on the listener thread after the peer has been answered and closed. The
      // next connection is accepted only when the callback returns.
      if (st->on_second) st->on_second(std::move(args), std::move(cwd));
    }
  });
  return std::unique_ptr<SingleInstance>(new SingleInstance(st));
}

// A null st_ means this object was never given State, so there is nothing to stop.
SingleInstance::~SingleInstance() {
  if (!st_) return;
  // stopping must be set before the wake-up. Trace: the wake connection is accepted, its uid
  // matches, recv returns 0, msg stays empty and the loop checks stopping and exits.
  st_->stopping = true;
  ::shutdown(st_->fd, SHUT_RDWR);
  // A blocked accept on a Unix socket may not see the shutdown; a connection wakes it for sure.
  sockaddr_un addr;
  if (make_address(st_->path, addr)) {
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0) {
      (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(c);
    }
  }
  // The thread is joined before the close, so it never calls accept on a closed or reused
  // descriptor.
  if (st_->thread.joinable()) st_->thread.join();
  ::close(st_->fd);
  ::unlink(st_->path.c_str());
}

}  // namespace tarn_shell
