#include "commands/app.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

// Spelled from the root: "app.h" here would be this folder's own header.
#include "tarn-core/src/app.h"
#include "build_info.h"
#include "commands/mod.h"
#include "logging.h"
#include "ui_events.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_shell::CommandAnswer;

namespace {

constexpr const char* kTarget = "tarn_lib::commands::app";

CommandAnswer app_info(const Call& call) {
  auto state = TARN_ANSWER_TRY(call.state());
  const auto& build = tarn_core::build_info::BuildInfo::current();
  ordered_json info = ordered_json::object();
  info["build"] = tarn_core::build_info::to_json(build);
  info["label"] = build.label();
  info["home"] = tarn_core::display_path(state->app->paths().root());
  return answer(info);
}

CommandAnswer app_quit(const Call& call) {
  // The run-event handler shuts the services down once the loop has ended; nothing waits here.
  call.app.exit(0);
  return answer_null();
}

CommandAnswer app_eula(const Call&) { return answer(ordered_json(std::string(licence_page()))); }

CommandAnswer app_notices(const Call&) { return answer(ordered_json(std::string(notices_page()))); }

CommandAnswer app_quit_check(const Call& call) {
  auto state = TARN_ANSWER_TRY(call.state());
  return answer(ordered_json(state->app->busy()->busy_reasons()));
}

CommandAnswer app_erase_everything(const Call& call) {
  auto state = TARN_ANSWER_TRY(call.state());
  std::error_code ec;
  // Gone already, or held open: either way the erase goes on.
  std::filesystem::remove(state->app->paths().log_file(), ec);
  if (ec) TARN_DEBUG(kTarget, "Could not delete the log: {}", ec.message());
  if (auto r = state->app->settings()->reset(); !r) return CommandAnswer::error(outermost(r.error()));
  return answer_null();
}

CommandAnswer settings_all(const Call& call) {
  auto state = TARN_ANSWER_TRY(call.state());
  ordered_json all = ordered_json::object();
  for (const auto& [key, value] : state->app->settings()->all()) all[key] = value;
  return answer(all);
}

CommandAnswer settings_set(const Call& call) {
  auto state = TARN_ANSWER_TRY(call.state());
  const std::string name = TARN_ANSWER_TRY(call.args.string("name"));
  const std::string value = TARN_ANSWER_TRY(call.args.string("value"));
  if (auto r = state->app->settings()->set(name, value); !r) return CommandAnswer::error(outermost(r.error()));
  tarn_core::ui_events::publish("settings", ordered_json{{"name", name}});
  return answer_null();
}

}  // namespace

void register_app_commands(Handlers& h) {
  h.add("app_info", app_info);
  h.add("app_quit", app_quit);
  h.add("app_eula", app_eula);
  h.add("app_notices", app_notices);
  h.add("app_quit_check", app_quit_check);
  h.add("app_erase_everything", app_erase_everything);
  h.add("settings_all", settings_all);
  h.add("settings_set", settings_set);
}

}  // namespace tarn_lib::commands
