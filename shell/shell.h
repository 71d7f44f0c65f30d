// The shell as the application uses it: a builder that takes the facilities, hooks and
// dispatcher, and the running shell with its window "main", its events and its exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shell/context.h"
#include "shell/window.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::rt {
class Runtime;
}

namespace tarn_shell {

class Shell;
class AssetScope;
class EventHub;
class Host;

enum class CommandKind { AtOnce, Task };

// One command's answer: the result as JSON text, or the message for the page.
struct CommandAnswer {
  bool ok = true;
  std::string body;
  static CommandAnswer value(std::string json) { return {true, std::move(json)}; }
  static CommandAnswer error(std::string message) { return {false, std::move(message)}; }
};

// The application's commands, the one way a page's command reaches the application.
struct Dispatcher {
  // Empty for a name the application does not know.
  std::function<std::optional<CommandKind>(std::string_view name)> kind;
  // The request body exactly as the page sent it (possibly empty): the application reads the
  // arguments itself, e.g. to refuse repeated keys that a parsed object no longer shows.
  std::function<CommandAnswer(Shell& shell, const std::string& name, const std::string& body,
                              const tarn_core::rt::CancellationToken& token)>
      run;
  // Every task's token is a child of this one, so cancelling it reaches the running tasks.
  tarn_core::rt::CancellationToken tasks;
};

enum class PageLoad { Started, Finished };
// The loop's final exit, once, whatever ended it.
enum class RunEvent { Exit };

// The page's window, as the application's hooks use it.
class Window {
 public:
  explicit Window(Shell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  tarn_core::Result<bool> is_visible();
  tarn_core::Result<void> show();
  tarn_core::Result<void> unminimize();
  tarn_core::Result<void> set_focus();

 private:
  Shell& shell_;
  std::string label_;
};

// A window, dialog or opener call, as the test hooks read them back.
struct RecordedCall {
  std::string command;  // "plugin:window|set_size"
  std::string args;     // JSON text
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  ~Shell();

  // Runs the loop on the calling thread until exit(); then `on_run_event(Exit)` runs on it (the
  // application's shutdown), the host stops and host.json goes. Answers the exit code.
  int run(std::function<void(Shell&, RunEvent)> on_run_event);
  // Any thread.
  void exit(int code);

  Window* window(std::string_view label);
  // Sends one event to every page listening; never blocks on a slow page.
  void emit(const std::string& name, const nlohmann::ordered_json& payload);
  AssetScope& asset_scope();

  ShellMode mode() const { return mode_.load(); }
  const Context& context() const { return context_; }
  // Valid while run() is running.
  Host* host() const { return host_.get(); }
  EventHub& events() { return *events_; }
  const std::shared_ptr<tarn_core::rt::Runtime>& runtime() const { return runtime_; }

  // The page's request for a command; what /__ipc answers.
  struct IpcReply {
    int status;
    std::string body;
  };
  IpcReply handle_ipc(const std::string& command, const std::string& body);

  // An opener call the back end makes for a command ("open_path" or "reveal_item_in_dir" with a
  // path): recorded and carried out as the page's own opener calls are, without the page's scope.
  tarn_core::Result<void> run_opener(const std::string& call, const std::string& path);

  // The window's modal message box with the error icon (the page's message dialog), shown on the
  // window's own thread; returns once the person closed it. Only window mode has one: elsewhere it
  // answers an error and shows nothing.
  tarn_core::Result<void> message_box(const std::string& caption, const std::string& text);

  // For the test hooks.
  std::vector<RecordedCall> recorded_calls() const;
  void queue_dialog_answer(std::string json);
  void deliver_close_request();
  void deliver_drop(const std::vector<std::string>& paths);
  // "enter", "over" or "leave": files are being dragged over the window, or no longer.
  void deliver_drag(const std::string& type);

  struct Impl;

 private:
  friend class Builder;
  friend class Window;
  Shell();
  tarn_core::Result<nlohmann::ordered_json> shell_command(const std::string& command,
                                                          const nlohmann::ordered_json& args);

  Context context_;
  // Settled only once the window module loaded or failed, while the host already listens.
  std::atomic<ShellMode> mode_{ShellMode::Headless};
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<EventHub> events_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<tarn_core::rt::Runtime> runtime_;
  std::unique_ptr<Window> main_window_;
};

// A set TARN_RS_PORT's text as a port, read as strtol reads a decimal: C white space before it, a
// sign, any number of digits and nothing after them, 0 to 65535. None for anything else.
std::optional<uint16_t> parse_port(std::string_view text);

// Test-control routes; given by builds with the test hooks, absent otherwise.
using TestRoutes = std::function<std::optional<std::pair<int, std::string>>(
    Shell& shell, const std::string& method, const std::string& path, const std::string& body)>;

class Builder {
 public:
  // Another copy hands its start over to this one: its arguments and working folder.
  using SecondInstanceFn = std::function<void(Shell&, std::vector<std::string> args, std::string cwd)>;
  using PageLoadFn = std::function<void(Shell&, const std::string& label, PageLoad event)>;
  using SetupFn = std::function<tarn_core::Result<void>(Shell&)>;

  Builder& single_instance(SecondInstanceFn on_second);
  Builder& dialogs();
  Builder& opener();
  Builder& on_page_load(PageLoadFn fn);
  Builder& setup(SetupFn fn);
  Builder& dispatcher(Dispatcher d);

  // Where host.json and the single-instance socket live (the home's runtime folder).
  Builder& runtime_dir(std::filesystem::path dir);
  // Overrides TARN_RS_SHELL / TARN_RS_PORT (tests).
  Builder& mode(ShellMode mode);
  Builder& port(uint16_t port);
  Builder& test_routes(TestRoutes routes);
  // Lets the opener's calls be seen instead of performed (tests).
  Builder& opener_handler(std::function<tarn_core::Result<void>(const std::string& command, const std::string& target)> fn);
  // Another program's arguments for the hand-over; defaults to this process's own.
  Builder& arguments(std::vector<std::string> args);
  // The window module to load in window mode; defaults to the one beside the executable.
  Builder& window_module(std::filesystem::path module);

  // Starts the facilities: with a single-instance facility and another copy running, this start
  // is handed over and the process ends here.
  tarn_core::Result<std::shared_ptr<Shell>> build(Context context);

 private:
  // The steps of build(), in their order.
  // With a single-instance facility: hands this start over to a running copy and ends the process,
  // or opens the facility for later copies (a failure to open is only warned about).
  tarn_core::Result<void> hand_over_or_open_instance(const std::shared_ptr<Shell>& app) const;
  // The builder's mode, else TARN_RS_SHELL's, else the default for the display.
  ShellMode asked_mode() const;
  // The builder's port, else TARN_RS_PORT's, else 0 (any free port).
  tarn_core::Result<uint16_t> port_to_serve() const;
  // Starts the loopback host over the app's page, its commands, events and test routes.
  tarn_core::Result<void> start_host(const std::shared_ptr<Shell>& app, uint16_t port) const;
  // What the window tells the shell, each holding the shell only weakly.
  static WindowEvents window_events(const std::weak_ptr<Shell>& app);
  // With a runtime folder: host.json, readable by this user alone, saying where the shell is.
  tarn_core::Result<void> write_host_file(Shell& app) const;

  std::optional<SecondInstanceFn> on_second_;
  bool dialogs_ = false;
  bool opener_ = false;
  PageLoadFn page_load_;
  SetupFn setup_;
  Dispatcher dispatcher_;
  std::filesystem::path runtime_dir_;
  std::optional<ShellMode> mode_;
  std::optional<uint16_t> port_;
  TestRoutes test_routes_;
  std::function<tarn_core::Result<void>(const std::string&, const std::string&)> opener_handler_;
  std::vector<std::string> args_;
  std::filesystem::path window_module_;
};

}  // namespace tarn_shell
