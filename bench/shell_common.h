// Shared by the shell benchmarks: a headless shell over the fixture page and a keep-alive client.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "context.h"
#include "shell/shell.h"
#include "shell/host.h"

namespace bench_shell {

struct RunningShell {
  std::shared_ptr<tarn_shell::Shell> app;
  std::thread runner;
  std::filesystem::path home;
  // Stops the shell, waits for its run thread, then deletes the temporary home, in that order so
  // nothing still uses home when it is removed.
  ~RunningShell() {
    app->exit(0);
    runner.join();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
};

inline std::unique_ptr<RunningShell> start_shell(tarn_shell::Dispatcher d) {
  auto s = std::make_unique<RunningShell>();
  // A random suffix keeps separate runs from sharing a home directory.
  s->home = std::filesystem::temp_directory_path() / ("tarn-bench-" + std::to_string(std::random_device{}()));
  auto ctx = tarn_lib::generate_context(s->home);
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  // Port 0 leaves the port to the system; callers read it back through app->host()->port().
  b.mode(tarn_shell::ShellMode::Headless).port(0).dispatcher(std::move(d));
  auto app = b.build(std::move(ctx));
  if (!app) throw std::runtime_error(app.error().full());
  s->app = *app;
  // The thread holds its own shared_ptr copy, so the shell stays alive for the whole of run(),
  // which blocks until exit.
  s->runner = std::thread([a = s->app] { a->run({}); });
  return s;
}

// One keep-alive connection, as a page's fetches use it.
class Client {
 public:
  // io_ is declared before socket_, so it is constructed first as socket_ needs; it is never run,
  // since every operation is synchronous.
  Client(uint16_t port, std::string host) : socket_(io_), host_(std::move(host)) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // No-delay keeps small requests from being held back for coalescing.
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }
  boost::beast::http::response<boost::beast::http::string_body> call(boost::beast::http::verb verb,
                                                                      const std::string& target,
                                                                      const std::string& cookie,
                                                                      const std::string& body) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, host_);
    if (!cookie.empty()) req.set(http::field::cookie, cookie);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    // buf_ persists across calls and keeps any bytes read past this response for the next one; the
    // throwing Beast overloads raise on any I/O error.
    http::read(socket_, buf_, res);
    return res;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buf_;
  std::string host_;
};

inline std::string login(tarn_shell::Shell& app) {
  Client c(app.host()->port(), "127.0.0.1:" + std::to_string(app.host()->port()));
  auto res = c.call(boost::beast::http::verb::get, "/?token=" + app.host()->token(), "", "");
  std::string set(res[boost::beast::http::field::set_cookie]);
  // Keeps the cookie's name=value up to the first ';': "sid=abc; HttpOnly" gives "sid=abc"; with
  // no Set-Cookie header the result is empty.
  return set.substr(0, set.find(';'));
}

}  // namespace bench_shell
