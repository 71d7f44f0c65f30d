// Builds without the web view: no window mode.
#ifndef TARN_SHELL_HAS_GTK
#include "shell/window.h"

namespace tarn_shell {

bool window_mode_available() { return false; }

std::unique_ptr<WindowBackend> make_gtk_backend(const Context&, std::string, WindowEvents) { return nullptr; }

}  // namespace tarn_shell
#endif
