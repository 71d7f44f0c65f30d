// The start-up bench's peer: the least a loopback host can do before it says where it is. It
// listens on 127.0.0.1 with Boost.Beast's stack, writes <home>/runtime/host.json the way Tarn does
// (a private temporary file, synced, renamed over the name), and serves until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {

// Writes bytes under target through target.tmp, created with mode 0600, and renames it over
// target, so a reader sees either no file or the whole content.
bool write_atomic(const fs::path& target, const std::string& bytes) {
  std::error_code ec;
  // A failure here is ignored; the open below then fails and false is returned.
  fs::create_directories(target.parent_path(), ec);
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // One write call must take every byte, and fsync must succeed before the rename.
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return false;
  fs::rename(tmp, target, ec);
  return !ec;
}

void serve(asio::ip::tcp::acceptor& acceptor) {
  // Each connection is handled inline on the io thread and closed when the handler returns; the
  // accept is re-armed only afterwards, and an accept error ends the chain.
  acceptor.async_accept([&acceptor](beast::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    if (!http::read(socket, buffer, req, ec)) {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.body() = "peer";
      res.prepare_payload();
      http::write(socket, res, ec);
    }
    serve(acceptor);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor already listens, so the URL written below is
  // reachable once the file appears.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const fs::path file = fs::path(argv[1]) / "runtime" / "host.json";
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  if (!write_atomic(file, "{\n  \"url\": \"" + url + "\",\n  \"pid\": " + std::to_string(::getpid()) + "\n}\n")) {
    std::perror("host.json");
    return 1;
  }
  asio::signal_set stop(io, SIGTERM, SIGINT);
  // SIGTERM or SIGINT stops io.run(), after which host.json is removed.
  stop.async_wait([&](beast::error_code, int) { io.stop(); });
  serve(acceptor);
  io.run();
  fs::remove(file);
  return 0;
}
