// Local HTTP servers for the download tests: a real nginx on a free loopback port, and a Python
// server that misbehaves on purpose (tests/fakes/misbehaving_http.py).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace tarn_test {

// Binds a socket to loopback with port 0, left from the zeroed address, so the kernel picks a free
// port; reads that port back with getsockname and closes the socket. The port is released before
// anyone uses it, so it is only likely to stay free; the Nginx constructor covers a lost race by
// retrying with fresh ports.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Probes readiness with one TCP connect to the loopback port; true only when something is already
// listening there.
inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process killed and reaped when the object goes; stdout optionally piped back.
class Child {
 public:
  // Forks. The child points its standard output at the pipe's write end when asked, then replaces
  // itself with argv through execvp, which searches PATH for argv[0]. If exec fails, the child
  // leaves at once with 127, so it never runs the parent's test code.
  Child(std::vector<std::string> argv, bool pipe_stdout) {
    int fds[2] = {-1, -1};
    if (pipe_stdout && ::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (pipe_stdout) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
      }
      // The pointers refer into argv's strings, which stay alive until execvp copies them; the
      // trailing null ends the list as execvp requires.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    // The parent drops the write end so that, once the child exits, read_line sees end of file
    // instead of blocking.
    if (pipe_stdout) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  // SIGKILL cannot be ignored; the pid is then reaped so no zombie is left. A pid already set to
  // -1 by exited() is skipped.
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads one byte at a time so nothing past the newline is taken from the pipe. The newline is
  // dropped, and end of file or a read error ends the line early, giving an empty string if
  // nothing came.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // A non-blocking check; once the child is reaped here, pid_ becomes -1, so the destructor
  // neither signals nor waits on a pid that may have been reused.
  bool exited() {
    int status;
    return ::waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// nginx serving `root` on 127.0.0.1, with /slow/ throttled and /moved/ redirecting to /; with
// `tls`, also over HTTPS with a fresh self-signed certificate for 127.0.0.1 (cert_file()), where
// /to-plain/ redirects to the plain HTTP address.
class Nginx {
 public:
  // Makes the certificate once, then tries up to five sets of ports. Each try writes a config for
  // the new ports, starts nginx in the foreground and waits until every listening port accepts. A
  // try that ends with nginx exited, or with ten seconds gone, drops the child and goes on; after
  // five failures the error log is thrown.
  explicit Nginx(const std::filesystem::path& root, const std::string& slow_rate = "256k", bool tls = false)
      : tls_(tls) {
    if (tls_) {
      std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                        "-addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir_ / "key.pem").string() +
                        "' -out '" + cert_file().string() + "' 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }
    for (int tries = 0; tries < 5 && !child_; ++tries) {
      port_ = free_loopback_port();
      tls_port_ = free_loopback_port();
      write_config(root, slow_rate);
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"nginx", "-p", dir_.path().string(), "-c", (dir_ / "nginx.conf").string(),
                                   "-e", (dir_ / "error.log").string()},
          false);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!port_accepts(port_) || (tls_ && !port_accepts(tls_port_))) {
        if (child_->exited() || std::chrono::steady_clock::now() > until) {
          child_.reset();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!child_) throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  std::filesystem::path cert_file() const { return dir_ / "cert.pem"; }
  // One line per request: the status and the Range header ("-" when none).
  std::string access_log() const { return read_file(dir_ / "access.log"); }

 private:
  void write_config(const std::filesystem::path& root, const std::string& slow_rate) {
    std::string d = dir_.path().string();
    std::string conf;
    // Only when running as root does the config name root as the worker user.
    if (::geteuid() == 0) conf += "user root;\n";
    // daemon off and master_process off keep nginx as one foreground process, the one Child
    // forked, so its SIGKILL ends the whole server.
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n";
    conf += "error_log " + d + "/error.log;\n";
    conf += "events { worker_connections 64; }\n";
    conf += "http {\n default_type application/octet-stream;\n sendfile on;\n";
    // Each line holds the status and the Range header, which nginx writes as "-" when the header
    // is absent.
    conf += " log_format tarn '$status $http_range';\n access_log " + d + "/access.log tarn;\n";
    // Every temporary path lives under the temporary directory, so nginx writes nowhere else.
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf += std::string(" ") + t + "_temp_path " + d + "/" + t + ";\n";
    }
    conf += " server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + root.string() + ";\n";
    // alias maps /slow/x to the same file as /x, and limit_rate throttles that response to
    // slow_rate per second.
    conf += "  location /slow/ { alias " + root.string() + "/; limit_rate " + slow_rate + "; }\n";
    // The redirect flag answers with a temporary redirect, so /moved/a.bin sends the client to
    // /a.bin.
    conf += "  location /moved/ { rewrite ^/moved/(.*)$ /$1 redirect; }\n";
    conf += " }\n";
    if (tls_) {
      conf += " server {\n  listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n  root " + root.string() + ";\n";
      conf += "  ssl_certificate " + cert_file().string() + ";\n  ssl_certificate_key " + d + "/key.pem;\n";
      conf += "  location /to-plain/ { rewrite ^/to-plain/(.*)$ http://127.0.0.1:" + std::to_string(port_) +
              "/$1 redirect; }\n }\n";
    }
    conf += "}\n";
    write_file(dir_ / "nginx.conf", conf);
  }

  // Declaration order matters: child_ is declared last and destroyed first, so nginx is killed
  // before its directory is removed.
  bool tls_;
  TempDir dir_;
  int port_ = 0;
  int tls_port_ = 0;
  std::unique_ptr<Child> child_;
};

// The script's first line of output is taken as the port it listens on, so the constructor blocks
// until that line arrives; std::stoi throws if the script ends without printing a number.
class MisbehavingServer {
 public:
  explicit MisbehavingServer(const std::filesystem::path& root)
      : child_({"python3", std::string(TARN_SOURCE_DIR) + "/tests/fakes/misbehaving_http.py", root.string()},
               true) {
    port_ = std::stoi(child_.read_line());
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  Child child_;
  int port_ = 0;
};

// Writes a zip with Python's zipfile from a JSON list of entries (see tests/fakes/make_zip.py).
inline void make_zip(const std::filesystem::path& out, const std::string& entries_json) {
  // The entries go through a temporary JSON file, removed along with tmp; a nonzero exit of the
  // script throws with the whole command.
  TempDir tmp;
  write_file(tmp / "entries.json", entries_json);
  std::string cmd = "python3 '" + std::string(TARN_SOURCE_DIR) + "/tests/fakes/make_zip.py' '" + out.string() +
                    "' '" + (tmp / "entries.json").string() + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_zip failed: " + cmd);
}

// Bytes that differ from one position to the next, so that a misplaced range changes the digest.
inline std::string pattern_bytes(size_t n, unsigned seed = 1) {
  // A linear congruential step per byte, with each byte taken from the top eight bits of the
  // state; the seed is mixed into the start so different seeds give different streams.
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A file of `bytes` (a whole number of MiB) of pattern bytes, written block by block.
inline void write_pattern_file(const std::filesystem::path& path, uint64_t bytes) {
  std::ofstream f(path, std::ios::binary);
  // One 1 MiB block is made once and written repeatedly, so every MiB of the file is the same.
  const std::string block = pattern_bytes(1 << 20);
  // Integer division drops any remainder past a whole MiB, and fewer than 1 MiB writes nothing.
  for (uint64_t i = 0; i < bytes / block.size(); ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace tarn_test
