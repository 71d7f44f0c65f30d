// The conversation store: one JSON file per conversation of the page, kept exactly as the page sent
// it; only "id", "title" and "updatedAt" are ever read back, for the sidebar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::chat {

// One sidebar entry.
struct ChatSummary {
  std::string id;
  std::string title;
  int64_t updated_at = 0;

  // None unless `value` is an object with a string "id".
  static std::optional<ChatSummary> from_stored(const nlohmann::ordered_json& value);

  bool operator==(const ChatSummary&) const = default;
};
// {"id", "title", "updatedAt"}.
nlohmann::ordered_json to_json(const ChatSummary& summary);

// Every operation goes to the disk and blocks; the command layer calls them on the blocking pool.
class ChatStore {
 public:
  explicit ChatStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  // "<dir>/<id>.json", or "Not a conversation id: {}".
  Result<std::filesystem::path> path(std::string_view id) const;
  // The stored value; none when there is no regular file under the id (links are followed).
  Result<std::optional<nlohmann::ordered_json>> get(std::string_view id) const;
  // One summary per readable conversation file, newest first; files that do not read or parse
  // are left out. Never fails.
  std::vector<ChatSummary> list() const;
  // Writes the conversation whole through "<id>.json.part" and a rename.
  Result<void> save(const nlohmann::ordered_json& value) const;
  // The store's delete: true when a file was removed, false when there was none.
  Result<bool> remove(std::string_view id) const;

  // One file read and parsed as any JSON value.
  static Result<nlohmann::ordered_json> parse(const std::filesystem::path& path);

 private:
  std::filesystem::path dir_;
};

}  // namespace tarn_core::chat
