/*
 * Turns mode names into modes and back, picks a default mode from the environment, and provides a
 * backend that only remembers window state. default_mode asks display_present's answer and
 * window_mode_available, whose definition depends on the build. RecordingBackend keeps every field
 * behind one mutex, so run, quit and window_call may be called from different threads. run blocks
 * its caller until quit is called.
 */
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/window.h"

namespace tarn_shell {

using nlohmann::ordered_json;

std::optional<ShellMode> parse_mode(std::string_view text) {
  if (text == "window") return ShellMode::Window;
  if (text == "browser") return ShellMode::Browser;
  if (text == "headless") return ShellMode::Headless;
  return std::nullopt;
}

std::string_view mode_name(ShellMode mode) {
  switch (mode) {
    case ShellMode::Window: return "window";
    case ShellMode::Browser: return "browser";
    case ShellMode::Headless: return "headless";
  }
  // Reached only for a value outside the three enumerators, which is then named as headless.
  return "headless";
}

bool display_present() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty does not count as a display.
    if (v && *v) return true;
  }
  return false;
}

// With a display and no window mode the result is Browser. Without a display the result is
// Headless, whatever window_mode_available says.
ShellMode default_mode(bool has_display) {
  if (has_display) return window_mode_available() ? ShellMode::Window : ShellMode::Browser;
  return ShellMode::Headless;
}

namespace {

class RecordingBackend : public WindowBackend {
 public:
  explicit RecordingBackend(const WindowConfig& c)
      : width_(c.width), height_(c.height), visible_(c.visible), resizable_(c.resizable),
        decorated_(c.decorations), title_(c.title) {}

  // ready runs before the wait. The predicate also covers a quit that came before run and any
  // spurious wake-up.
  void run(const std::function<void()>& ready) override {
    ready();
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return quit_; });
  }

  void quit() override {
    {
      // quit_ is set under the lock before notifying, so a run that is between its check and its
      // wait cannot miss it.
      std::lock_guard lk(m_);
      quit_ = true;
    }
    cv_.notify_all();
  }

  // Setters change the remembered state and answer null. Queries answer it. An unknown name also
  // answers null, not an error.
  tarn_core::Result<ordered_json> window_call(const std::string& c, const ordered_json& args) override {
    std::lock_guard lk(m_);
    if (c == "show") visible_ = true;
    else if (c == "hide") visible_ = false;
    else if (c == "minimize") minimized_ = true;
    else if (c == "unminimize") minimized_ = false;
    else if (c == "maximize") maximized_ = true;
    else if (c == "unmaximize") maximized_ = false;
    else if (c == "toggle_maximize" || c == "internal_toggle_maximize") maximized_ = !maximized_;
    else if (c == "set_focus") focused_ = true;
    else if (c == "set_size") {
      // A missing key keeps the current value, so {"width": 800} changes only the width.
      width_ = args.value("width", width_);
      height_ = args.value("height", height_);
    } else if (c == "set_resizable") resizable_ = args.value("value", resizable_);
    else if (c == "is_visible") return ordered_json(visible_);
    else if (c == "is_minimized") return ordered_json(minimized_);
    else if (c == "is_maximized") return ordered_json(maximized_);
    else if (c == "is_focused") return ordered_json(focused_);
    else if (c == "is_resizable") return ordered_json(resizable_);
    else if (c == "is_decorated") return ordered_json(decorated_);
    else if (c == "scale_factor") return ordered_json(1.0);
    else if (c == "title") return ordered_json(title_);
    else if (c == "inner_size" || c == "outer_size") return ordered_json{{"width", width_}, {"height", height_}};
    return ordered_json(nullptr);
  }

  tarn_core::Result<ordered_json> dialog(const std::string&, const ordered_json&) override {
    // Nobody to ask: the same as a cancelled dialog.
    return ordered_json(nullptr);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool quit_ = false;
  int width_, height_;
  bool visible_, resizable_, decorated_;
  bool minimized_ = false, maximized_ = false, focused_ = false;
  std::string title_;
};

}  // namespace

std::unique_ptr<WindowBackend> make_recording_backend(const WindowConfig& config) {
  return std::make_unique<RecordingBackend>(config);
}

}  // namespace tarn_shell
