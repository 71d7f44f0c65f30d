/*
 * Registers three commands, each a lambda holding a shared pointer to the one service it uses: the
 * usage overview, the switch for sharing usage, and marking the usage notice as seen. The two
 * AtOnce commands answer JSON null on success, and any failure from reading arguments or from a
 * service returns early through TARN_TRY.
 */
#include "commands/usage.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/settings.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/usage.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;
using tarn_core::settings::Setting;

void register_usage_commands(Registry& r, const UsageServices& s) {
  // A task: the overview may wait for a fresh reading of the graphics devices.
  r.add("usage_overview", Kind::Task, [usage = s.usage](const Call& call) -> Result<ordered_json> {
    return tarn_core::usage::to_json(usage->overview(call.token));
  });

  r.add("usage_set", Kind::AtOnce, [usage = s.usage](const Call& call) -> Result<ordered_json> {
    const bool enabled = TARN_TRY(call.args.boolean("enabled"));
    TARN_TRY(usage->set_enabled(enabled));
    // The settings event carries only the key of the changed setting, not its new value.
    tarn_core::ui_events::publish("settings", ordered_json{{"name", tarn_core::settings::key(Setting::ShareUsage)}});
    return ordered_json(nullptr);
  });

  r.add("usage_notice_seen", Kind::AtOnce, [settings = s.settings](const Call&) -> Result<ordered_json> {
    TARN_TRY(settings->set(tarn_core::settings::key(Setting::UsageNoticeShown), "true"));
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
