/*
 * A fixed table of every command the page may call and how each one runs, looked up by exact name.
 * Args parses a request body once, in its constructor, and notes an unreadable body or repeated
 * keys while parsing; those errors show up only when a typed reader asks for the affected key,
 * through lookup. Handlers pairs indexed names with handler functions, handlers() builds that set
 * once through register_app_commands, and invoke_handler finds the handler, wraps the body and the
 * request in Args and Call, and runs it. The remaining helpers turn results, JSON writer failures
 * and failed tasks into the text the page receives.
 */
#include "commands/mod.h"

#include <array>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "commands/app.h"

namespace tarn_lib::commands {

using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;
using tarn_shell::CommandAnswer;

namespace {

// Short names for the four kinds; being in the unnamed namespace, only this file uses them.
constexpr Kind kAtOnce = Kind::AtOnce;
constexpr Kind kTask = Kind::Task;
constexpr Kind kPool = Kind::TaskPool;
constexpr Kind kOwnStep = Kind::TaskOwnPoolStep;

// The size, 62, equals the number of rows below, so adding a command means raising it; more
// initializers than the size do not compile.
constexpr std::array<CommandInfo, 62> kIndex = {{
    // Application and settings
    {"app_info", kAtOnce},
    {"app_quit", kAtOnce},
    {"app_eula", kAtOnce},
    {"app_notices", kAtOnce},
    {"app_quit_check", kAtOnce},
    {"app_erase_everything", kAtOnce},
    {"settings_all", kAtOnce},
    {"settings_set", kAtOnce},
    // Runtime and GPU
    {"runtime_init", kTask},
    {"runtime_status", kTask},
    {"runtime_gpu_load", kTask},
    {"runtime_refresh_models", kOwnStep},
    {"runtime_downloads", kAtOnce},
    {"gpu_snapshot", kTask},
    // Update and usage
    {"update_status", kAtOnce},
    {"update_check", kTask},
    {"update_start", kTask},
    {"update_cancel", kAtOnce},
    {"update_snooze", kAtOnce},
    {"update_set_channel", kTask},
    {"usage_overview", kTask},
    {"usage_set", kAtOnce},
    {"usage_notice_seen", kAtOnce},
    // Video
    {"video_submit", kTask},
    {"video_clips", kAtOnce},
    {"video_cancel", kAtOnce},
    {"video_delete", kPool},
    {"video_open", kPool},
    {"video_reveal", kPool},
    {"video_open_folder", kPool},
    {"video_setup", kOwnStep},
    {"video_download", kOwnStep},
    {"video_download_state", kAtOnce},
    {"video_download_pause", kAtOnce},
    {"video_download_resume", kOwnStep},
    {"video_download_cancel", kOwnStep},
    // Chat
    {"chat_setup", kTask},
    {"chat_prepare", kTask},
    {"chat_complete", kTask},
    {"chat_stop", kAtOnce},
    {"chat_list", kPool},
    {"chat_get", kPool},
    {"chat_save", kPool},
    {"chat_delete", kPool},
    // Pictures
    {"picture_setup", kTask},
    {"picture_make", kTask},
    {"picture_cancel", kAtOnce},
    {"picture_open", kPool},
    {"picture_reveal", kPool},
    // Training
    {"train_state", kOwnStep},
    {"train_runs", kPool},
    {"train_start_look", kPool},
    {"train_stop", kAtOnce},
    {"train_delete", kPool},
    {"train_log", kPool},
    {"train_open_folder", kPool},
    {"train_set_folder", kPool},
    {"train_look_thumbs", kPool},
    {"train_reveal_model", kPool},
    {"train_install_video", kAtOnce},
    {"train_install_video_cancel", kAtOnce},
    {"train_install_video_clear", kAtOnce},
}};

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the page gets the rest.
std::string reader_text(const std::exception& e) {
  std::string_view w = e.what();
  if (w.rfind("[json.exception.", 0) == 0) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

// What the reader found, as the type-mismatch detail names it.
std::string found_text(const ordered_json& v) {
  // Signed and unsigned integers both read as "integer", so 3 gives "integer 3". A string is
  // dumped with its quotes and escapes, and the replace handler writes invalid UTF-8 as a
  // replacement character rather than throwing. Binary and discarded values fall to "a value".
  switch (v.type()) {
    case ordered_json::value_t::null:
      return "null";
    case ordered_json::value_t::boolean:
      return v.get<bool>() ? "boolean true" : "boolean false";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return "integer " + v.dump();
    case ordered_json::value_t::number_float:
      return "floating point " + v.dump();
    case ordered_json::value_t::string:
      return "string " + v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "a value";
  }
}

// Found 3 where a string was wanted gives "invalid type: integer 3, expected a string".
std::string mismatch(const ordered_json& found, std::string_view expected) {
  return "invalid type: " + found_text(found) + ", expected " + std::string(expected);
}

}  // namespace

// The span views the static table, so it stays valid for the whole program.
std::span<const CommandInfo> command_index() { return kIndex; }

// A linear scan over the 62 rows. It returns the first row whose name matches and null for any
// other name.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& c : kIndex) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// ---- Arguments -------------------------------------------------------------------------------

struct Args::Parsed {
  // Starts as an empty object, so an empty or unreadable body reads as {} and lookups find no
  // keys.
  ordered_json root = ordered_json::object();
  // Why the body could not be read, when it could not.
  std::optional<std::string> unreadable;
  // Top-level keys that occur twice, or whose value holds an object with a key twice: the repeated key.
  std::vector<std::pair<std::string, std::string>> repeated;
};

Args::Args(std::string command, std::string_view body)
    : command_(std::move(command)), parsed_(std::make_unique<Parsed>()) {
  // With no body, no repeat and no read error is recorded, so required keys report as missing and
  // optional ones as none.
  if (body.empty()) return;
  // A parsed object keeps one value per key, so repeats are caught while reading.
  std::vector<std::set<std::string>> open;
  // The key most recently seen at depth 1, so a repeat deeper inside is filed under the top-level
  // key that holds it.
  std::string top_key;
  // Keeps only the first repeat found under each top-level key; any later repeat under the same
  // key is ignored.
  auto note = [&](const std::string& top, const std::string& key) {
    for (const auto& r : parsed_->repeated) {
      if (r.first == top) return;
    }
    parsed_->repeated.emplace_back(top, key);
  };
  // Holds one set of seen keys for each open object, innermost last. Arrays push no set, so an
  // object inside an array is checked against itself alone. Returning true keeps every parsed
  // value.
  ordered_json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, ordered_json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
        open.emplace_back();
        break;
      case E::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case E::key: {
        const std::string key = parsed.get<std::string>();
        if (open.size() == 1) top_key = key;
        // A failed insert means the innermost object already had this key. At depth 1 the key is
        // its own top key; deeper, {"a":{"b":1,"b":2}} records ("a", "b"), so reading "a" fails
        // with "duplicate key b".
        if (!open.empty() && !open.back().insert(key).second) note(open.size() == 1 ? key : top_key, key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // A malformed body or trailing text makes parse throw. The message is kept, stripped of its
    // prefix, and root is set back to an empty object.
    parsed_->root = ordered_json::parse(body.begin(), body.end(), cb);
  } catch (const ordered_json::exception& e) {
    parsed_->unreadable = reader_text(e);
    parsed_->root = ordered_json::object();
  }
}

Args::~Args() = default;
Args::Args(Args&&) noexcept = default;
Args& Args::operator=(Args&&) noexcept = default;

Error Args::invalid(std::string_view key, std::string_view detail) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail));
}

// The checks run in order: an unreadable body fails every key, a repeat fails only its own
// top-level key, and presence comes last. A root that parsed as an array, number or null has no
// keys, so every required read reports missing.
Result<const ordered_json*> Args::lookup(std::string_view key, bool required) const {
  if (parsed_->unreadable) return invalid(key, *parsed_->unreadable);
  for (const auto& [top, repeated] : parsed_->repeated) {
    if (top == key) return invalid(key, "duplicate key " + repeated);
  }
  const ordered_json& root = parsed_->root;
  const ordered_json* v = nullptr;
  if (root.is_object()) {
    if (auto it = root.find(key); it != root.end()) v = &*it;
  }
  // For example, string("id") on "{}" for train_stop gives "invalid args `id` for command
  // `train_stop`: command train_stop missing required key id".
  if (!v && required) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  return v;
}

Result<std::string> Args::string(std::string_view key) const {
  // A required lookup that succeeds never yields null, so v is used without a check.
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_string()) return invalid(key, mismatch(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, false));
  // A missing key and an explicit null both give none, while any other non-string, such as 5, is
  // still an error.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return invalid(key, mismatch(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_boolean()) return invalid(key, mismatch(*v, "a boolean"));
  return v->get<bool>();
}

// An empty array gives an empty vector. The first element that is not a string fails the whole
// read, and the detail names that element: ["a",1] gives "invalid type: integer 1, expected a
// string".
Result<std::vector<std::string>> Args::strings(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  if (!v->is_array()) return invalid(key, mismatch(*v, "an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (!item.is_string()) return invalid(key, mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<ordered_json> Args::value(std::string_view key) const {
  const ordered_json* v = TARN_TRY(lookup(key, true));
  return *v;
}

// ---- Handlers and dispatch -------------------------------------------------------------------

Result<std::shared_ptr<AppState>> Call::state() const {
  // Fails when the shell holds no AppState and also when it holds one whose app is null. The
  // message follows the same format as an argument error, under the key `state`.
  auto s = app.state<AppState>();
  if (!s || !s->app) return Error("invalid args `state` for command `" + name + "`: the application state is not available");
  return s;
}

// Stores the name from the index row, not the caller's view, so the stored name points into the
// static table and outlives the caller's string.
void Handlers::add(std::string_view name, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (!info) throw std::logic_error("command not in the index: " + std::string(name));
  for (auto& [n, h] : handlers_) {
    if (n == info->name) throw std::logic_error("command handled twice: " + std::string(name));
  }
  handlers_.emplace_back(info->name, std::move(handler));
}

const Handler* Handlers::find(std::string_view name) const {
  for (const auto& [n, h] : handlers_) {
    if (n == name) return &h;
  }
  return nullptr;
}

const Handlers& handlers() {
  // A function-local static is built once, even with concurrent callers. If register_app_commands
  // throws, the exception reaches the caller and a later call tries to build it again.
  static const Handlers all = [] {
    Handlers h;
    register_app_commands(h);
    return h;
  }();
  return all;
}

CommandAnswer invoke_handler(tarn_shell::App& app, const std::string& name, const std::string& body,
                             const tarn_core::rt::CancellationToken& token) {
  const Handler* h = handlers().find(name);
  // Unknown names are answered before the body is parsed.
  if (!h) return CommandAnswer::error("Command " + name + " not found");
  const Args args(name, body);
  // Call holds references to values in this frame, so a handler must not keep the Call or its
  // parts after it returns.
  const Call call{app, name, args, token};
  return (*h)(call);
}

tarn_shell::Dispatcher dispatcher() {
  tarn_shell::Dispatcher d;
  d.kind = [](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    const CommandInfo* info = find_command(name);
    // An indexed name without a handler gives nullopt, just like a name outside the index. The
    // three task kinds all become the shell's Task.
    if (!info || !handlers().find(name)) return std::nullopt;
    return info->kind == Kind::AtOnce ? tarn_shell::CommandKind::AtOnce : tarn_shell::CommandKind::Task;
  };
  d.run_text = invoke_handler;
  return d;
}

CommandAnswer answer(const ordered_json& result) {
  try {
    // dump throws a type error on a string that is not valid UTF-8; that error, without its
    // prefix, becomes the answer.
    return CommandAnswer::value(result.dump());
  } catch (const ordered_json::exception& e) {
    return CommandAnswer::error(reader_text(e));
  }
}

CommandAnswer answer_null() { return CommandAnswer::value("null"); }

std::string task_failure(uint64_t id, const std::exception_ptr& panic) {
  const std::string task = "task " + std::to_string(id);
  // A null panic means the task ended without an exception, which is reported as cancelled; id 7
  // gives "task 7 was cancelled".
  if (!panic) return task + " was cancelled";
  try {
    // The exception is rethrown only to read its message. Anything not derived from std::exception
    // falls through to the plain "panicked" text.
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return task + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
  }
  return task + " panicked";
}

}  // namespace tarn_lib::commands
