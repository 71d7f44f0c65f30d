/*
 * Builds and runs the shell around the loopback host. Builder::build() copies the hooks into a
 * Shell, hands the start over to a running copy or opens the single-instance facility, settles the
 * mode, starts the host, loads the window back end and writes host.json. Page requests reach
 * handle_ipc(), which sends "plugin:" commands through check_command() to shell_command(), and the
 * application's commands to the dispatcher on the one serial thread or as runtime tasks. run()
 * drives the back end's loop on the caller's thread, turns SIGINT and SIGTERM into exit(0) through
 * a pipe, then stops the host and removes host.json.
 */
#include "shell/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/events.h"
#include "shell/host.h"
#include "shell/opener.h"
#include "shell/permissions.h"
#include "shell/scope.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/instance.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/text.h"

namespace tarn_shell {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarn_shell::shell";
constexpr const char* kWindowTarget = "tarn_shell::window";

// Quotes s as a JSON string for an error body, replacing invalid UTF-8 instead of throwing.
std::string json_text(const std::string& s) { return ordered_json(s).dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

// Answered-at-once commands run one after another on this one thread, started by the first of
// them rather than on the way to host.json.
class SerialQueue {
 public:
  // Sets stop_ and wakes the thread, which still runs every queued job before it returns; then it
  // is joined.
  ~SerialQueue() {
    {
      std::lock_guard lk(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lk(m_);
      jobs_.push_back(std::move(job));
      // Started under the lock, so two first posts cannot both start a thread.
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
        // Reached only when stopping with nothing left; jobs queued before stop_ still run.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock so post() can queue more while a job runs.
      job();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

// SIGINT and SIGTERM end the loop in order, so host.json goes away.
int g_signal_pipe[2] = {-1, -1};
// Only write(), which is async-signal-safe; byte 1 means a signal arrived, while run() writes byte
// 0 to end the reader.
void on_signal(int) {
  const char b = 1;
  (void)!::write(g_signal_pipe[1], &b, 1);
}

// Installed before host.json tells anyone where the shell is, so a signal that comes before the
// loop runs is kept in the pipe instead of killing the process; run() acts on it.
bool install_signal_pipe() {
  // Called from write_host_file() during build() and again from run(); the second call keeps the
  // existing pipe.
  if (g_signal_pipe[0] >= 0) return true;
  // O_CLOEXEC keeps the pipe ends from being inherited across exec.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return true;
}

}  // namespace

std::optional<uint16_t> parse_port(std::string_view text) {
  using tarn_core::text::parse_decimal;
  // As strtol read it: C white space before the sign, and a "-" before nothing but zeros.
  text.remove_prefix(std::min(text.find_first_not_of(tarn_core::text::kAsciiSpace), text.size()));
  if (text.starts_with('-')) {
    const auto zero = parse_decimal<uint16_t>(text.substr(1));
    // E.g. "-0" or "-000" answer 0, while "-7" parses to 7, which is not zero, so none.
    return zero == 0 ? zero : std::nullopt;
  }
  // The plus sign is accepted here, so " +80" answers 80.
  return parse_decimal<uint16_t>(text, tarn_core::text::Plus::Allowed);
}

// The shell's private state: the builder's hooks and facility flags as build() copied them, the
// back end, scope, serial queue and instance facility, and what the test hooks read back.
struct Shell::Impl {
  Dispatcher dispatcher;
  Builder::SetupFn setup;
  Builder::PageLoadFn page_load;
  std::optional<Builder::SecondInstanceFn> on_second;
  bool dialogs = false;
  bool opener = false;
  std::function<tarn_core::Result<void>(const std::string&, const std::string&)> opener_handler;
  TestRoutes test_routes;
  std::unique_ptr<WindowBackend> backend;
  AssetScope scope;
  std::unique_ptr<SerialQueue> serial;
  std::unique_ptr<tarn_core::instance::SingleInstance> instance;
  fs::path host_file;
  // Atomic because exit() may come from any thread, such as the signal watcher, while run() reads
  // the code.
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  mutable std::mutex m;  // guards record and answers
  std::vector<RecordedCall> record;
  std::deque<std::string> dialog_answers;
  // Kept until build() is done, so another copy's hand-over never meets a half-built shell.
  std::promise<void> built;
  // Set by Built's destructor in build() on every return path; shared so the single-instance
  // callback can wait on it from its own thread.
  std::shared_future<void> built_done = built.get_future().share();

  // Records one call for recorded_calls(), its arguments dumped with invalid UTF-8 replaced.
  void note(const std::string& command, const ordered_json& args) {
    std::lock_guard lk(m);
    record.push_back({command, args.dump(-1, ' ', false, ordered_json::error_handler_t::replace)});
  }
};

Shell::Shell() : impl_(std::make_unique<Impl>()), events_(std::make_unique<EventHub>()) {}

Shell::~Shell() {
  if (host_) host_->stop();
  // run() clears host_file after removing the file, so here it is removed only for a shell whose
  // run() did not reach that step.
  if (!impl_->host_file.empty()) {
    std::error_code ec;
    fs::remove(impl_->host_file, ec);
  }
}

AssetScope& Shell::asset_scope() { return impl_->scope; }

Window* Shell::window(std::string_view label) {
  // Only the main window exists; any other label answers null.
  if (main_window_ && main_window_->label() == label) return main_window_.get();
  return nullptr;
}

void Shell::emit(const std::string& name, const ordered_json& payload) { events_->emit(name, payload); }

// The code is stored before the back end is asked to quit, so run() returns it once the loop ends.
void Shell::exit(int code) {
  impl_->exit_code = code;
  impl_->exit_requested = true;
  impl_->backend->quit();
}

std::vector<RecordedCall> Shell::recorded_calls() const {
  std::lock_guard lk(impl_->m);
  return impl_->record;
}

void Shell::queue_dialog_answer(std::string json) {
  std::lock_guard lk(impl_->m);
  impl_->dialog_answers.push_back(std::move(json));
}

void Shell::deliver_close_request() { emit("tarn-shell:close-requested", ordered_json::object()); }

void Shell::deliver_drop(const std::vector<std::string>& paths) {
  emit("tarn-shell:drop", ordered_json{{"paths", paths}});
}

void Shell::deliver_drag(const std::string& type) { emit("tarn-shell:drag", ordered_json{{"type", type}}); }

tarn_core::Result<ordered_json> Shell::shell_command(const std::string& command, const ordered_json& args) {
  const size_t bar = command.find('|');
  // Assumes the "plugin:" prefix (7 characters): "plugin:opener|open_url" gives facility "opener"
  // and name "open_url"; without a "|" the whole rest is the facility and the name is empty.
  const std::string facility = command.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
  const std::string name = bar == std::string::npos ? "" : command.substr(bar + 1);
  if (facility == "window") {
    impl_->note(command, args);
    if (name == "close") {
      // The one window closing ends the loop, as the last window always does.
      exit(0);
      return ordered_json(nullptr);
    }
    // Every other window call goes to the back end by name, e.g. "set_size".
    return impl_->backend->window_call(name, args);
  }
  if (facility == "dialog") {
    impl_->note(command, args);
    // The call was recorded even when the facility is off; it then answers as an unknown command
    // does.
    if (!impl_->dialogs) return tarn_core::Error("Command " + command + " not found");
    std::optional<std::string> queued;
    {
      std::lock_guard lk(impl_->m);
      // Answers queued by the test hooks are taken first in first out, before the back end is
      // asked; queued text that is not JSON answers null.
      if (!impl_->dialog_answers.empty()) {
        queued = std::move(impl_->dialog_answers.front());
        impl_->dialog_answers.pop_front();
      }
    }
    if (queued) {
      auto j = ordered_json::parse(*queued, nullptr, false);
      return j.is_discarded() ? ordered_json(nullptr) : j;
    }
    return impl_->backend->dialog(name, args);
  }
  if (facility == "opener") {
    impl_->note(command, args);
    if (!impl_->opener) return tarn_core::Error("Command " + command + " not found");
    // open_url reads "url", the others "path", and a missing key gives an empty target; value()
    // throws on a non-object or a non-string value, which handle_ipc turns into a 400.
    const std::string target = args.value(name == "open_url" ? "url" : "path", std::string());
    tarn_core::Result<void> r = tarn_core::ok();
    if (impl_->opener_handler) {
      r = impl_->opener_handler(name, target);
    } else if (mode_ != ShellMode::Headless) {
      // Any name other than open_url and open_path is carried out as reveal_item_in_dir.
      r = name == "open_url" ? open_url(target) : name == "open_path" ? open_path(target) : reveal_item_in_dir(target);
    }
    if (!r) return std::move(r).error();
    return ordered_json(nullptr);
  }
  // app calls are not recorded; an unknown app name falls through to the error below.
  if (facility == "app") {
    if (name == "version") return ordered_json(context_.identity.version);
    if (name == "name") return ordered_json(context_.identity.product_name);
    if (name == "identifier") return ordered_json(context_.identity.identifier);
  }
  return tarn_core::Error("Command " + command + " is not available in this shell");
}

tarn_core::Result<void> Shell::run_opener(const std::string& call, const std::string& path) {
  // Goes straight to shell_command, so check_command is skipped, yet the call is recorded and
  // fails as not found when the opener facility is off.
  TARN_TRY(shell_command("plugin:opener|" + call, ordered_json{{"path", path}}));
  return tarn_core::ok();
}

tarn_core::Result<void> Shell::message_box(const std::string& caption, const std::string& text) {
  if (mode_ != ShellMode::Window) return tarn_core::Error("There is no window to show the message in");
  // Sent through the dialog facility, so it is recorded, needs dialogs(), and a queued test answer
  // is taken instead of showing the box.
  TARN_TRY(shell_command("plugin:dialog|message", ordered_json{{"title", caption}, {"message", text}, {"kind", "error"}}));
  return tarn_core::ok();
}

Shell::IpcReply Shell::handle_ipc(const std::string& command, const std::string& body) {
  if (command.rfind("plugin:", 0) == 0) {
    ordered_json args = ordered_json::object();
    // An empty body means an empty object.
    if (!body.empty()) {
      args = ordered_json::parse(body, nullptr, false);
      if (args.is_discarded()) return {400, json_text("invalid args for command " + command + ": the body is not JSON")};
    }
    std::string label = "main";
    // The calling window is a string "label" argument, else "main"; check_command tests it against
    // the capability's windows.
    if (args.is_object() && args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();
    // Only our own page gets this far: the host checked its cookie, Host and Origin.
    if (auto refused = check_command(context_, command, label, true, args)) return {400, json_text(*refused)};
    try {
      auto r = shell_command(command, args);
      if (!r) return {400, json_text(r.error().message())};
      // Success answers the result's JSON text, e.g. null for a call with no value.
      return {200, r->dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
    } catch (const std::exception& e) {
      return {400, json_text(e.what())};
    }
  }
  std::optional<CommandKind> kind;
  // A dispatcher without kind or run makes every application command "not found".
  if (impl_->dispatcher.kind) kind = impl_->dispatcher.kind(command);
  if (!kind || !impl_->dispatcher.run) return {400, json_text("Command " + command + " not found")};

  CommandAnswer answer;
  auto self = shared_from_this();
  // AtOnce commands run on the serial thread, one at a time in post order, without a cancellation
  // token; this request thread blocks on the future.
  if (*kind == CommandKind::AtOnce) {
    std::promise<CommandAnswer> done;
    auto fut = done.get_future();
    // By reference: `self` here outlives the job, and the job must not hold the last reference,
    // or the shell would be destroyed on its own serial thread, which then joins itself.
    impl_->serial->post([&] {
      try {
        // An exception from run becomes an error answer, so fut.get() below never rethrows.
        done.set_value(impl_->dispatcher.run(*self, command, body, tarn_core::rt::CancellationToken::none()));
      } catch (const std::exception& e) {
        done.set_value(CommandAnswer::error(e.what()));
      }
    });
    answer = fut.get();
  } else {
    auto handle = runtime_->spawn(impl_->dispatcher.tasks, [self, command, body](const tarn_core::rt::CancellationToken& token) {
      return self->impl_->dispatcher.run(*self, command, body, token);
    });
    // The request thread waits here; an empty result, when the task panicked, becomes an error
    // answer.
    auto out = handle.join();
    answer = out ? std::move(*out) : CommandAnswer::error("task " + command + " panicked");
  }
  if (!answer.ok) return {400, json_text(answer.body)};
  // An empty success body is sent as JSON null.
  return {200, answer.body.empty() ? "null" : std::move(answer.body)};
}

int Shell::run(std::function<void(Shell&, RunEvent)> on_run_event) {
  if (mode_ == ShellMode::Headless) {
    // Flushed at once so the login address shows even when stdout is a pipe.
    std::printf("Tarn is at %s\n", host_->login_url().c_str());
    std::fflush(stdout);
  } else if (mode_ == ShellMode::Browser) {
    // Browser mode falls back to printing the address when no browser could be opened.
    if (auto r = open_url(host_->login_url()); !r) {
      TARN_WARN(kTarget, "Could not open the browser: {}", r.error().full());
      std::printf("Tarn is at %s\n", host_->login_url().c_str());
      std::fflush(stdout);
    }
  }
  std::thread signals;
  // Without a pipe, signals keep their default action and no watcher thread runs.
  if (install_signal_pipe()) {
    std::weak_ptr<Shell> weak = weak_from_this();
    // The watcher holds the shell only weakly and reads one byte: 1 from the handler calls
    // exit(0), while the 0 written below only lets the thread end.
    signals = std::thread([weak, rfd = g_signal_pipe[0]] {
      char b = 0;
      if (::read(rfd, &b, 1) == 1 && b == 1) {
        if (auto app = weak.lock()) app->exit(0);
      }
    });
  }
  impl_->backend->run([&] {
    // A failing setup hook is only logged; run() goes on.
    if (impl_->setup) {
      if (auto r = impl_->setup(*this); !r) TARN_ERROR(kTarget, "The setup hook failed: {}", r.error().full());
    }
  });
  // Reached once the back end's loop has returned, e.g. after exit() called quit().
  if (on_run_event) on_run_event(*this, RunEvent::Exit);
  host_->stop();
  std::error_code ec;
  fs::remove(impl_->host_file, ec);
  // Cleared so the destructor does not remove the file again.
  impl_->host_file.clear();
  // Default actions are restored before the wake-up byte, so a later signal ends the process
  // instead of writing to a pipe about to be closed.
  if (signals.joinable()) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    const char b = 0;
    (void)!::write(g_signal_pipe[1], &b, 1);
    signals.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    // Reset to -1 so a later install_signal_pipe() makes a fresh pipe.
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }
  // 0 unless exit() was called with another code.
  return impl_->exit_code;
}

tarn_core::Result<bool> Window::is_visible() {
  auto r = shell_.impl_->backend->window_call("is_visible", ordered_json::object());
  if (!r) return std::move(r).error();
  // Any answer other than boolean true counts as not visible.
  return r->is_boolean() && r->get<bool>();
}

// show, unminimize and set_focus are recorded as the page's window calls are before going to the
// back end; is_visible is not recorded.
tarn_core::Result<void> Window::show() {
  shell_.impl_->note("plugin:window|show", ordered_json::object());
  auto r = shell_.impl_->backend->window_call("show", ordered_json::object());
  if (!r) return std::move(r).error();
  return tarn_core::ok();
}

tarn_core::Result<void> Window::unminimize() {
  shell_.impl_->note("plugin:window|unminimize", ordered_json::object());
  auto r = shell_.impl_->backend->window_call("unminimize", ordered_json::object());
  if (!r) return std::move(r).error();
  return tarn_core::ok();
}

tarn_core::Result<void> Window::set_focus() {
  shell_.impl_->note("plugin:window|set_focus", ordered_json::object());
  auto r = shell_.impl_->backend->window_call("set_focus", ordered_json::object());
  if (!r) return std::move(r).error();
  return tarn_core::ok();
}

// Each setter stores its value and returns the builder for chaining; build() copies the values
// into the shell.
Builder& Builder::single_instance(SecondInstanceFn on_second) {
  on_second_ = std::move(on_second);
  return *this;
}
Builder& Builder::dialogs() {
  dialogs_ = true;
  return *this;
}
Builder& Builder::opener() {
  opener_ = true;
  return *this;
}
Builder& Builder::on_page_load(PageLoadFn fn) {
  page_load_ = std::move(fn);
  return *this;
}
Builder& Builder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
Builder& Builder::dispatcher(Dispatcher d) {
  dispatcher_ = std::move(d);
  return *this;
}
Builder& Builder::runtime_dir(fs::path dir) {
  runtime_dir_ = std::move(dir);
  return *this;
}
Builder& Builder::mode(ShellMode mode) {
  mode_ = mode;
  return *this;
}
Builder& Builder::port(uint16_t port) {
  port_ = port;
  return *this;
}
Builder& Builder::test_routes(TestRoutes routes) {
  test_routes_ = std::move(routes);
  return *this;
}
Builder& Builder::opener_handler(std::function<tarn_core::Result<void>(const std::string&, const std::string&)> fn) {
  opener_handler_ = std::move(fn);
  return *this;
}
Builder& Builder::arguments(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}
Builder& Builder::window_module(fs::path module) {
  window_module_ = std::move(module);
  return *this;
}

tarn_core::Result<std::shared_ptr<Shell>> Builder::build(Context context) {
  // Not make_shared, since Shell's constructor is private and only its friend Builder may call it.
  std::shared_ptr<Shell> app(new Shell());
  app->context_ = std::move(context);
  Shell::Impl& impl = *app->impl_;
  // Its destructor fulfils impl.built on every return, success or a TARN_TRY failure, so a waiting
  // hand-over callback never blocks for good.
  struct Built {
    std::promise<void>& done;
    ~Built() { done.set_value(); }
  } built{impl.built};
  impl.dispatcher = dispatcher_;
  impl.setup = setup_;
  impl.page_load = page_load_;
  impl.on_second = on_second_;
  impl.dialogs = dialogs_;
  impl.opener = opener_;
  impl.opener_handler = opener_handler_;
  impl.test_routes = test_routes_;
  // The context's scope patterns, with $LOCALDATA expanded and unexpandable ones dropped.
  impl.scope.reset(app->context_.asset_scope);

  // Facilities first: a later copy hands its start over here and ends.
  TARN_TRY(hand_over_or_open_instance(app));
  // Reuses the thread's current runtime, else creates one and makes it current.
  app->runtime_ = tarn_core::rt::current();
  if (!app->runtime_) {
    app->runtime_ = tarn_core::rt::Runtime::create();
    tarn_core::rt::set_current(app->runtime_);
  }
  // Created before the host starts, since handle_ipc posts AtOnce commands to it.
  impl.serial = std::make_unique<SerialQueue>();

  ShellMode mode = asked_mode();
  // The mode used when no window can be had: Browser with a display, Headless otherwise.
  const ShellMode without_window = display_present() ? ShellMode::Browser : ShellMode::Headless;
  // The window's libraries load on a thread of their own while the host starts listening.
  std::future<tarn_core::Result<WindowModuleEntry>> window_module;
  if (mode == ShellMode::Window && !window_mode_available()) {
    mode = without_window;
    TARN_WARN(kTarget, "This build has no window; the shell runs in {} mode", mode_name(mode));
  } else if (mode == ShellMode::Window) {
    window_module = std::async(std::launch::async, load_window_module,
                               window_module_.empty() ? default_window_module() : window_module_);
  }
  // Set now, as requests can arrive once the host listens; a failed window load can still change
  // it below.
  app->mode_ = mode;

  // A bad TARN_RS_PORT fails the build here, after the instance facility was already opened.
  const uint16_t port = TARN_TRY(port_to_serve());
  TARN_TRY(start_host(app, port));

  WindowModuleEntry make_window = nullptr;
  if (window_module.valid()) {
    // Waits for the loading thread if it has not finished.
    auto loaded = window_module.get();
    if (loaded) {
      make_window = *loaded;
    } else {
      // As a build without the window: the mode falls back, and the log says why.
      mode = without_window;
      app->mode_ = mode;
      TARN_WARN(kTarget, "{}; the shell runs in {} mode", loaded.error().full(), mode_name(mode));
    }
  }
  // The back end gets the login address, so the host must already be running, and window events
  // that hold the shell only weakly.
  if (make_window) impl.backend.reset(make_window(app->context_, app->host_->login_url(), window_events(app)));
  // Without a loaded window module (browser, headless or a failed load) the recording back end is
  // used, with the context's window settings.
  if (!impl.backend) impl.backend = make_recording_backend(app->context_.window);
  app->main_window_ = std::make_unique<Window>(*app, app->context_.window.label);

  // Written last, so host.json names only a fully started shell.
  TARN_TRY(write_host_file(*app));
  TARN_INFO(kTarget, "The shell serves {} in {} mode", app->host_->url(), mode_name(mode));
  return app;
}

tarn_core::Result<void> Builder::hand_over_or_open_instance(const std::shared_ptr<Shell>& app) const {
  // Needs both a second-instance hook and a runtime folder; otherwise nothing is done.
  if (!on_second_ || runtime_dir_.empty()) return tarn_core::ok();
  TARN_TRY(tarn_core::create_dir_all(runtime_dir_));
  std::error_code ec;
  // A working folder that cannot be read gives an empty cwd rather than an error.
  const std::string cwd = fs::current_path(ec).string();
  std::weak_ptr<Shell> weak = app;
  const std::string& id = app->context_.identity.identifier;
  // When a running copy takes the hand-over, the log is flushed and _exit ends the process without
  // running destructors or atexit handlers.
  if (tarn_core::instance::hand_over(runtime_dir_, id, args_, cwd)) {
    TARN_INFO(kTarget, "Another Tarn runs; this start was handed over to it");
    tarn_core::logging::flush();
    ::_exit(0);
  }
  auto opened = tarn_core::instance::SingleInstance::open(
      runtime_dir_, id, [weak](std::vector<std::string> args, std::string cwd) {
        auto a = weak.lock();
        if (!a) return;
        // The facility may call back before build() is done, so it waits on built_done first, and
        // does nothing once the shell is gone.
        a->impl_->built_done.wait();
        if (a->impl_->on_second) (*a->impl_->on_second)(*a, std::move(args), std::move(cwd));
      });
  // A failure to open only turns the facility off; build() goes on.
  if (!opened) {
    TARN_WARN(kTarget, "The single-instance facility is off: {}", opened.error().full());
  } else {
    app->impl_->instance = std::move(*opened);
  }
  return tarn_core::ok();
}

ShellMode Builder::asked_mode() const {
  if (mode_) return *mode_;
  const char* env = std::getenv("TARN_RS_SHELL");
  auto parsed = env ? parse_mode(env) : std::nullopt;
  // Only a non-empty value that does not parse is warned about; any value that does not parse
  // falls to the default.
  if (env && *env && !parsed) TARN_WARN(kTarget, "TARN_RS_SHELL {} is not a shell mode; using the default", env);
  return parsed ? *parsed : default_mode(display_present());
}

tarn_core::Result<uint16_t> Builder::port_to_serve() const {
  if (port_) return *port_;
  const char* p = std::getenv("TARN_RS_PORT");
  if (!p || !*p) return uint16_t{0};
  const auto parsed = parse_port(p);
  // E.g. "8080" serves 8080 and " 80" serves 80, while "70000" or "80x" fails the build.
  if (!parsed) return tarn_core::Error(std::string("TARN_RS_PORT ") + p + " is not a port");
  return *parsed;
}

tarn_core::Result<void> Builder::start_host(const std::shared_ptr<Shell>& app, uint16_t port) const {
  Host::Options ho;
  ho.port = port;
  ho.assets = app->context_.assets;
  ho.content_security_policy = app->context_.content_security_policy;
  // host_ is declared after impl_ and events_, so it is destroyed before the scope and event hub
  // it points to.
  ho.scope = &app->impl_->scope;
  ho.events = app->events_.get();
  // Connection threads may outlive a request's Shell; each request holds it while it runs.
  std::weak_ptr<Shell> weak_app = app;
  ho.ipc = [weak_app](const std::string& command, const std::string& body) {
    auto a = weak_app.lock();
    // Once the shell is gone, commands are answered with 503.
    if (!a) return HttpAnswer{503, "\"Tarn is closing.\"", "application/json"};
    auto r = a->handle_ipc(command, body);
    return HttpAnswer{r.status, std::move(r.body), "application/json"};
  };
  ho.page_event = [weak_app](const std::string& label, bool finished) {
    auto a = weak_app.lock();
    // The web view reports its own loads in window mode.
    if (!a || a->mode_ == ShellMode::Window || !a->impl_->page_load) return;
    a->impl_->page_load(*a, label, finished ? PageLoad::Finished : PageLoad::Started);
  };
  // Test routes are wired only when given; a route answering none, or a shell that is gone, gives
  // the host no answer.
  if (test_routes_) {
    ho.test_routes = [weak_app](const std::string& method, const std::string& path,
                                const std::string& body) -> std::optional<HttpAnswer> {
      auto a = weak_app.lock();
      if (!a) return std::nullopt;
      auto r = a->impl_->test_routes(*a, method, path, body);
      if (!r) return std::nullopt;
      return HttpAnswer{r->first, std::move(r->second), "application/json"};
    };
  }
  auto host = Host::start(std::move(ho));
  if (!host) return std::move(host).error();
  app->host_ = std::move(*host);
  return tarn_core::ok();
}

// Every callback but failed locks the weak shell and does nothing once it is gone.
WindowEvents Builder::window_events(const std::weak_ptr<Shell>& weak) {
  WindowEvents ev;
  ev.page_load = [weak](const std::string& label, bool finished) {
    auto a = weak.lock();
    if (a && a->impl_->page_load) a->impl_->page_load(*a, label, finished ? PageLoad::Finished : PageLoad::Started);
  };
  ev.close_requested = [weak] {
    if (auto a = weak.lock()) a->deliver_close_request();
  };
  ev.dropped = [weak](const std::vector<std::string>& paths) {
    if (auto a = weak.lock()) a->deliver_drop(paths);
  };
  ev.dragging = [weak](const std::string& type) {
    if (auto a = weak.lock()) a->deliver_drag(type);
  };
  ev.resized = [weak](int w, int h) {
    if (auto a = weak.lock()) a->emit("tarn-shell:resized", ordered_json{{"width", w}, {"height", h}});
  };
  // Window failures are only logged; this callback holds no shell.
  ev.failed = [](const std::string& message) { TARN_ERROR(kWindowTarget, "{}", message); };
  return ev;
}

tarn_core::Result<void> Builder::write_host_file(Shell& app) const {
  // Without a runtime folder no host.json is written, and signals are trapped only from run() on.
  if (runtime_dir_.empty()) return tarn_core::ok();
  install_signal_pipe();
  const fs::path file = runtime_dir_ / "host.json";
  // The address, the token and this process's id, written as indented JSON.
  const ordered_json j{{"url", app.host_->url()}, {"token", app.host_->token()}, {"pid", ::getpid()}};
  // The token in it opens the page: only this user may read it.
  TARN_TRY(tarn_core::fsutil::write_atomic(file, j.dump(2) + "\n", tarn_core::fsutil::kPrivateFileMode));
  // Remembered so run() or the destructor removes it.
  app.impl_->host_file = file;
  return tarn_core::ok();
}

}  // namespace tarn_shell
