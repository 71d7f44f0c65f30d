// The commands the page invokes by name.
#pragma once

#include "shell/app.h"

namespace tarn_lib::commands {

tarn_shell::Dispatcher dispatcher();

}  // namespace tarn_lib::commands
