// Chat: where the chat model is (its setup), the running chat engine, one streamed reply at a time,
// and the conversation store.
//
// The engine's life, held in `server_` under `server_mutex_`:
//
//   no engine --ensure_server--> starting --/health answers--> up (on the card | on the processor)
//       ^                                                          |
//       +---------------------------- stopped <--------------------+
//                        (idle, leaving the card, shutdown, exit)
//
// - no engine: `server_` is empty. A preparation (ensure_engine) or a reply (run_reply) calls
//   ensure_server with the lock held; once `shutdown_token_` has fired, nothing starts one.
// - starting: ensure_server holds the lock while ChatServer::start waits for the engine's health;
//   a start on the card that fails is made again on the processor.
// - up: `server_` holds the ChatServer, whose on_card() says where it runs: on the card when the
//   backend has one and no GPU job holds or waits for it.
// - stopped: `server_` is taken out under the lock and the engine killed. Idle: the watchdog, once
//   `last_request_` is older than the idle limit and `requests_` is empty. Leaving the card:
//   leave_card, when a GPU job claims it (an engine on the processor stays). Shutdown: shutdown().
//   Exit: the engine ended by itself; the next ensure_server finds it exited and starts another,
//   as it does for an engine on the other side of the card from where it would start now.
//
// Lock order: the runtime manager's GPU lock comes before `server_` (Chat only probes the GPU lock,
// never holds it). Every other mutex here covers one read, write or map step and is never held
// while another is taken or while waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/busy.h"
#include "tarn_core/chat/reply.h"
#include "tarn_core/chat/server.h"
#include "tarn_core/chat/store.h"
#include "tarn_core/errors.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/rt/watch.h"

namespace tarn_core::runtime {
class RuntimeManager;
}

namespace tarn_core::chat {

enum class SetupState { Missing, Downloading, Ready, Failed };
// "MISSING", "DOWNLOADING", "READY", "FAILED".
std::string_view name(SetupState state);

struct ChatSetup {
  SetupState state = SetupState::Missing;
  double progress = 0.0;
  uint64_t bytes = 0;
  std::string model_name;
  std::optional<std::string> error;
  // The error says the computer lacks the engine program: the page shows it as it stands.
  bool engine_missing = false;
  bool operator==(const ChatSetup&) const = default;
};
// {"state", "progress", "bytes", "modelName", "error"}, then "engineMissing" true when it is.
nlohmann::ordered_json to_json(const ChatSetup& setup);

// (bytes done, bytes total) of a model install.
using InstallProgress = std::function<void(uint64_t done, uint64_t total)>;
// Brings a model and its engine in: true once in place, false when the token stopped it.
using InstallModel =
    std::function<Result<bool>(const std::string& id, InstallProgress progress, const rt::CancellationToken& token)>;

using SteadyClock = std::chrono::steady_clock;

struct ChatOptions {
  // How a preparation installs the model; empty: the runtime manager's own install.
  InstallModel install;
  // The idle watchdog looks this often and stops an engine idle for `idle_limit`.
  std::chrono::milliseconds watchdog_turn = std::chrono::seconds(60);
  std::chrono::milliseconds idle_limit = std::chrono::seconds(600);
  // Download progress reaches the page at most this often.
  std::chrono::milliseconds progress_every = std::chrono::milliseconds(250);
  ServerTimes server;
  ReplyLimits limits;
  std::function<SteadyClock::time_point()> clock = SteadyClock::now;
};

class Chat : public BusyCheck, public std::enable_shared_from_this<Chat> {
 public:
  // Builds Chat and registers its card hand-over hook with the runtime manager.
  static std::shared_ptr<Chat> create(Paths paths, std::shared_ptr<runtime::RuntimeManager> runtime,
                                      ChatOptions options = {});

  // Once, from a runtime task: keeps the runtime for later preparations and starts the idle watchdog.
  void start();
  // Schedules a preparation unless one is pending; returns at once.
  void prepare();
  // The current setup, turned READY first when the model and its engine are found in place.
  ChatSetup setup();
  void mark_ready();
  void publish_setup();
  // Cancels the reply registered under `request_id`, if any.
  void stop(const std::string& request_id);
  // Cancels every reply, preparation and the watchdog, then stops the engine.
  void shutdown();
  // Cancelled by the shutdown; every reply, preparation and the watchdog hang under it.
  const rt::CancellationToken& shutdown_token() const { return shutdown_token_; }
  // "Chat's model is downloading", "Chat is answering" or nothing.
  Result<std::optional<std::string>> busy() override;

  // One model reply: `messages` and `tools` as the page sent them.
  Result<Reply> complete(const std::string& request_id, const nlohmann::ordered_json& messages,
                         const nlohmann::ordered_json& tools);

  // Stops the engine when it runs on the card; a reply in progress ends first.
  static void leave_card(const std::weak_ptr<Chat>& me);

  // Where the conversation store keeps its files.
  std::filesystem::path chats_dir() const { return paths_.chats_dir(); }
  // The page's conversations; it keeps no state, so callers on any thread share it.
  const ChatStore& store() const { return store_; }
  const ChatSetup current_setup() const { return setup_.get(); }
  bool preparing() const { return preparing_.load(); }
  // The engine's process, when one runs (for diagnostics and tests).
  std::optional<pid_t> engine_pid();
  std::optional<bool> engine_on_card();

  Chat(Paths paths, std::shared_ptr<runtime::RuntimeManager> runtime, ChatOptions options, std::string model_name);

 private:
  // The preparation task: download phase, settling, engine phase.
  static void ensure_engine(const std::shared_ptr<Chat>& me);
  enum class Phase { InPlace, Stopped };
  Result<Phase> download_phase();
  // The caller holds `server_mutex_`.
  Result<void> ensure_server();
  void on_download_progress(uint64_t done, uint64_t total);
  Result<bool> install(const std::string& id, InstallProgress progress, const rt::CancellationToken& token);
  bool model_and_engine_in();
  Result<Reply> run_reply(const std::string& request_id, const nlohmann::ordered_json& messages,
                          const nlohmann::ordered_json& tools, const rt::CancellationToken& token);
  static void watchdog(std::weak_ptr<Chat> me, rt::CancellationToken token);
  void stamp_last_request();
  // What `f` reads of the running engine, under the engine lock; none without an engine.
  template <class F>
  auto with_server(F f) -> std::optional<decltype(f(std::declval<const ChatServer&>()))> {
    server_mutex_.lock();
    std::optional<decltype(f(std::declval<const ChatServer&>()))> out;
    if (server_) out = f(*server_);
    server_mutex_.unlock();
    return out;
  }
  // Changes the setup under the watch's lock; every waiter wakes.
  template <class F>
  void change_setup(F f) {
    setup_.modify(f);
  }

  Paths paths_;
  std::shared_ptr<runtime::RuntimeManager> runtime_;
  ChatOptions options_;
  rt::Watch<ChatSetup> setup_;
  rt::CancellationToken shutdown_token_;
  const ChatStore store_;

  rt::FairMutex server_mutex_;
  std::optional<ChatServer> server_;

  std::mutex last_request_mutex_;
  SteadyClock::time_point last_request_;
  std::mutex requests_mutex_;
  std::unordered_map<std::string, rt::CancellationToken> requests_;
  std::mutex progress_mutex_;
  std::optional<SteadyClock::time_point> progress_published_;
  std::mutex runtime_handle_mutex_;
  std::shared_ptr<rt::Runtime> runtime_handle_;
  std::atomic<bool> preparing_{false};
};

}  // namespace tarn_core::chat
