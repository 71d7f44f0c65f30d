/*
 * Registers the chat commands over one Chat service: setup, prepare and complete run as tasks,
 * while stop runs at once and names the reply by its requestId.
 */
#include "commands/chat.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/chat.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Result;

void register_chat_commands(Registry& r, const ChatServices& s) {
  r.add("chat_setup", Kind::Task, [chat = s.chat](const Call&) -> Result<ordered_json> {
    return to_json(chat->setup());
  });

  r.add("chat_prepare", Kind::Task, [chat = s.chat](const Call&) -> Result<ordered_json> {
    // prepare reports nothing, so once it returns the command answers null.
    chat->prepare();
    return ordered_json(nullptr);
  });

  // A stopped reply is no failure: it answers as a Reply with "stopped" true.
  r.add("chat_complete", Kind::Task, [chat = s.chat](const Call& call) -> Result<ordered_json> {
    const std::string request_id = TARN_TRY(call.args.string("requestId"));
    // messages and tools pass through as raw JSON; value accepts null, so only a missing key
    // fails.
    const ordered_json messages = TARN_TRY(call.args.value("messages"));
    const ordered_json tools = TARN_TRY(call.args.value("tools"));
    const auto reply = TARN_TRY(chat->complete(request_id, messages, tools));
    return to_json(reply);
  });

  r.add("chat_stop", Kind::AtOnce, [chat = s.chat](const Call& call) -> Result<ordered_json> {
    chat->stop(TARN_TRY(call.args.string("requestId")));
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
