// The permission check of the shell's own commands ("plugin:<facility>|<command>").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/context.h"

namespace tarn_shell {

// Empty when the call may go on; else the refusal the page receives. Application commands (no
// "plugin:" prefix) always pass.
std::optional<std::string> check_command(const Context& context, std::string_view command,
                                         std::string_view window_label, bool local_page,
                                         const nlohmann::ordered_json& args);

}  // namespace tarn_shell
