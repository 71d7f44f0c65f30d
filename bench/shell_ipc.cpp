// An answered-at-once command's round trip through the loopback host (Host, cookie and Origin
// checks, JSON in and out, the serial command thread), against a bare HTTP round trip on the same
// loopback with the same client: the host's own cost as a ratio. Target: p50 under 2 ms.
#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/shell_common.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = boost::beast::http;

// Sorts a copy and takes the element at floor(p*(n-1)), with no interpolation: for 5000 samples, p
// 0.5 picks index 2499 and p 0.99 index 4949.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// The peer: a bare synchronous Beast server that answers every request with "null".
struct BareServer {
  boost::asio::io_context io;
  // io is declared before acceptor, which needs it; the acceptor binds and listens at
  // construction, so a client can connect before accept runs.
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  // Serves exactly one connection on its own thread, answering requests until a read or write
  // fails, as when the client closes.
  BareServer() {
    thread = std::thread([this] {
      boost::asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      boost::beast::flat_buffer buf;
      for (;;) {
        http::request<http::string_body> req;
        boost::beast::error_code ec;
        http::read(s, buf, req, ec);
        if (ec) return;
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = "null";
        res.keep_alive(true);
        res.prepare_payload();
        http::write(s, res, ec);
        if (ec) return;
      }
    });
  }
  // Joining blocks until the connected client has closed its socket.
  ~BareServer() { thread.join(); }
  uint16_t port() { return acceptor.local_endpoint().port(); }
};

std::vector<double> measure(bench_shell::Client& c, const std::string& target, const std::string& cookie, int n) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    auto res = c.call(http::verb::post, target, cookie, R"({"text":"hello"})");
    // Only the round trip is timed; the status check comes after the clock stops, and any non-200
    // answer ends the program with status 1.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (res.result() != http::status::ok) {
      std::fprintf(stderr, "unexpected status %u\n", res.result_int());
      std::exit(1);
    }
  }
  return ms;
}

}  // namespace

int main() {
  constexpr int kWarmup = 500;
  constexpr int kRuns = 5000;
  tarn_shell::Dispatcher d;
  // Every command name is treated as answered at once, and run echoes the request's text field
  // back as JSON.
  d.kind = [](std::string_view) { return std::optional(tarn_shell::CommandKind::AtOnce); };
  d.run = [](tarn_shell::Shell&, const std::string&, const std::string& body, const tarn_core::rt::CancellationToken&) {
    const auto args = nlohmann::ordered_json::parse(body);
    return tarn_shell::CommandAnswer::value(nlohmann::ordered_json{{"echo", args.value("text", "")}}.dump());
  };
  auto shell = bench_shell::start_shell(d);
  const std::string cookie = bench_shell::login(*shell->app);
  const uint16_t port = shell->app->host()->port();
  bench_shell::Client client(port, "127.0.0.1:" + std::to_string(port));
  // The warm-up calls are discarded, and the same connection then gives the timed ones.
  measure(client, "/__ipc/demo_echo", cookie, kWarmup);
  auto host_ms = measure(client, "/__ipc/demo_echo", cookie, kRuns);

  BareServer bare;
  std::vector<double> bare_ms;
  {
    bench_shell::Client peer(bare.port(), "127.0.0.1:" + std::to_string(bare.port()));
    measure(peer, "/", "", kWarmup);
    bare_ms = measure(peer, "/", "", kRuns);
  }

  // Only p50 decides the exit status; p99 and the ratio are reported.
  const double p50 = percentile(host_ms, 0.5), p99 = percentile(host_ms, 0.99);
  const double bare50 = percentile(bare_ms, 0.5);
  std::printf("at-once command round trip: p50 %.3f ms, p99 %.3f ms (%d calls)\n", p50, p99, kRuns);
  std::printf("bare HTTP round trip:       p50 %.3f ms\n", bare50);
  std::printf("ratio host/bare p50:        %.2f\n", p50 / bare50);
  if (p50 >= 2.0) {
    std::printf("FAIL: p50 is not under 2 ms\n");
    return 1;
  }
  std::printf("ok: p50 under 2 ms\n");
  return 0;
}
