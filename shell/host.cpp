#include "shell/host.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "shell/events.h"
#include "shell/scope.h"
#include "tarn_core/logging.h"
#include "tarn_core/random.h"
#include "tarn_core/text.h"

namespace tarn_shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTarget = "tarn_shell::host";
constexpr const char* kCookie = "tarn_session";
// A request body above 64 MiB fails the read, which ends the connection.
constexpr size_t kBodyLimit = 64 * 1024 * 1024;  // a long conversation saved whole
// Files under /__asset are streamed through one buffer of this size rather than held whole.
constexpr size_t kFileChunk = 256 * 1024;
// An idle event stream gets a comment line after this long so dead peers show up as write errors.
constexpr auto kSsePing = std::chrono::seconds(15);

// In time that does not depend on where the texts differ.
bool same_secret(std::string_view a, std::string_view b) {
  // Only a length mismatch returns early; equal lengths always scan every byte.
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps every byte's comparison in the loop.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | (a[i] ^ b[i]);
  return diff == 0;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Returns the percent-decoded value of the first item whose undecoded key matches; an item without
// "=" gives an empty value, and a value that does not decode gives nullopt, as an absent key does.
// For "a=1&token=ab%20c" the value for "token" is "ab c".
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  size_t pos = 0;
  // The "<=" lets an empty query or a trailing "&" yield one empty item, whose key "" matches only
  // an empty key.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = item.find('=');
    if (item.substr(0, eq) == key) {
      return percent_decode(eq == std::string_view::npos ? "" : item.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

// Items are split on ";" with leading spaces trimmed; the first item with a matching name wins,
// and its value is returned raw.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t semi = header.find(';', pos);
    std::string_view item = header.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

struct ByteRange {
  uint64_t first, last;  // inclusive
};

// One "bytes=" range; nullopt for none or an unsupported form, `unsatisfiable` when outside the file.
std::optional<ByteRange> parse_range(std::string_view header, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.rfind("bytes=", 0) != 0) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: whole file
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // 1 to 19 ASCII digits: no sign, no white space.
  auto num = [](std::string_view s, uint64_t& v) {
    // Nineteen digits stay below 10^19, which fits in uint64_t, so the parse cannot overflow.
    const auto n = s.size() <= 19 ? tarn_core::text::parse_decimal<uint64_t>(s) : std::nullopt;
    if (n) v = *n;
    return n.has_value();
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    uint64_t suffix;
    if (!num(b, suffix)) return std::nullopt;
    if (suffix == 0 || size == 0) {
      unsatisfiable = true;
      return std::nullopt;
    }
    // A suffix at least as long as the file selects the whole file.
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!num(a, first)) return std::nullopt;
    if (b.empty()) {
      // On an empty file the start check below then marks any range unsatisfiable.
      last = size == 0 ? 0 : size - 1;
    } else if (!num(b, last) || last < first) {
      return std::nullopt;
    }
    if (first >= size) {
      unsatisfiable = true;
      return std::nullopt;
    }
    if (last >= size) last = size - 1;
  }
  return ByteRange{first, last};
}

}  // namespace

// Two hex digits per byte, so 32 bytes give a 64-character string.
std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  tarn_core::random_bytes(raw.data(), raw.size());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct Host::State {
  Options opt;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  uint16_t port = 0;
  std::string token;
  std::string session;
  std::string host_ip, host_name, origin_ip, origin_name;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  // sockets holds raw descriptors so stop can shut them down from another thread; live counts
  // running connection threads for stop's wait.
  std::mutex m;  // guards sockets and live
  std::condition_variable cv;
  std::set<int> sockets;
  size_t live = 0;

  void serve(tcp::socket socket);
  bool handle(tcp::socket& s, http::request<http::string_body>& req);
  void send(tcp::socket& s, const http::request<http::string_body>& req, int status, std::string body,
            std::string_view content_type, bool keep_alive,
            const std::vector<std::pair<std::string, std::string>>& extra = {});
  void serve_page(tcp::socket& s, const http::request<http::string_body>& req, std::string_view path);
  void serve_file(tcp::socket& s, const http::request<http::string_body>& req, std::string_view encoded);
  void serve_events(tcp::socket& s);
};

void Host::State::send(tcp::socket& s, const http::request<http::string_body>& req, int status, std::string body,
                       std::string_view content_type, bool keep_alive,
                       const std::vector<std::pair<std::string, std::string>>& extra) {
  // The response uses the request's HTTP version.
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::server, "tarn");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : extra) res.set(k, v);
  res.keep_alive(keep_alive);
  // HEAD responses drop the body.
  if (req.method() != http::verb::head) res.body() = std::move(body);
  res.prepare_payload();
  beast::error_code ec;
  // A failed write is not reported; the connection ends on the caller's keep-alive answer or on
  // the next failed read.
  http::write(s, res, ec);
}

void Host::State::serve(tcp::socket socket) {
  beast::flat_buffer buffer;
  for (;;) {
    // A fresh parser per request, with the buffer kept across requests, so bytes of a pipelined
    // next request already read stay available.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    // The read also fails when the body limit is exceeded or stop shuts the socket down.
    if (ec) break;
    auto req = parser.release();
    if (!handle(socket, req)) break;
  }
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

bool Host::State::handle(tcp::socket& s, http::request<http::string_body>& req) {
  // Once stopping, responses announce close and the loop ends after the current request.
  const bool keep = req.keep_alive() && !stopping;
  auto refuse = [&] {
    send(s, req, 403, "Forbidden", "text/plain; charset=utf-8", false);
    return false;
  };
  // A page elsewhere can reach 127.0.0.1 through DNS rebinding; only our own names pass.
  const std::string host(req[http::field::host]);
  // A missing Host header is an empty string and is refused like a wrong one.
  if (host != host_ip && host != host_name) return refuse();

  const std::string target(req.target());
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string_view query = q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);

  if (path == "/" && req.method() == http::verb::get) {
    // Only GET / with a token takes this path; a correct token is swapped for the cookie by a
    // redirect to "/", so the token leaves the address bar. A wrong one is refused, and GET /
    // without a token falls through to the cookie check.
    if (auto t = query_value(query, "token")) {
      if (!same_secret(*t, token)) return refuse();
      send(s, req, 302, "", "text/plain; charset=utf-8", keep,
           {{"Location", "/"},
            {"Set-Cookie", std::string(kCookie) + "=" + session + "; HttpOnly; SameSite=Strict; Path=/"}});
      return keep;
    }
  }
  auto cookie = cookie_value(req[http::field::cookie], kCookie);
  // The session is random per start, so a cookie from an earlier run is refused.
  if (!cookie || !same_secret(*cookie, session)) return refuse();
  if (req.method() == http::verb::post) {
    auto it = req.find(http::field::origin);
    // A POST without an Origin header is not refused by this check; only a present, different
    // Origin is.
    if (it != req.end() && it->value() != origin_ip && it->value() != origin_name) return refuse();
  }

  const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (path.rfind("/__ipc/", 0) == 0) {
    if (req.method() != http::verb::post) {
      send(s, req, 405, "", "text/plain", keep);
      return keep;
    }
    // The 7 characters skipped are "/__ipc/"; the rest is percent-decoded, so "plugin%3Afs%7Cread"
    // becomes "plugin:fs|read".
    auto name = percent_decode(std::string_view(path).substr(7));
    if (!name) {
      send(s, req, 400, json_string("The command name is not valid"), "application/json", keep);
      return keep;
    }
    // Without an ipc handler every command is answered 400 as not found.
    HttpAnswer a = opt.ipc ? opt.ipc(*name, req.body()) : HttpAnswer{400, json_string("Command " + *name + " not found")};
    send(s, req, a.status, std::move(a.body), a.content_type, keep);
    return keep;
  }
  if (path == "/__events" && get) {
    serve_events(s);
    // The stream keeps the connection until it ends, and its head says "Connection: close", so the
    // connection closes afterwards.
    return false;
  }
  if (path.rfind("/__asset/", 0) == 0 && get) {
    serve_file(s, req, std::string_view(path).substr(9));
    return keep;
  }
  if (path == "/__bridge.js" && get) {
    send(s, req, 200, std::string(bridge_script()), "text/javascript; charset=utf-8", keep);
    return keep;
  }
  if (path == "/__shell/page" && req.method() == http::verb::post) {
    // A body with "finished" anywhere counts as finished, any other as started; the label is
    // always "main".
    if (opt.page_event) opt.page_event("main", req.body().find("finished") != std::string::npos);
    send(s, req, 200, "null", "application/json", keep);
    return keep;
  }
  if (path.rfind("/__test/", 0) == 0 && opt.test_routes) {
    // The 7 characters removed are "/__test", so the handler sees a path that starts with "/". An
    // unknown route answers 404.
    if (auto a = opt.test_routes(std::string(req.method_string()), path.substr(7), req.body())) {
      send(s, req, a->status, std::move(a->body), a->content_type, keep);
      return keep;
    }
    send(s, req, 404, "Not found", "text/plain", keep);
    return keep;
  }
  // Other reserved "/__" paths, and any method other than GET or HEAD, end here; everything else
  // is a page.
  if (path.rfind("/__", 0) == 0 || !get) {
    send(s, req, 404, "Not found", "text/plain", keep);
    return keep;
  }
  // The full target, query string included, goes to the asset lookup.
  serve_page(s, req, target);
  return keep;
}

void Host::State::serve_page(tcp::socket& s, const http::request<http::string_body>& req, std::string_view path) {
  std::vector<std::pair<std::string, std::string>> headers{{"Referrer-Policy", "no-referrer"}};
  if (!opt.content_security_policy.empty()) headers.emplace_back("Content-Security-Policy", opt.content_security_policy);
  // Without an asset table every page is 404.
  const AssetLookup found = opt.assets ? lookup_asset(*opt.assets, path) : AssetLookup{};
  if (!found.entry) {
    send(s, req, 404, "Not found", "text/plain", req.keep_alive());
    return;
  }
  if (found.fell_back) {
    TARN_DEBUG(kTarget, "asset {} not found, falling back to /index.html", std::string(path));
  }
  const AssetEntry& e = *found.entry;
  // index.html alone is decompressed, altered and sent uncompressed; every other asset can go out
  // as stored.
  if (std::string_view(e.path) == "/index.html") {
    // The bridge must exist before any module runs: a classic script at the top of <head>.
    std::string html = decompress(e).value_or("");
    const std::string tag = "<script src=\"/__bridge.js\"></script>";
    // Only a literal lowercase "<head>" without attributes matches; insertion is after its 6
    // characters, otherwise at the very start.
    size_t at = html.find("<head>");
    if (at != std::string::npos) {
      html.insert(at + 6, tag);
    } else {
      html.insert(0, tag);
    }
    send(s, req, 200, std::move(html), e.content_type, req.keep_alive(), headers);
    return;
  }
  // The stored bytes are sent as they are, labelled as Brotli, when the client accepts that
  // encoding.
  if (accepts_brotli(req[http::field::accept_encoding])) {
    headers.emplace_back("Content-Encoding", "br");
    headers.emplace_back("Vary", "Accept-Encoding");
    send(s, req, 200, std::string(reinterpret_cast<const char*>(e.data), e.size), e.content_type, req.keep_alive(),
         headers);
    return;
  }
  // Other clients get the file decompressed again on each request.
  auto plain = decompress(e);
  if (!plain) {
    TARN_ERROR(kTarget, "the embedded file {} does not decompress", e.path);
    // The connection is closed after this error rather than kept.
    send(s, req, 500, "", "text/plain", false);
    return;
  }
  headers.emplace_back("Vary", "Accept-Encoding");
  send(s, req, 200, std::move(*plain), e.content_type, req.keep_alive(), headers);
}

void Host::State::serve_file(tcp::socket& s, const http::request<http::string_body>& req, std::string_view encoded) {
  const bool keep = req.keep_alive();
  auto decoded = percent_decode(encoded);
  // Text that does not percent-decode, or a host with no scope, is refused before any disk access.
  if (!decoded || !opt.scope) {
    send(s, req, 403, "Forbidden", "text/plain", keep);
    return;
  }
  // The scope alone decides which paths may be read; a refusal is logged at debug level and
  // answered 403.
  auto file = opt.scope->resolve(*decoded);
  if (!file) {
    TARN_DEBUG(kTarget, "refused the file {}: {}", tarn_core::lossy_utf8(*decoded), file.error().full());
    send(s, req, 403, "Forbidden", "text/plain", keep);
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(*file, ec);
  // A file that cannot be opened or sized is answered 404, not 403.
  if (!in || ec) {
    send(s, req, 404, "Not found", "text/plain", keep);
    return;
  }
  bool unsatisfiable = false;
  std::optional<ByteRange> range;
  if (auto it = req.find(http::field::range); it != req.end()) {
    range = parse_range(it->value(), size, unsatisfiable);
  }
  if (unsatisfiable) {
    send(s, req, 416, "", "text/plain", keep, {{"Content-Range", "bytes */" + std::to_string(size)}});
    return;
  }
  const uint64_t first = range ? range->first : 0;
  // For range 900-999 the length is 100; without a range it is the whole size.
  const uint64_t length = range ? range->last - range->first + 1 : size;
  // The head is written by hand as HTTP/1.1 so the body can follow in chunks instead of one string
  // body.
  std::string head = range ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Server: tarn\r\nContent-Type: ";
  head += content_type_for(file->filename().string());
  head += "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (range) {
    head += "Content-Range: bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
            std::to_string(size) + "\r\n";
  }
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  beast::error_code wec;
  asio::write(s, asio::buffer(head), wec);
  // HEAD gets the headers only, with Content-Length still stating the full length.
  if (wec || req.method() == http::verb::head) return;
  in.seekg(static_cast<std::streamoff>(first));
  std::string chunk(kFileChunk, '\0');
  uint64_t left = length;
  while (left > 0 && in) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    in.read(chunk.data(), static_cast<std::streamsize>(n));
    const size_t got = static_cast<size_t>(in.gcount());
    // A read of zero bytes means the file ended early, leaving `left` above zero.
    if (got == 0) break;
    asio::write(s, asio::buffer(chunk.data(), got), wec);
    if (wec) return;
    left -= got;
  }
  // Shutting down makes the client see a short body instead of waiting for bytes that will not
  // come, and serve's next read then fails.
  if (left > 0) {
    // The file shrank under us; the length promised cannot be kept.
    s.shutdown(tcp::socket::shutdown_both, wec);
  }
}

void Host::State::serve_events(tcp::socket& s) {
  // Without a hub nothing is written, and since handle returns false the connection just closes.
  if (!opt.events) return;
  auto client = opt.events->subscribe();
  // The ": open" comment line reaches the client at once, before any event exists.
  const std::string head =
      "HTTP/1.1 200 OK\r\nServer: tarn\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n";
  beast::error_code ec;
  asio::write(s, asio::buffer(head), ec);
  std::vector<std::shared_ptr<const std::string>> frames;
  std::string batch;
  while (!ec && !stopping) {
    uint64_t dropped = 0;
    // take returns false once the client is closed by close_all during stop; an empty batch after
    // the wait is answered with a ping.
    if (!client->take(frames, dropped, std::chrono::duration_cast<std::chrono::milliseconds>(kSsePing))) break;
    if (dropped > 0) opt.events->report_lag(dropped);
    if (frames.empty()) {
      asio::write(s, asio::buffer(std::string_view(": ping\n\n")), ec);
      continue;
    }
    batch.clear();
    // All frames of a batch go out in one write, in emit order.
    for (const auto& f : frames) batch += *f;
    frames.clear();
    asio::write(s, asio::buffer(batch), ec);
  }
  // Reached on every exit from the loop, including write errors from a departed client.
  opt.events->unsubscribe(client);
}

Host::Host(std::shared_ptr<State> st) : st_(std::move(st)) {}

Host::~Host() { stop(); }

tarn_core::Result<std::unique_ptr<Host>> Host::start(Options options) {
  auto st = std::make_shared<State>();
  st->opt = std::move(options);
  // A test token from the options is used as given; otherwise 32 random bytes give 64 hex
  // characters.
  st->token = st->opt.token.empty() ? random_hex(32) : st->opt.token;
  // The session is separate from the token, so the token in the login address is never the cookie
  // value.
  st->session = random_hex(32);
  try {
    // Port 0 lets the system choose; the real port is read back after listen.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), st->opt.port);
    st->acceptor = std::make_unique<tcp::acceptor>(st->io);
    st->acceptor->open(ep.protocol());
    st->acceptor->set_option(asio::socket_base::reuse_address(true));
    st->acceptor->bind(ep);
    st->acceptor->listen(asio::socket_base::max_listen_connections);
    st->port = st->acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    return tarn_core::Error(e.what()).context("Could not listen on 127.0.0.1:" + std::to_string(st->opt.port));
  }
  const std::string p = std::to_string(st->port);
  st->host_ip = "127.0.0.1:" + p;
  st->host_name = "localhost:" + p;
  st->origin_ip = "http://" + st->host_ip;
  st->origin_name = "http://" + st->host_name;
  // The thread holds its own shared_ptr, keeping State alive as long as it runs.
  st->accept_thread = std::thread([st] {
    while (!st->stopping) {
      tcp::socket socket(st->io);
      beast::error_code ec;
      st->acceptor->accept(socket, ec);
      if (ec) {
        if (st->stopping) break;
        // A failed accept outside stop is retried after 10 ms instead of in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      const int fd = socket.native_handle();
      {
        std::lock_guard lk(st->m);
        // Checked under the lock stop takes before shutting sockets down, so no connection is
        // registered after stop has shut down the ones it knows; this socket closes as it leaves
        // scope.
        if (st->stopping) break;
        st->sockets.insert(fd);
        ++st->live;
      }
      // The detached thread owns the socket; its captured shared_ptr keeps State alive even if
      // stop's wait ends first.
      std::thread([st, fd, socket = std::move(socket)]() mutable {
        st->serve(std::move(socket));
        std::lock_guard lk(st->m);
        st->sockets.erase(fd);
        --st->live;
        st->cv.notify_all();
      }).detach();
    }
  });
  return std::unique_ptr<Host>(new Host(std::move(st)));
}

void Host::stop() {
  // exchange lets only the first call proceed, so the destructor's call after an explicit stop
  // does nothing.
  if (!st_ || st_->stopping.exchange(true)) return;
  // Shutting the listening socket down wakes the blocked accept.
  ::shutdown(st_->acceptor->native_handle(), SHUT_RDWR);
  // The join can finish because the shutdown above woke the blocked accept.
  if (st_->accept_thread.joinable()) st_->accept_thread.join();
  beast::error_code ec;
  st_->acceptor->close(ec);
  // Closing every event client makes their blocked take return false, ending those streams.
  if (st_->opt.events) st_->opt.events->close_all();
  std::unique_lock lk(st_->m);
  // Shutting each descriptor down wakes reads blocked in serve, so those threads finish and
  // decrement live.
  for (int fd : st_->sockets) ::shutdown(fd, SHUT_RDWR);
  // After 5 seconds stop returns anyway; threads still running keep State alive through their
  // shared_ptr.
  st_->cv.wait_for(lk, std::chrono::seconds(5), [&] { return st_->live == 0; });
}

uint16_t Host::port() const { return st_->port; }
std::string Host::url() const { return "http://127.0.0.1:" + std::to_string(st_->port) + "/"; }
// Opening this address performs the token login in handle, which swaps the token for the session
// cookie.
std::string Host::login_url() const { return url() + "?token=" + st_->token; }
const std::string& Host::token() const { return st_->token; }

}  // namespace tarn_shell
