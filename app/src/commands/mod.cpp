#include "commands/mod.h"

namespace tarn_lib::commands {

// No commands yet: every name is unknown.
tarn_shell::Dispatcher dispatcher() {
  return {[](std::string_view) -> std::optional<tarn_shell::CommandKind> { return std::nullopt; }, {}};
}

}  // namespace tarn_lib::commands
