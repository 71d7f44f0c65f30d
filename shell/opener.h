// Opens addresses and paths with the desktop's default handlers; never through a shell.
#pragma once

#include <string>

#include "tarn_core/errors.h"

namespace tarn_shell {

tarn_core::Result<void> open_url(const std::string& url);
tarn_core::Result<void> open_path(const std::string& path);
tarn_core::Result<void> reveal_item_in_dir(const std::string& path);

}  // namespace tarn_shell
