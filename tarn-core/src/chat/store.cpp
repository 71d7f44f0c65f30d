#include "tarn_core/chat/store.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/json_read_sax.h"
#include "tarn_core/paths.h"
#include "tarn_core/text.h"

namespace tarn_core::chat {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNewChat = "New chat";

std::string title_or_new(const std::string* title) {
  if (title && !text::trim(*title).empty()) return *title;
  return std::string(kNewChat);
}

// Reads the three members a summary needs while the whole document is checked, without building
// its tree: a list over many large conversations costs one pass over their bytes.
class SummarySax : public json_read::SaxReader<SummarySax> {
 public:
  bool null() { return take(nullptr, std::nullopt); }
  bool boolean(bool) { return take(nullptr, std::nullopt); }
  bool number_integer(number_integer_t v) { return take(nullptr, v); }
  bool number_unsigned(number_unsigned_t v) {
    // Above the signed range the value is no signed 64-bit time.
    constexpr auto kMax = static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max());
    return take(nullptr, v <= kMax ? std::optional<int64_t>(static_cast<int64_t>(v)) : std::nullopt);
  }
  // 5.0 and 1e3 arrive here: only an integer literal is a time.
  bool number_float(number_float_t, const string_t&) { return take(nullptr, std::nullopt); }
  bool string(string_t& s) { return take(&s, std::nullopt); }
  bool start_object(std::size_t) {
    if (depth_ == 0) top_is_object_ = true;
    take(nullptr, std::nullopt);
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) {
    take(nullptr, std::nullopt);
    ++depth_;
    return true;
  }
  bool end_object() { return --depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(string_t& k) {
    if (depth_ == 1) member_ = k == "id" ? Member::Id : k == "title" ? Member::Title
                             : k == "updatedAt" ? Member::UpdatedAt : Member::Other;
    return true;
  }
  std::optional<ChatSummary> summary() const {
    if (!top_is_object_ || !id_) return std::nullopt;
    return ChatSummary{*id_, title_or_new(title_ ? &*title_ : nullptr), updated_at_.value_or(0)};
  }

 private:
  enum class Member { Other, Id, Title, UpdatedAt };

  // One value: kept when it is a member of the top object that a summary reads. A repeated member
  // replaces the earlier value, as in the parsed tree.
  bool take(string_t* text, std::optional<int64_t> integer) {
    if (depth_ != 1 || !top_is_object_) return true;
    switch (member_) {
      case Member::Id: id_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt; break;
      case Member::Title: title_ = text ? std::optional<std::string>(std::move(*text)) : std::nullopt; break;
      case Member::UpdatedAt: updated_at_ = integer; break;
      case Member::Other: break;
    }
    member_ = Member::Other;
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  Member member_ = Member::Other;
  std::optional<std::string> id_;
  std::optional<std::string> title_;
  std::optional<int64_t> updated_at_;
};

}  // namespace

std::optional<ChatSummary> ChatSummary::from_stored(const ordered_json& value) {
  const ordered_json* id = json_read::member(value, "id");
  if (!id || !id->is_string()) return std::nullopt;
  ChatSummary out;
  out.id = id->get<std::string>();
  const ordered_json* title = json_read::member(value, "title");
  out.title = title_or_new(title && title->is_string() ? title->get_ptr<const std::string*>() : nullptr);
  // Only a number written as an integer in the signed range: 5.0 and 1e3 are floats to the parser.
  const ordered_json* at = json_read::member(value, "updatedAt");
  if (at && at->is_number_integer()) {
    if (at->is_number_unsigned()) {
      const auto u = at->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out.updated_at = static_cast<int64_t>(u);
    } else {
      out.updated_at = at->get<int64_t>();
    }
  }
  return out;
}

ordered_json to_json(const ChatSummary& s) {
  return ordered_json{{"id", s.id}, {"title", s.title}, {"updatedAt", s.updated_at}};
}

Result<fs::path> ChatStore::path(std::string_view id) const {
  if (!text::is_file_id(id)) return Error("Not a conversation id: " + std::string(id));
  return dir_ / (std::string(id) + ".json");
}

Result<ordered_json> ChatStore::parse(const fs::path& path) {
  const std::string bytes = TARN_TRY(errors::could_not_read(fsutil::read_file(path), path));
  return errors::not_a_conversation(json_read::parse(bytes), path);
}

Result<std::optional<ordered_json>> ChatStore::get(std::string_view id) const {
  const fs::path p = TARN_TRY(path(id));
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::optional<ordered_json>();
  return std::optional<ordered_json>(TARN_TRY(parse(p)));
}

std::vector<ChatSummary> ChatStore::list() const {
  std::vector<ChatSummary> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Exactly "json": ".json" alone is a name without an extension, "<id>.json.part" ends in "part".
    if (p.extension() != ".json") continue;
    auto bytes = fsutil::read_file(p);
    if (!bytes.ok()) continue;
    SummarySax sax;
    if (!sax.read(*bytes)) continue;
    if (auto s = sax.summary()) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSummary& a, const ChatSummary& b) { return a.updated_at > b.updated_at; });
  return out;
}

Result<void> ChatStore::save(const ordered_json& value) const {
  const ordered_json* id = json_read::member(value, "id");
  if (!id || !id->is_string()) return Error("A conversation needs an id.");
  const fs::path final_path = TARN_TRY(path(id->get<std::string>()));
  TARN_TRY(create_dir_all(dir_));
  fs::path part = final_path;
  part.replace_extension("json.part");
  std::string bytes;
  try {
    bytes = value.dump();
  } catch (const ordered_json::exception& e) {
    // Strings that are not UTF-8 cannot be written as JSON text.
    return errors::could_not_write(Error(json_read::clean_message(e.what())), part);
  }
  // Two saves of one id would otherwise write the same temporary file at once, and interleaved
  // bytes could be renamed into place.
  const auto lock = fsutil::target_lock(final_path);
  std::lock_guard guard(*lock);
  // Flushed before the rename: after a crash the file holds the new conversation, not nothing.
  TARN_TRY(errors::could_not_write(fsutil::write_file(part, bytes, fsutil::kSharedFileMode, true), part));
  std::error_code ec;
  fs::rename(part, final_path, ec);
  if (ec) return errors::could_not_write(ec, final_path);
  return ok();
}

Result<bool> ChatStore::remove(std::string_view id) const {
  const fs::path p = TARN_TRY(path(id));
  std::error_code ec;
  const auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const bool removed = fs::remove(p, ec);
  if (ec) return errors::could_not_delete(ec, p);
  return removed;
}

}  // namespace tarn_core::chat
