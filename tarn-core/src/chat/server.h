// One running chat engine: a llama-server child on the loopback address, guarded by a key made for
// this run, started, declared ready and stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/time_text.h"

namespace tarn_core::chat {

struct ServerTimes {
  // Readiness is asked this often, and given up once more than `load_limit` has passed.
  std::chrono::milliseconds poll = std::chrono::milliseconds(250);
  std::chrono::milliseconds load_limit = std::chrono::seconds(180);
  // A stop waits this long for the engine's exit after the kill.
  std::chrono::milliseconds stop_wait = std::chrono::seconds(5);
  // The clock the load limit is measured on.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

struct ServerStart {
  std::filesystem::path executable;
  std::filesystem::path model;
  std::filesystem::path logs_dir;
  uint32_t n_ctx = 8192;
  bool on_card = false;
};

// The engine's arguments in their fixed order. The key is not among them: it reaches the engine
// through its environment, since every local user can read a command line.
std::vector<std::string> engine_args(const std::filesystem::path& model, uint16_t port, uint32_t n_ctx, bool on_card);

// The header a start appends to chat.log, every occurrence of `key` replaced by "<key>".
std::string log_header(time_text::Timestamp at, const std::filesystem::path& executable,
                       const std::vector<std::string>& args, const std::string& key);

// 32 lower-case hex digits: 16 random bytes with the bits of a version 4 UUID.
std::string make_key();

class ChatServer {
 public:
  // Starts the engine and waits until its /health answers 2xx. `shutdown` firing ends the wait
  // early, the engine stopped.
  static Result<ChatServer> start(const ServerStart& start, const rt::CancellationToken& shutdown,
                                  const ServerTimes& times = {});

  ChatServer(ChatServer&&) noexcept = default;
  ChatServer& operator=(ChatServer&&) noexcept = default;

  // Kills the engine with everything it started and waits for it, at most `stop_wait`. Never fails.
  void stop();
  // Whether the engine has exited (or that cannot be told).
  bool exited();

  const std::string& base() const { return base_; }
  const std::string& key() const { return key_; }
  bool on_card() const { return on_card_; }
  pid_t pid() const { return child_.id(); }

 private:
  ChatServer(process::Child child, std::string base, std::string key, bool on_card, ServerTimes times)
      : child_(std::move(child)), base_(std::move(base)), key_(std::move(key)), on_card_(on_card), times_(times) {}

  process::Child child_;
  std::string base_;
  std::string key_;
  bool on_card_;
  ServerTimes times_;
};

}  // namespace tarn_core::chat
