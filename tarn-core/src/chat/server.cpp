/*
 * Starts a local chat engine process and waits until it is ready. start checks that the executable
 * exists, creates the log directory, takes a free loopback port and a fresh key, and writes a
 * header to chat.log with the key masked. It then spawns the engine with its output sent to that
 * log and the key passed in its environment. Next it asks /health until a 2xx answer, the engine's
 * exit, shutdown or the load limit ends the wait. Each failure after the spawn, except the
 * engine's own exit, stops the engine before returning. stop and exited act on the child that the
 * ChatServer owns.
 */
#include "tarn_core/chat/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tarn_core/chat/local_client.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/random.h"
#include "tarn_core/runtime/engine_process.h"

namespace tarn_core::chat {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kTarget = "tarn_core::chat::server";
// How many of chat.log's last lines a failed load shows.
constexpr size_t kLogTailLines = 12;

// Lets the system pick a free loopback port, then frees it for the engine.
Result<uint16_t> free_port() {
  const fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::from_errno(errno).context("Could not find a free port for Chat's engine");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose any unused port, and getsockname below reports which one was
  // bound.
  addr.sin_port = 0;
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::from_errno(errno).context("Could not find a free port for Chat's engine");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Error::from_errno(errno);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

void replace_all(std::string& s, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that itself contains `what` is
  // not replaced again. An empty `what` would match at every position, which is why it returns
  // early above.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
}

}  // namespace

std::vector<std::string> engine_args(const fs::path& model, uint16_t port, uint32_t n_ctx, bool on_card) {
  std::vector<std::string> a{"-m",          model.string(), "--host",  "127.0.0.1", "--port",
                             std::to_string(port), "-c",    std::to_string(n_ctx), "-np", "1",
                             "--jinja",     "--reasoning-budget", "0", "--no-webui"};
  // On the card, every layer is offloaded. Otherwise no layer is offloaded and no device is used.
  if (on_card) {
    a.insert(a.end(), {"-ngl", "999"});
  } else {
    a.insert(a.end(), {"-ngl", "0", "--device", "none"});
  }
  return a;
}

std::string log_header(time_text::Timestamp at, const fs::path& executable, const std::vector<std::string>& args,
                       const std::string& key) {
  std::string joined;
  for (const auto& a : args) {
    if (!joined.empty()) joined.push_back(' ');
    joined += a;
  }
  std::string out = "\n=== " + time_text::format_rfc3339(at) + " " + display_path(executable) + " " + joined + "\n";
  // Masking keeps the key out of chat.log even if it ever appears in the executable path or
  // arguments.
  replace_all(out, key, "<key>");
  return out;
}

std::string make_key() { return random_uuid(false); }

Result<ChatServer> ChatServer::start(const ServerStart& s, const rt::CancellationToken& shutdown,
                                     const ServerTimes& times) {
  std::error_code ec;
  const auto meta = fs::status(s.executable, ec);
  if (ec || !fs::exists(meta)) return Error("Chat's engine is missing: " + display_path(s.executable));
  fs::create_directories(s.logs_dir, ec);
  if (ec) return errors::could_not_create(ec, s.logs_dir);
  const fs::path log = s.logs_dir / "chat.log";
  const uint16_t port = TARN_TRY(free_port());
  const std::string key = make_key();
  const auto args = engine_args(s.model, port, s.n_ctx, s.on_card);
  // The header is written before the spawn, so the engine's own output follows it in chat.log.
  runtime::engine_process::append_log(log, log_header(time_text::now(), s.executable, args, key));

  process::Command cmd = runtime::engine_process::engine_command(s.executable);
  cmd.args = args;
  cmd.env_set["LLAMA_API_KEY"] = key;
  cmd.cwd = s.executable.parent_path();
  const auto streams = TARN_TRY(runtime::engine_process::open_log_streams(log));
  cmd.stdout_fd = streams.out.fd;
  cmd.stderr_fd = streams.err.fd;
  auto spawned = process::spawn(cmd);
  if (!spawned.ok()) {
    return Error("Could not start Chat's engine " + display_path(s.executable) + ": " + spawned.error().message());
  }
  ChatServer server(std::move(spawned).value(), "http://127.0.0.1:" + std::to_string(port), key, s.on_card, times);

  const LocalClient client = local_client();
  const auto started = times.clock();
  const std::string health = server.base_ + "/health";
  for (;;) {
    if (server.exited()) {
      return Error("Chat's engine stopped while loading the model. " +
                   runtime::engine_process::log_tail(log, kLogTailLines));
    }
    // Each question is bounded by the time left, so an engine that never answers cannot hold the
    // wait past its limit.
    const auto left = times.load_limit - std::chrono::duration_cast<milliseconds>(times.clock() - started);
    // The extra millisecond keeps the timeout above zero once the limit has passed. With
    // load_limit 180000 ms and 179900 ms gone, the question gets 101 ms; past the limit it gets 1
    // ms.
    const Exchange ex = client.get(health, std::max(left, milliseconds(0)) + milliseconds(1), shutdown);
    const auto elapsed = std::chrono::duration_cast<milliseconds>(times.clock() - started);
    if (ex.end == Exchange::End::Complete && ex.status >= 200 && ex.status <= 299) {
      TARN_INFO(kTarget, "Chat's engine is up in {} ms ({})", elapsed.count(),
                s.on_card ? "on the card" : "on the processor");
      return server;
    }
    // Shutdown is checked after the answer, so an engine that became ready just as shutdown fired
    // is still returned.
    if (shutdown.is_cancelled()) {
      server.stop();
      return Error("Chat's engine was stopped while it loaded the model.");
    }
    // The comparison is strictly greater, so at exactly the limit there is one more poll sleep and
    // a final 1 ms question.
    if (elapsed > times.load_limit) {
      server.stop();
      return Error("Chat's engine did not load the model within three minutes.");
    }
    // When sleep_for returns false, the wait ends the same way a shutdown does.
    if (!rt::sleep_for(times.poll, shutdown)) {
      server.stop();
      return Error("Chat's engine was stopped while it loaded the model.");
    }
  }
}

void ChatServer::stop() {
  runtime::engine_process::kill(child_);
  (void)child_.wait(rt::CancellationToken::none(), times_.stop_wait);
}

bool ChatServer::exited() {
  // A child that is already reaped is not asked again. Otherwise try_wait gives a value once the
  // child has exited.
  if (child_.reaped()) return true;
  return child_.try_wait().has_value();
}

}  // namespace tarn_core::chat
