// The /__test/ routes: queued dialog answers, file drops, close requests and the call record.
#pragma once

#include "shell/shell.h"

namespace tarn_shell {

TestRoutes test_hook_routes();

}  // namespace tarn_shell
