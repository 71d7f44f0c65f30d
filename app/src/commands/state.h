// The one state object the shell keeps for the commands.
#pragma once

#include <memory>

namespace tarn_core::app {
class App;
}

namespace tarn_lib {

struct AppState {
  std::shared_ptr<tarn_core::app::App> app;
};

}  // namespace tarn_lib
