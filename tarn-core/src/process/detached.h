// Starts that outlive Tarn: the relaunched copy, the update script, the installed build a forwarding
// copy hands over to.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"
#include "process.h"

namespace tarn_core::process {

struct DetachedCommand {
  std::filesystem::path program;  // run as given, without a search of PATH
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  // Applies to all three standard streams; only Inherit and Null are meaningful here.
  Stdio streams = Stdio::Null;
};

// Starts `cmd` in a session of its own, outside the job, with Tarn's environment. The program is
// nobody's child here, so it is never waited for and never left a zombie. Returns once it runs
// (its exec succeeded) or with the reason its start failed.
Result<void> start_detached(const DetachedCommand& cmd);

}  // namespace tarn_core::process
