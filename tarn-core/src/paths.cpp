/*
 * Chooses the application's home folder from environment variables, makes it absolute and creates
 * the folders beneath it. It also finds an optional shared models folder of another installation.
 * Every lookup goes through an EnvLookup, so tests can supply their own environment while
 * process_env reads the real one.
 */
#include "tarn_core/paths.h"

#include <cstdlib>
#include <system_error>

#include "tarn_core/text.h"

namespace tarn_core {

namespace fs = std::filesystem;

namespace {

// Text that comes back unchanged from the lossy conversion has no invalid byte sequences.
bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

// A set, Unicode, non-blank value; other values count as unset.
std::optional<std::string> usable(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !valid_utf8(*v) || text::trim_ascii(*v).empty()) return std::nullopt;
  return v;
}

// Absolute and normalised, without following links; the folder need not exist.
fs::path full_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // If the absolute form cannot be found, the path is kept as given rather than failing.
  if (ec) return p;
  fs::path norm = abs.lexically_normal();
  // "a/b/" normalises to "a/b/"; the folder is "a/b".
  if (!norm.has_filename() && norm.has_parent_path() && norm != norm.root_path()) {
    norm = norm.parent_path();
  }
  return norm;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Result<void> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::could_not_create(ec, dir);
  // create_directories reports success for an existing file on some paths; a folder is needed.
  if (!fs::is_directory(dir, ec)) {
    return errors::could_not_create(std::make_error_code(std::errc::not_a_directory), dir);
  }
  return ok();
}

Result<Paths> Paths::resolve() { return resolve(process_env()); }

Result<Paths> Paths::resolve(const EnvLookup& env) {
  fs::path chosen;
  // TARN_RS_HOME wins and is used as-is after trimming; LOCALAPPDATA gets a "Tarn-rs" subfolder.
  if (auto home = usable(env, "TARN_RS_HOME")) {
    chosen = std::string(text::trim_ascii(*home));
  } else if (auto local = usable(env, "LOCALAPPDATA")) {
    chosen = fs::path(*local) / "Tarn-rs";
  } else {
    std::string base;
    // These fallbacks skip usable, so a set but blank or non-UTF-8 value is still taken; with
    // neither set, the home is ".tarn-rs" under the current folder.
    if (auto profile = env("USERPROFILE")) {
      base = *profile;
    } else if (auto h = env("HOME")) {
      base = *h;
    } else {
      base = ".";
    }
    chosen = fs::path(base) / ".tarn-rs";
  }
  Paths paths(full_path(chosen));
  TARN_TRY(create_dir_all(paths.data_dir()));
  TARN_TRY(create_dir_all(paths.logs_dir()));
  return paths;
}

Result<void> Paths::ensure_runtime_dirs() const {
  for (const auto& dir : {runtime_downloads_dir(), runtime_logs_dir(), models_dir(), tmp_dir()}) {
    TARN_TRY(create_dir_all(dir));
  }
  return ok();
}

std::optional<fs::path> Paths::shared_models_dir() const { return shared_models_dir(process_env()); }

std::optional<fs::path> Paths::shared_models_dir(const EnvLookup& env) const {
  fs::path candidate;
  auto shared = env("TARN_RS_SHARED_MODELS");
  // A set but blank TARN_RS_SHARED_MODELS turns sharing off instead of falling back to
  // LOCALAPPDATA.
  if (shared && valid_utf8(*shared)) {
    const std::string t(text::trim_ascii(*shared));
    if (t.empty()) return std::nullopt;
    candidate = t;
  } else {
    auto local = env("LOCALAPPDATA");
    if (!local || !valid_utf8(*local)) return std::nullopt;
    candidate = fs::path(*local) / "Tarn" / "models";
  }
  std::error_code ec;
  if (!fs::is_directory(candidate, ec)) return std::nullopt;

  const fs::path own = models_dir();
  std::error_code e1, e2;
  const fs::path c1 = fs::canonical(candidate, e1);
  const fs::path c2 = fs::canonical(own, e2);
  // Canonical forms catch links and other spellings of the own models folder; when either cannot
  // be resolved, for example when the own folder does not exist yet, plain path equality decides.
  const bool same = (!e1 && !e2) ? c1 == c2 : candidate == own;
  if (same) return std::nullopt;
  return candidate;
}

}  // namespace tarn_core
