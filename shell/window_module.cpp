// Finds and loads the window module; builds without the web view have none.
#include <dlfcn.h>

#include <system_error>

#include "shell/window.h"

namespace tarn_shell {

namespace fs = std::filesystem;

bool window_mode_available() {
#ifdef TARN_SHELL_HAS_WINDOW_MODULE
  return true;
#else
  return false;
#endif
}

fs::path default_window_module() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path() : exe.parent_path()) / kWindowModuleName;
}

tarn_core::Result<WindowModuleEntry> load_window_module(const fs::path& module) {
  const std::string name = module.string();
  // Bound at once, so a library missing underneath fails here and not in the middle of a call.
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    return tarn_core::Error("The window module " + name + " could not be loaded: " + (why ? why : "no reason given"));
  }
  ::dlerror();
  void* entry = ::dlsym(handle, kWindowModuleEntry);
  if (!entry) {
    const char* why = ::dlerror();
    return tarn_core::Error("The window module " + name + " has no entry: " + (why ? why : "no reason given"));
  }
  return reinterpret_cast<WindowModuleEntry>(entry);
}

}  // namespace tarn_shell
