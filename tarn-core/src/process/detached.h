// Starts that outlive Tarn: the relaunched copy, the update script, the installed build a forwarding
// copy hands over to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/process.h"

namespace tarn_core::process {

struct DetachedCommand {
  std::filesystem::path program;  // run as given, without a search of PATH
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  // Each standard stream inherited or on /dev/null; a pipe counts as /dev/null.
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
};

// Starts `cmd` in a session of its own, outside the job, with Tarn's environment. The program is
// nobody's child here, so it is never waited for and never left a zombie. Returns once it runs
// (its exec succeeded) or with the reason its start failed.
Result<void> start_detached(const DetachedCommand& cmd);

}  // namespace tarn_core::process
