// The conversation store's commands: the sidebar's list, one conversation read, saved or deleted.
#pragma once

#include <memory>

namespace tarn_core::chat {
class Chat;
}

namespace tarn_lib::commands {

class Registry;

// What these commands act on: Chat, which owns the store.
struct ChatStoreServices {
  std::shared_ptr<tarn_core::chat::Chat> chat;
};

void register_chat_store_commands(Registry& registry, const ChatStoreServices& services);

}  // namespace tarn_lib::commands
