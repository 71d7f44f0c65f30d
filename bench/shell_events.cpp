// 10,000 events a second for five seconds to one event-stream client that reads as a page does:
// every event must arrive, in order, with no lag warning. The peer figure is the same client
// reading the same bytes from a bare socket writer, so the ratio shows the hub's own cost.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/shell_common.h"
#include "shell/events.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads frames until `count` "event:" blocks have arrived; answers the last event's "n".
long read_events(boost::asio::ip::tcp::socket& s, long count) {
  std::string buf;
  long seen = 0, last = -1;
  char tmp[65536];
  size_t scan = 0;
  while (seen < count) {
    size_t n = s.read_some(boost::asio::buffer(tmp));
    buf.append(tmp, n);
    for (;;) {
      size_t end = buf.find("\n\n", scan);
      if (end == std::string::npos) {
        scan = buf.size() > 1 ? buf.size() - 1 : 0;
        break;
      }
      std::string_view block(buf.data(), end);
      if (block.rfind("event:", 0) == 0) {
        ++seen;
        auto d = block.find("\"n\":");
        long v = d == std::string_view::npos ? -1 : std::strtol(block.data() + d + 4, nullptr, 10);
        if (v != last + 1) {
          std::fprintf(stderr, "out of order: %ld after %ld\n", v, last);
          std::exit(1);
        }
        last = v;
      }
      buf.erase(0, end + 2);
      scan = 0;
    }
  }
  return last;
}

}  // namespace

int main() {
  constexpr long kRate = 10000;
  constexpr int kSeconds = 5;
  constexpr long kTotal = kRate * kSeconds;
  auto shell = bench_shell::start_shell({});
  const std::string cookie = bench_shell::login(*shell->app);
  const uint16_t port = shell->app->host()->port();
  uint64_t lag_reports = 0;
  shell->app->events().set_lag_observer([&](uint64_t) { ++lag_reports; });

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "GET /__events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: " + cookie + "\r\n\r\n";
  boost::asio::write(s, boost::asio::buffer(req));
  while (shell->app->events().clients() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A chat delta is the busiest real payload.
  const auto t0 = Clock::now();
  std::thread producer([&] {
    for (long i = 0; i < kTotal; ++i) {
      shell->app->emit("tarn:chat", nlohmann::ordered_json{{"kind", "delta"}, {"requestId", "3f1c2a8e-6a70-4d3e-9d0b-2b8f0c7f4e11"},
                                                           {"text", "a piece of the reply"}, {"n", i}});
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / kRate));
    }
  });
  const long last = read_events(s, kTotal);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  producer.join();

  // Peer: the same frames written straight to a socket, read by the same reader.
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket peer_reader(io);
  std::thread writer([&] {
    boost::asio::ip::tcp::socket w(io);
    acc.accept(w);
    for (long i = 0; i < kTotal; ++i) {
      const std::string f = tarn_shell::sse_frame("tarn:chat", nlohmann::ordered_json{{"kind", "delta"}, {"requestId", "3f1c2a8e-6a70-4d3e-9d0b-2b8f0c7f4e11"}, {"text", "a piece of the reply"}, {"n", i}}.dump());
      boost::asio::write(w, boost::asio::buffer(f));
    }
  });
  peer_reader.connect(acc.local_endpoint());
  const auto p0 = Clock::now();
  read_events(peer_reader, kTotal);
  const double peer_seconds = std::chrono::duration<double>(Clock::now() - p0).count();
  writer.join();

  const uint64_t lagged = shell->app->events().lagged_total();
  std::printf("events: %ld sent at %ld/s, %ld received in order in %.2f s, %llu lost, %llu lag warnings\n", kTotal, kRate,
              last + 1, seconds, static_cast<unsigned long long>(lagged), static_cast<unsigned long long>(lag_reports));
  std::printf("peer (bare socket, same frames, unpaced): %.0f events/s; shell paced at %.0f events/s; ratio %.2f of the rate asked\n",
              kTotal / peer_seconds, kTotal / seconds, (kTotal / seconds) / kRate);
  if (lagged != 0 || lag_reports != 0 || last + 1 != kTotal) {
    std::printf("FAIL: the client fell behind\n");
    return 1;
  }
  std::printf("ok: no lag\n");
  return 0;
}
