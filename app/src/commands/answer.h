// The answers: a command's result as the JSON text the page receives, and its error as the one
// message the page shows.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commands/index.h"
#include "shell/shell.h"
#include "tarn_core/errors.h"

namespace tarn_lib::commands {

// The message a failing command answers, as much of the chain as `form` says.
std::string error_text(ErrorText form, const tarn_core::Error& error);

// The result written as compact JSON, or the error as `command` words its errors; a result the
// writer cannot write answers the writer's description.
tarn_shell::CommandAnswer answer(const CommandInfo& command, const tarn_core::Result<nlohmann::ordered_json>& result);

}  // namespace tarn_lib::commands
