// The chat commands: the chat model's setup and preparation, one streamed reply, and its stop.
#pragma once

#include <memory>

namespace tarn_core::chat {
class Chat;
}

namespace tarn_lib::commands {

class Registry;

struct ChatServices {
  std::shared_ptr<tarn_core::chat::Chat> chat;
};

void register_chat_commands(Registry& registry, const ChatServices& services);

}  // namespace tarn_lib::commands
