// The native side of the shell: one window with its web view, its dialogs, its event loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/context.h"
#include "tarn_core/errors.h"

namespace tarn_shell {

enum class ShellMode { Window, Browser, Headless };

std::optional<ShellMode> parse_mode(std::string_view text);
std::string_view mode_name(ShellMode mode);
// `window` when built with the web view and a display is present, else `browser` with a display,
// else `headless`.
ShellMode default_mode(bool has_display);
// Whether this build made the window module; whether it loads is known only once it is loaded.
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
  // A failure the window cannot answer with, for the log.
  std::function<void(const std::string& message)> failed;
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

// Window mode lives in a module of its own, so that only a start that opens the window loads GTK
// and WebKitGTK. It sits beside the executable.
inline constexpr const char* kWindowModuleName = "libtarn-window.so";
std::filesystem::path default_window_module();

// Makes the window over `url`; the module's one export.
using WindowModuleEntry = WindowBackend* (*)(const Context& context, const std::string& url, WindowEvents events);
inline constexpr const char* kWindowModuleEntry = "tarn_window_make_backend";
// Loads the module once per process and finds its entry. It is never unloaded: GTK cannot be.
// The error names the module and says why the loader refused it.
tarn_core::Result<WindowModuleEntry> load_window_module(const std::filesystem::path& module);

}  // namespace tarn_shell

extern "C" tarn_shell::WindowBackend* tarn_window_make_backend(const tarn_shell::Context& context,
                                                               const std::string& url,
                                                               tarn_shell::WindowEvents events);
