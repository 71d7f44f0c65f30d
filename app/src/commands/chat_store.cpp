/*
 * Registers the conversation store's commands, each a TaskPool handler that reaches the store
 * through Chat. They list the summaries, read one conversation by id, save a JSON value, and
 * remove one by id.
 */
#include "commands/chat_store.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/chat.h"
#include "tarn_core/chat/store.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

// Each runs whole on the blocking pool; a failure answers its whole chain.
void register_chat_store_commands(Registry& r, const ChatStoreServices& s) {
  r.add("chat_list", Kind::TaskPool, [chat = s.chat](const Call&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    for (const auto& summary : chat->store().list()) out.push_back(to_json(summary));
    return out;
  });

  r.add("chat_get", Kind::TaskPool, [chat = s.chat](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    auto stored = TARN_TRY(chat->store().get(id));
    // An id the store doesn't have answers null, not an error.
    return stored ? std::move(*stored) : ordered_json(nullptr);
  });

  r.add("chat_save", Kind::TaskPool, [chat = s.chat](const Call& call) -> Result<ordered_json> {
    // value passes null through, so a null chat reaches save as it stands.
    const ordered_json value = TARN_TRY(call.args.value("chat"));
    TARN_TRY(chat->store().save(value));
    return ordered_json(nullptr);
  });

  r.add("chat_delete", Kind::TaskPool, [chat = s.chat](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    // Whatever remove returns is answered as JSON.
    return ordered_json(TARN_TRY(chat->store().remove(id)));
  });
}

}  // namespace tarn_lib::commands
