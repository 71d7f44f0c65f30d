/*
 * Registers the application and settings commands, all AtOnce, each lambda capturing only the
 * services it uses. They answer build facts and the home folder, return the embedded pages, list
 * busy reasons, and quit through the shell. They also erase the log, usage and settings, and read
 * or change settings, publishing a settings event after each change.
 */
#include "commands/app.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/build_info.h"
#include "tarn_core/logging.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/usage.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

namespace {

constexpr const char* kTarget = "tarn_lib::commands::app";

}  // namespace

void register_app_commands(Registry& r, const AppServices& s) {
  r.add("app_info", Kind::AtOnce, [paths = s.paths](const Call&) -> Result<ordered_json> {
    const auto& build = tarn_core::build_info::BuildInfo::current();
    ordered_json info = ordered_json::object();
    info["build"] = tarn_core::build_info::to_json(build);
    info["label"] = build.label();
    info["home"] = tarn_core::display_path(paths.root());
    return info;
  });

  r.add("app_quit", Kind::AtOnce, [](const Call& call) -> Result<ordered_json> {
    // The run-event handler shuts the services down once the loop has ended; nothing waits here.
    call.shell.exit(0);
    return ordered_json(nullptr);
  });

  // Each call copies the embedded page into a new string for the answer.
  r.add("app_eula", Kind::AtOnce, [](const Call&) -> Result<ordered_json> { return ordered_json(std::string(licence_page())); });

  r.add("app_notices", Kind::AtOnce,
        [](const Call&) -> Result<ordered_json> { return ordered_json(std::string(notices_page())); });

  r.add("app_quit_check", Kind::AtOnce,
        [busy = s.busy](const Call&) -> Result<ordered_json> { return ordered_json(busy->busy_reasons()); });

  r.add("app_erase_everything", Kind::AtOnce,
        [paths = s.paths, settings = s.settings, usage = s.usage](const Call&) -> Result<ordered_json> {
          std::error_code ec;
          // Gone already, or held open: either way the erase goes on.
          std::filesystem::remove(paths.log_file(), ec);
          if (ec) TARN_DEBUG(kTarget, "Could not delete the log: {}", ec.message());
          // A new install id and no counts; a save that fails is only logged.
          usage->reset();
          // Only the settings reset can fail the command; the log removal and usage reset before
          // it have already happened, so a failure here leaves those erased.
          TARN_TRY(settings->reset());
          return ordered_json(nullptr);
        });

  r.add("settings_all", Kind::AtOnce, [settings = s.settings](const Call&) -> Result<ordered_json> {
    ordered_json all = ordered_json::object();
    // ordered_json keeps insertion order, so the answer's keys follow the order in which all()
    // yields them.
    for (const auto& [key, value] : settings->all()) all[key] = value;
    return all;
  });

  r.add("settings_set", Kind::AtOnce, [settings = s.settings](const Call& call) -> Result<ordered_json> {
    // Both keys must be strings; either one missing or mistyped fails before anything is set.
    const std::string name = TARN_TRY(call.args.string("name"));
    const std::string value = TARN_TRY(call.args.string("value"));
    TARN_TRY(settings->set(name, value));
    // Published only after set succeeds, and it carries the changed name, not its value.
    tarn_core::ui_events::publish("settings", ordered_json{{"name", name}});
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
