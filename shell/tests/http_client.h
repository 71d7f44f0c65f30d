// A blocking HTTP/1.1 client for the shell's tests: any Host, Origin or Cookie header, raw answers.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <utility>

namespace tarn_shell_test {

// Status, headers and body of one answer. header() gives an empty string both for a header that is
// absent and for one sent with an empty value.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Names are stored lower-cased, so the lookup only hits when the caller passes lower case:
  // "content-type" finds the header, "Content-Type" does not.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline Response http_request(uint16_t port, const std::string& method, const std::string& target,
                             const std::map<std::string, std::string>& headers, const std::string& body = "",
                             bool default_host = true) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (default_host && !headers.count("Host")) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // Sets the body framing headers from `body`. It runs after the caller's headers are applied, so
  // it decides them over any the caller passed.
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 1 << 30 bytes is 1 GiB, far above the parser's default cap, so large bodies are read whole
  // instead of failing the read.
  parser.body_limit(1 << 30);
  boost::beast::error_code ec;
  // A read error goes into `ec` and is not thrown. The Response is built from whatever the parser
  // had by then.
  http::read(s, buf, parser, ec);
  Response r;
  auto& res = parser.get();
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Repeated fields such as two Set-Cookie lines share one lower-cased key, so only the last
    // value survives in the map.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

// Reads one SSE stream as (event, data) pairs. A read that waits longer than `patience` throws, so
// an event that never comes fails the test instead of hanging it.
class SseReader {
 public:
  // Writes a hand-built GET for /__events with the given cookie, then reads until the blank line
  // that ends the response head. Bytes already received past that line stay in buf_ as the start
  // of the event stream.
  SseReader(uint16_t port, const std::string& cookie, std::chrono::milliseconds patience = std::chrono::seconds(60))
      : s_(io_), patience_(patience) {
    namespace asio = boost::asio;
    s_.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string req = "GET /__events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    asio::write(s_, asio::buffer(req));
    while (buf_.find("\r\n\r\n") == std::string::npos) fill();
    // The first line of the head, such as "HTTP/1.1 200 OK". The other head lines are discarded.
    status_line_ = buf_.substr(0, buf_.find("\r\n"));
    buf_.erase(0, buf_.find("\r\n\r\n") + 4);
  }
  // An event block ends at "\n\n", and its lines are split on "\n". Blocks starting with ':' are
  // skipped. Several data lines are joined with no separator, so "data: a\ndata: b" yields "ab". A
  // block without an event line yields an empty event name.
  std::pair<std::string, std::string> next() {
    for (;;) {
      size_t end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        if (block.rfind(':', 0) == 0) continue;  // comment
        std::string event, data;
        size_t pos = 0;
        while (pos < block.size()) {
          size_t nl = block.find('\n', pos);
          std::string line = block.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
          // The space after the colon is required: "event:x" is not recognised as an event line.
          if (line.rfind("event: ", 0) == 0) event = line.substr(7);
          if (line.rfind("data: ", 0) == 0) data += line.substr(6);
          if (nl == std::string::npos) break;
          pos = nl + 1;
        }
        return {event, data};
      }
      fill();
    }
  }
  // The same, or nothing once the stream has ended (the program closed it or exited).
  std::optional<std::pair<std::string, std::string>> next_or_end() {
    // Only the socket's system_error, which read_some raises when the peer closes, counts as the
    // end. The timeout in fill() is a runtime_error and still propagates.
    try {
      return next();
    } catch (const boost::system::system_error&) {
      return std::nullopt;
    }
  }
  const std::string& status_line() const { return status_line_; }

 private:
  void fill() {
    pollfd p{s_.native_handle(), POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both throw, and patience_ is in milliseconds.
    if (::poll(&p, 1, static_cast<int>(patience_.count())) <= 0) throw std::runtime_error("no event came in time");
    char tmp[65536];
    // Reads whatever has arrived, up to 64 KiB, after poll reported the socket readable.
    size_t n = s_.read_some(boost::asio::buffer(tmp));
    buf_.append(tmp, n);
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket s_;
  std::string buf_;
  std::string status_line_;
  std::chrono::milliseconds patience_;
};

}  // namespace tarn_shell_test
