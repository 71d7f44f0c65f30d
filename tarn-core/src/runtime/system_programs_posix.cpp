// The search for the computer's own programs: the TARN_RS_ENGINES folder alone when it is set, else the
// absolute folders of PATH, each finding and each miss logged once.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tarn_core/errors.h"
#include "tarn_core/logging.h"
#include "tarn_core/process.h"
#include "tarn_core/runtime/system_programs.h"
#include "tarn_core/text.h"

namespace fs = std::filesystem;

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::system_programs";

bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

ProgramSearch find_program(std::string_view program, std::optional<std::string_view> engines_folder,
                           std::string_view path_value) {
  const std::string name(program);
  if (engines_folder && !blank(*engines_folder)) {
    const fs::path folder{std::string(*engines_folder)};
    if (!folder.is_absolute()) {
      return {std::nullopt,
              fmt::format("TARN_RS_ENGINES is not an absolute path, so Tarn finds no {}: {}", name, display_path(folder)),
              true};
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return {std::nullopt,
              fmt::format("TARN_RS_ENGINES names no folder, so Tarn finds no {}: {}", name, display_path(folder)), true};
    }
    if (const fs::path candidate = folder / name; process::is_executable_file(candidate)) return {candidate, {}};
    return {std::nullopt, fmt::format("No {} in the folder that TARN_RS_ENGINES names ({}), or it cannot be run",
                                      name, display_path(folder))};
  }
  // A program is never taken from whatever folder Tarn happens to run in: relative entries are passed over.
  if (auto found = process::find_executable(name, path_value, false); !found.empty()) return {fs::path(found), {}};
  return {std::nullopt, fmt::format("No {} on PATH that can be run", name)};
}

SystemPrograms system_programs() {
  struct Logged {
    std::mutex m;
    std::set<std::string> lines;
  };
  auto logged = std::make_shared<Logged>();
  return [logged](std::string_view program) -> std::optional<fs::path> {
    const char* engines = std::getenv("TARN_RS_ENGINES");
    const char* path = std::getenv("PATH");
    ProgramSearch search = find_program(program, engines ? std::optional<std::string_view>(engines) : std::nullopt,
                                        path ? std::string_view(path) : std::string_view());
    const std::string line = search.path ? fmt::format("Using {} from this computer: {}", program,
                                                       display_path(*search.path))
                                         : search.why_not;
    bool first;
    {
      std::lock_guard lk(logged->m);
      first = logged->lines.insert(line).second;
    }
    if (first) {
      // A program that is simply not installed is no fault: the page says what to install.
      if (search.bad_setting) {
        TARN_WARN(kTarget, "{}", line);
      } else {
        TARN_INFO(kTarget, "{}", line);
      }
    }
    return search.path;
  };
}

}  // namespace tarn_core::runtime
