/*
 * Turns a command's result into the shell's answer: errors are worded as the command's index entry
 * says, and values are dumped as compact JSON.
 */
#include "commands/answer.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"

namespace tarn_lib::commands {

std::string error_text(ErrorText form, const tarn_core::Error& error) {
  return form == ErrorText::WholeChain ? error.full() : error.message();
}

tarn_shell::CommandAnswer answer(const CommandInfo& command, const tarn_core::Result<nlohmann::ordered_json>& result) {
  if (!result.ok()) return tarn_shell::CommandAnswer::error(error_text(command.errors, result.error()));
  try {
    return tarn_shell::CommandAnswer::value(result.value().dump());
  } catch (const nlohmann::ordered_json::exception& e) {
    // dump can throw, for example on a string that is not valid UTF-8; that becomes an error
    // answer instead of an escaping exception.
    return tarn_shell::CommandAnswer::error(json_reader_text(e));
  }
}

}  // namespace tarn_lib::commands
