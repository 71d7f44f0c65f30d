// The native side of the shell: one window with its web view, its dialogs, its event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "errors.h"
#include "shell/context.h"

namespace tarn_shell {

enum class ShellMode { Window, Browser, Headless };

std::optional<ShellMode> parse_mode(std::string_view text);
std::string_view mode_name(ShellMode mode);
// `window` when built with the web view and a display is present, else `browser` with a display,
// else `headless`.
ShellMode default_mode(bool has_display);
bool window_mode_available();
bool display_present();

// What the native side tells the shell.
struct WindowEvents {
  std::function<void(const std::string& label, bool finished)> page_load;
  std::function<void()> close_requested;
  std::function<void(const std::vector<std::string>& paths)> dropped;
  // "enter" when files are first dragged over the view, "leave" when they go (or are dropped).
  std::function<void(const std::string& type)> dragging;
  std::function<void(int width, int height)> resized;
};

// Every call may come from any thread; implementations move GUI work onto their loop thread.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // Runs the loop on the calling thread until quit(); `ready` runs on it once the window exists.
  virtual void run(const std::function<void()>& ready) = 0;
  virtual void quit() = 0;
  // A window command by its bare name ("set_size"), its arguments, its JSON answer.
  virtual tarn_core::Result<nlohmann::ordered_json> window_call(const std::string& command,
                                                                const nlohmann::ordered_json& args) = 0;
  // plugin:dialog open/save/message; null when the person cancelled.
  virtual tarn_core::Result<nlohmann::ordered_json> dialog(const std::string& command,
                                                           const nlohmann::ordered_json& args) = 0;
};

// Browser and headless modes: no window; window calls keep a small state and do nothing else.
std::unique_ptr<WindowBackend> make_recording_backend(const WindowConfig& config);

// Window mode (GTK and WebKitGTK); null when this build has no web view.
std::unique_ptr<WindowBackend> make_gtk_backend(const Context& context, std::string url, WindowEvents events);

}  // namespace tarn_shell
