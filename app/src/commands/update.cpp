/*
 * Registers the update commands, each holding its own copy of the shared Updater. All of them
 * answer null except update_status, which answers with the updater's status. update_set_channel
 * also tells the page that a setting changed, but only once the channel has been saved.
 */
#include "commands/update.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/settings.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/update/updater.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

void register_update_commands(Registry& r, const UpdateServices& s) {
  // The lambdas capture by value, so each handler holds its own shared pointer, not a reference
  // into the services struct.
  const auto& updater = s.updater;
  r.add("update_status", Kind::AtOnce,
        [updater](const Call&) -> Result<ordered_json> { return ordered_json(updater->status()); });

  // A check or a download that goes wrong shows in the published status, never as an answer.
  r.add("update_check", Kind::Task, [updater](const Call&) -> Result<ordered_json> {
    updater->check_now();
    return ordered_json(nullptr);
  });

  r.add("update_start", Kind::Task, [updater](const Call&) -> Result<ordered_json> {
    (void)updater->start(false);
    return ordered_json(nullptr);
  });

  r.add("update_cancel", Kind::AtOnce, [updater](const Call&) -> Result<ordered_json> {
    updater->cancel();
    return ordered_json(nullptr);
  });

  r.add("update_snooze", Kind::AtOnce, [updater](const Call&) -> Result<ordered_json> {
    updater->snooze();
    return ordered_json(nullptr);
  });

  r.add("update_set_channel", Kind::Task, [updater](const Call& call) -> Result<ordered_json> {
    const std::string channel = TARN_TRY(call.args.string("channel"));
    // A failed save returns here, so the settings event is published only for a channel that was
    // actually set.
    TARN_TRY(updater->set_channel(channel));
    // Only a saved channel is news for the page's settings.
    tarn_core::ui_events::publish("settings", ordered_json{{"name", tarn_core::settings::key(tarn_core::settings::Setting::UpdateChannel)}});
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
