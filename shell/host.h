// The loopback host: serves the page, the command bridge, the event stream and files on disk to
// the one local page, over HTTP on 127.0.0.1, behind a token login and exact Host/Origin checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/assets.h"
#include "tarn_core/errors.h"

namespace tarn_shell {

class AssetScope;
class EventHub;

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class Host {
 public:
  struct Options {
    uint16_t port = 0;  // 0: a free one
    const AssetTable* assets = nullptr;
    std::string content_security_policy;
    const AssetScope* scope = nullptr;
    EventHub* events = nullptr;
    // POST /__ipc/<command>: the decoded command name and the raw body.
    std::function<HttpAnswer(const std::string& command, const std::string& body)> ipc;
    // The page reports its own loading ("started" or "finished") where no web view tells us.
    std::function<void(const std::string& label, bool finished)> page_event;
    // Extra routes under /__test/ (builds with the test hooks only); empty leaves them absent.
    std::function<std::optional<HttpAnswer>(const std::string& method, const std::string& path,
                                            const std::string& body)>
        test_routes;
    // Fixed token for tests; empty makes a random 256-bit one.
    std::string token;
  };

  static tarn_core::Result<std::unique_ptr<Host>> start(Options options);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>/"
  std::string url() const;
  // The address a person opens: url() + "?token=<token>".
  std::string login_url() const;
  const std::string& token() const;

  // Stops accepting, ends every connection and waits for their threads.
  void stop();

  struct State;

 private:
  explicit Host(std::shared_ptr<State> st);
  std::shared_ptr<State> st_;
};

// Random bytes from the operating system, as lower-case hex.
std::string random_hex(size_t bytes);

// The script that defines window.__TARN_HOST__ before any of the page's modules run.
std::string_view bridge_script();

}  // namespace tarn_shell
