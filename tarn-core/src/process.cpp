/*
 * Builds the base engine command: stdin on /dev/null, no window, killed when its Child is
 * destroyed.
 */
#include "tarn_core/process.h"

namespace tarn_core::process {

Command engine_command(const std::filesystem::path& program) {
  Command cmd(program);
  cmd.no_window = true;
  cmd.stdin_mode = Stdio::Null;
  cmd.kill_on_drop = true;
  return cmd;
}

}  // namespace tarn_core::process
