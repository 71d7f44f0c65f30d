/*
 * Manages the chat model from download to reply. A preparation task downloads the model and its
 * engine and reports progress through the `setup_` watch. Each change to that watch wakes waiters,
 * and publish_setup sends it to the page. A reply waits on the watch until the setup settles, then
 * streams from the local engine while holding `server_mutex_`, so replies run one at a time. Two
 * things stop the engine: the watchdog when it has been idle, and the card hook when a GPU job
 * claims the card. Chat must be built by create, because prepare, start and the hooks use
 * weak_from_this.
 */
#include "tarn_core/chat.h"

#include <nlohmann/json.hpp>

#include "tarn_core/chat/local_client.h"
#include "tarn_core/logging.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::chat {

using nlohmann::ordered_json;
using runtime::Backend;
using runtime::Component;

namespace {

constexpr const char* kTarget = "tarn_core::chat";
// The context size given to the engine when the catalog cannot find the registered model's id.
constexpr uint32_t kDefaultContext = 8192;

}  // namespace

std::string_view name(SetupState state) {
  switch (state) {
    case SetupState::Missing:
      return "MISSING";
    case SetupState::Downloading:
      return "DOWNLOADING";
    case SetupState::Ready:
      return "READY";
    case SetupState::Failed:
      return "FAILED";
  }
  // Only a value outside the four enumerators reaches here; it reads as the initial state.
  return "MISSING";
}

ordered_json to_json(const ChatSetup& s) {
  ordered_json j{{"state", name(s.state)},
                 {"progress", s.progress},
                 {"bytes", s.bytes},
                 {"modelName", s.model_name},
                 {"error", s.error ? ordered_json(*s.error) : ordered_json(nullptr)}};
  // The key is left out unless set, so the page sees it only for an engine-missing failure.
  if (s.engine_missing) j["engineMissing"] = true;
  return j;
}

// Setup starts Missing with no progress, and `last_request_` starts at construction, so the
// watchdog counts idle time from here until the first reply or preparation.
Chat::Chat(Paths paths, std::shared_ptr<runtime::RuntimeManager> runtime, ChatOptions options, std::string model_name)
    : paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      options_(std::move(options)),
      setup_(ChatSetup{SetupState::Missing, 0.0, 0, std::move(model_name), std::nullopt}),
      store_(paths_.chats_dir()),
      last_request_(options_.clock()) {}

std::shared_ptr<Chat> Chat::create(Paths paths, std::shared_ptr<runtime::RuntimeManager> runtime, ChatOptions options) {
  // The display name comes from the catalog's default chat model when the catalog names one and
  // finds it; otherwise the fixed label stays.
  const auto& catalog = *runtime->parts().catalog;
  std::string model_name = "Chat's model";
  if (catalog.defaultChatModel) {
    if (const auto* m = catalog.find(*catalog.defaultChatModel)) model_name = m->displayName;
  }
  auto chat = std::make_shared<Chat>(std::move(paths), runtime, std::move(options), std::move(model_name));
  // The hook holds only a weak reference, so it never keeps Chat alive.
  runtime->set_gpu_yield([me = std::weak_ptr<Chat>(chat)] { leave_card(me); });
  return chat;
}

void Chat::start() {
  // The handle is kept so that a prepare called later from a thread outside the runtime can still
  // spawn.
  auto handle = rt::on_runtime_thread() ? rt::current() : nullptr;
  if (!handle) {
    TARN_WARN(kTarget, "Chat started outside the async runtime; its engine is not stopped when idle");
    return;
  }
  {
    std::lock_guard lk(runtime_handle_mutex_);
    runtime_handle_ = handle;
  }
  (void)handle->spawn([me = weak_from_this(), token = shutdown_token_] { watchdog(me, token); });
}

void Chat::prepare() {
  // exchange checks and claims in one step, so a call while a preparation is pending spawns
  // nothing; ensure_engine clears the flag.
  if (preparing_.exchange(true)) return;
  auto me = weak_from_this().lock();
  // Chat is being dropped: nothing is left to prepare for.
  if (!me) return;
  std::shared_ptr<rt::Runtime> handle = rt::on_runtime_thread() ? rt::current() : nullptr;
  if (!handle) {
    std::lock_guard lk(runtime_handle_mutex_);
    handle = runtime_handle_;
  }
  if (!handle) {
    TARN_WARN(kTarget, "Chat's model cannot download before Tarn has started");
    // Released so that a later call can try again once start has stored a handle.
    preparing_.store(false);
    return;
  }
  (void)handle->spawn([me] { ensure_engine(me); });
}

bool Chat::model_and_engine_in() {
  const auto& parts = runtime_->parts();
  const Backend backend = runtime_->llama_backend(shutdown_token_);
  // Both must be present: the registered chat entry for the catalog's default model, and the llama
  // engine for the backend chosen now.
  return parts.registry->find("chat", parts.catalog->defaultChatModel).has_value() &&
         parts.engines->is_installed(Component::Llama, backend);
}

ChatSetup Chat::setup() {
  // Only Missing is upgraded; a Downloading or Failed state is left for the preparation to settle.
  if (setup_.get().state == SetupState::Missing && model_and_engine_in()) mark_ready();
  return setup_.get();
}

void Chat::mark_ready() {
  change_setup([](ChatSetup& s) {
    s.state = SetupState::Ready;
    s.error.reset();
    s.engine_missing = false;
  });
  publish_setup();
}

void Chat::publish_setup() {
  ui_events::publish("chat", ordered_json{{"kind", "setup"}, {"setup", to_json(setup_.get())}});
}

Result<bool> Chat::install(const std::string& id, InstallProgress progress, const rt::CancellationToken& token) {
  // A caller-given install takes precedence over the runtime manager's own.
  if (options_.install) return options_.install(id, std::move(progress), token);
  return runtime_->install_model(id, std::move(progress), token);
}

Result<Chat::Phase> Chat::download_phase() {
  // When everything is already present, nothing downloads and the setup is left as it is.
  if (model_and_engine_in()) return Phase::InPlace;
  const auto& parts = runtime_->parts();
  if (!parts.catalog->defaultChatModel) return Error("The catalog names no chat model.");
  const std::string id = *parts.catalog->defaultChatModel;
  const runtime::CatalogModel* model = parts.catalog->find(id);
  if (!model) return Error("Unknown catalog model " + id);
  const Backend backend = runtime_->llama_backend(shutdown_token_);
  // The computer's own engine is looked for before anything downloads.
  if (parts.engines->lacks_program(Component::Llama, backend)) return runtime::program_missing_error(runtime::kChatEngineMissing);
  // Only what is missing is counted. For example, with the engine installed and unregistered model
  // artifacts of 2,000 and 500 bytes, `bytes` becomes 2,500.
  uint64_t engine_bytes = 0;
  if (!parts.engines->is_installed(Component::Llama, backend)) {
    // A package list that fails to load leaves the engine's share at zero instead of failing the
    // phase.
    if (auto pkgs = parts.engines->packages(Component::Llama, backend); pkgs.ok()) {
      for (const auto& f : pkgs->files) engine_bytes += f.bytes;
    }
  }
  uint64_t model_bytes = 0;
  if (!parts.registry->get(id)) {
    for (const auto& a : model->artifacts) model_bytes += a.bytes;
  }
  change_setup([&](ChatSetup& s) {
    s.state = SetupState::Downloading;
    s.progress = 0.0;
    s.bytes = model_bytes + engine_bytes;
    s.error.reset();
    s.engine_missing = false;
  });
  publish_setup();
  // The install runs under a child of the shutdown token, so shutdown stops the download; progress
  // reaches Chat only while it still lives.
  const bool in = TARN_TRY(install(
      id, [me = weak_from_this()](uint64_t done, uint64_t total) {
        if (auto chat = me.lock()) chat->on_download_progress(done, total);
      },
      shutdown_token_.child()));
  // False means the token stopped the install, so no download event is recorded.
  if (!in) return Phase::Stopped;
  runtime_->record_event("model_downloaded", id, std::nullopt);
  return Phase::InPlace;
}

void Chat::ensure_engine(const std::shared_ptr<Chat>& me) {
  auto outcome = me->download_phase();
  // Cleared before the final state: a reply woken by that change must already see it.
  me->preparing_.store(false);
  if (!outcome.ok()) {
    const std::string text = outcome.error().full();
    TARN_WARN(kTarget, "Chat's model did not download: {}", text);
    // An engine-missing error keeps only its message, for the page to show as it stands; any other
    // failure keeps the full chain.
    const bool engine_missing = outcome.error().is(runtime::kEngineMissingKind);
    me->change_setup([&](ChatSetup& s) {
      s.state = SetupState::Failed;
      s.error = engine_missing ? outcome.error().message() : text;
      s.engine_missing = engine_missing;
    });
    me->publish_setup();
    return;
  }
  if (*outcome == Phase::Stopped) {
    // Only the state changes; the progress and byte count of the stopped download stay.
    me->change_setup([](ChatSetup& s) { s.state = SetupState::Missing; });
    me->publish_setup();
    return;
  }
  me->change_setup([](ChatSetup& s) {
    s.state = SetupState::Ready;
    s.progress = 1.0;
    s.error.reset();
    s.engine_missing = false;
  });
  me->publish_setup();
  // Idle time then counts from readiness, not from construction.
  me->stamp_last_request();

  // The engine starts under the lock, so a reply waiting for the lock finds it up. A failed start
  // is only logged, because the next reply calls ensure_server again.
  me->server_mutex_.lock();
  auto started = me->ensure_server();
  me->server_mutex_.unlock();
  if (!started.ok()) TARN_WARN(kTarget, "Chat's engine did not start: {}", started.error().full());
}

Result<void> Chat::ensure_server() {
  // After the shutdown took the slot, nothing starts a new engine.
  if (shutdown_token_.is_cancelled()) return Error("Chat is shutting down.");
  const auto& parts = runtime_->parts();
  const Backend backend = runtime_->llama_backend(shutdown_token_);
  // Where the engine runs is decided on each call. An engine started on the processor while a GPU
  // job held the card reads on_card false; once the card is free this is true, so the engine is
  // restarted on the card.
  const bool on_card = backend != Backend::Cpu && runtime_->gpu_free_now();
  if (server_) {
    // A live engine on the right side is kept; any other is stopped before a new one starts.
    if (!server_->exited() && server_->on_card() == on_card) return ok();
    ChatServer old = std::move(*server_);
    server_.reset();
    old.stop();
  }
  const auto entry = parts.registry->find("chat", parts.catalog->defaultChatModel);
  if (!entry) return Error("Chat's model is not downloaded yet.");
  if (parts.engines->lacks_program(Component::Llama, backend)) return runtime::program_missing_error(runtime::kChatEngineMissing);
  const runtime::CatalogModel* model = parts.catalog->find(entry->id);
  ServerStart start{runtime_->llama_server_path(backend), entry->path, paths_.runtime_logs_dir(),
                    model ? model->n_ctx() : kDefaultContext, on_card};
  auto server = ChatServer::start(start, shutdown_token_, options_.server);
  // A failed start on the card is tried once more on the processor; a failure on the processor is
  // returned as it is.
  if (!server.ok() && on_card) {
    TARN_WARN(kTarget, "Chat's engine did not start on the card, so on the processor: {}", server.error().full());
    start.on_card = false;
    server = ChatServer::start(start, shutdown_token_, options_.server);
  }
  if (!server.ok()) return std::move(server).error();
  server_.emplace(std::move(server).value());
  return ok();
}

void Chat::on_download_progress(uint64_t done, uint64_t total) {
  // Zero total reads as no progress, and the fraction is capped at 1.
  const double fraction =
      total == 0 ? 0.0 : std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  // Waiters see every change; only the page is throttled below.
  change_setup([&](ChatSetup& s) { s.progress = fraction; });
  const auto now = options_.clock();
  bool publish = false;
  {
    std::lock_guard lk(progress_mutex_);
    // A clock reading before the stored one counts as no time passed.
    if (!progress_published_ || (now > *progress_published_ && now - *progress_published_ >= options_.progress_every)) {
      progress_published_ = now;
      publish = true;
    }
  }
  if (publish) publish_setup();
}

Result<std::optional<std::string>> Chat::busy() {
  // A download counts as busy before any reply does; a Ready setup with no registered request is
  // idle.
  if (setup_.get().state == SetupState::Downloading) return std::optional<std::string>("Chat's model is downloading");
  std::lock_guard lk(requests_mutex_);
  if (!requests_.empty()) return std::optional<std::string>("Chat is answering");
  return std::optional<std::string>();
}

void Chat::stop(const std::string& request_id) {
  std::lock_guard lk(requests_mutex_);
  // The reply sees the cancel through its token; complete removes the entry afterwards.
  if (auto it = requests_.find(request_id); it != requests_.end()) it->second.cancel();
}

void Chat::shutdown() {
  // Cancelling first makes any ensure_server that takes the lock afterwards refuse. Taking the
  // lock waits for a running reply, which holds it to its end.
  shutdown_token_.cancel();
  server_mutex_.lock();
  std::optional<ChatServer> server = std::move(server_);
  server_.reset();
  if (server) server->stop();
  server_mutex_.unlock();
}

void Chat::stamp_last_request() {
  const auto now = options_.clock();
  std::lock_guard lk(last_request_mutex_);
  last_request_ = now;
}

std::optional<pid_t> Chat::engine_pid() {
  // Answers under the engine lock, so the pid or card flag read here belongs to the engine held at
  // that moment.
  return with_server([](const ChatServer& s) { return s.pid(); });
}

std::optional<bool> Chat::engine_on_card() {
  return with_server([](const ChatServer& s) { return s.on_card(); });
}

// ---- The engine's background stops

void Chat::watchdog(std::weak_ptr<Chat> me, rt::CancellationToken token) {
  for (;;) {
    std::chrono::milliseconds turn;
    {
      auto chat = me.lock();
      if (!chat) return;
      // The strong reference is dropped before sleeping, so the watchdog never keeps Chat alive.
      turn = chat->options_.watchdog_turn;
    }
    // False means the token was cancelled, and the watchdog ends.
    if (!rt::sleep_for(turn, token)) return;
    auto chat = me.lock();
    if (!chat) return;
    const auto now = chat->options_.clock();
    SteadyClock::time_point last;
    {
      std::lock_guard lk(chat->last_request_mutex_);
      last = chat->last_request_;
    }
    // With idle_limit at 600 s and the last request at 100 s, a look at 650 s keeps the engine and
    // a look at 760 s goes on to stop it.
    if (now < last || now - last < chat->options_.idle_limit) continue;
    {
      std::lock_guard lk(chat->requests_mutex_);
      // A registered reply keeps the engine, however old the last stamp.
      if (!chat->requests_.empty()) continue;
    }
    // The lock waits for a running reply, which holds it throughout.
    chat->server_mutex_.lock();
    std::optional<ChatServer> server = std::move(chat->server_);
    chat->server_.reset();
    if (server) {
      TARN_INFO(kTarget, "Chat's engine stops after ten idle minutes");
      server->stop();
    }
    chat->server_mutex_.unlock();
  }
}

void Chat::leave_card(const std::weak_ptr<Chat>& me) {
  auto chat = me.lock();
  if (!chat) return;
  // Waiting for the lock lets a reply in progress finish before the card is given up.
  chat->server_mutex_.lock();
  if (chat->server_ && chat->server_->on_card()) {
    ChatServer server = std::move(*chat->server_);
    chat->server_.reset();
    TARN_INFO(kTarget, "Chat's engine leaves the card");
    server.stop();
  }
  chat->server_mutex_.unlock();
}

// ---- Replies

Result<Reply> Chat::complete(const std::string& request_id, const ordered_json& messages, const ordered_json& tools) {
  // A child of the shutdown token lets both shutdown and stop cancel this reply.
  const rt::CancellationToken token = shutdown_token_.child();
  {
    std::lock_guard lk(requests_mutex_);
    // A duplicate id replaces the earlier token, so stop then reaches only the newest reply of
    // that id.
    requests_.insert_or_assign(request_id, token);
  }
  auto out = run_reply(request_id, messages, tools, token);
  {
    // Whatever token the entry holds now: a later reply of the same id may have replaced it.
    std::lock_guard lk(requests_mutex_);
    requests_.erase(request_id);
  }
  // Stamped after the reply, so idle time counts from its end.
  stamp_last_request();
  return out;
}

Result<Reply> Chat::run_reply(const std::string& request_id, const ordered_json& messages, const ordered_json& tools,
                              const rt::CancellationToken& token) {
  const ChatSetup first = setup();
  // A failed setup is prepared again, so each reply after a failure retries the download.
  if (first.state == SetupState::Missing || first.state == SetupState::Failed) prepare();

  auto receiver = setup_.subscribe();
  ChatSetup seen;
  for (;;) {
    seen = receiver.borrow_and_update();
    // Settled means Ready, or Missing or Failed with no preparation pending. Downloading, or a
    // preparation not yet past its start, keeps waiting.
    const bool settled = seen.state == SetupState::Ready ||
                         ((seen.state == SetupState::Missing || seen.state == SetupState::Failed) && !preparing_.load());
    if (settled) break;
    if (!receiver.changed(token)) {
      // A cancel while waiting gives an empty reply marked stopped, not an error.
      if (token.is_cancelled()) return Reply{{}, {}, true};
    }
  }
  if (seen.state == SetupState::Failed) {
    if (seen.engine_missing) return Error(seen.error.value_or(std::string(runtime::kChatEngineMissing)));
    return Error("Chat's model could not be downloaded: " + seen.error.value_or(""));
  }
  if (seen.state == SetupState::Missing) return Error("Chat's model is not downloaded yet.");

  // Held to the end of the reply: replies run one after another, and nothing stops the engine
  // under a running one.
  server_mutex_.lock();
  // Releases the lock on every return, including those made by TARN_TRY.
  struct Unlock {
    rt::FairMutex& m;
    ~Unlock() { m.unlock(); }
  } unlock{server_mutex_};

  TARN_TRY(ensure_server());
  if (!server_) return Error("Chat's engine is not running.");

  const std::string body = request_body(messages, tools);
  ReplyBuilder built;
  built.limits = options_.limits;
  EventStream stream;
  std::optional<Error> failure;
  bool cancelled = false;
  // Each content piece goes to the page as it arrives, tagged with the request id.
  const EventStream::Publish publish = [&request_id](std::string_view piece) {
    ui_events::publish_payload("chat", delta_payload(request_id, piece));
  };
  // Returning false stops the transfer. A cancel is flagged, a feed error is kept for after the
  // exchange, and the stream's end marker stops reading.
  const BodyReader reader = [&](std::string_view bytes) {
    if (token.is_cancelled()) {
      cancelled = true;
      return false;
    }
    auto step = stream.feed(bytes, built, publish);
    if (!step.ok()) {
      failure = std::move(step).error();
      return false;
    }
    return *step == EventStream::Step::More;
  };
  const Exchange ex = local_client().post_json(server_->base() + "/v1/chat/completions", server_->key(), body,
                                               reader, token);
  // A refusal takes precedence over every other outcome; its body is shown only when it arrived
  // whole.
  if (ex.head && (ex.status < 200 || ex.status > 299)) {
    const std::string text = ex.end == Exchange::End::Complete ? lossy_utf8(ex.body) : std::string();
    return Error("Chat's engine answered HTTP " + std::to_string(ex.status) + ": " + text);
  }
  if (failure) return std::move(*failure);
  switch (ex.end) {
    case Exchange::End::Cancelled:
      // A cancel before any answer gives an empty stopped reply; after the head, the partial text
      // is kept and marked stopped.
      if (!ex.head) return Reply{{}, {}, true};
      cancelled = true;
      break;
    case Exchange::End::Failed:
      // A failure before the head means the engine never answered; after it, the stream broke off
      // partway.
      if (!ex.head) return Error(ex.failure).context("Chat's engine did not answer");
      return Error("Chat's engine broke off: " + ex.failure);
    case Exchange::End::Stopped:
    // Stopped here means the reader ended at the end marker or flagged a cancel, because a feed
    // error has already returned above.
    case Exchange::End::Complete:
      break;
  }
  // Trailing white space is cut from the content, and tool calls without a name are dropped.
  return finish_reply(std::move(built), cancelled);
}

}  // namespace tarn_core::chat
