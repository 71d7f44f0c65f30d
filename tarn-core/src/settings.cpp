/*
 * Keeps the preferences as a sorted map of strings behind a reader/writer lock, loaded from and
 * saved back to one JSON file. load reads and parses the file, falls back to an empty map with a
 * warning when the text is not an object of strings, then fills in every known key's default and
 * saves if any was missing. set and reset change the map under the write lock, release it, then
 * call save. save holds the save lock, snapshots the map as text under a read lock, and writes
 * that text atomically.
 */
#include "tarn_core/settings.h"

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/logging.h"
#include "tarn_core/text.h"

namespace tarn_core::settings {

namespace {

constexpr std::string_view kTarget = "tarn_core::settings";
// Stripped once before parsing, so a file that starts with one mark still parses; to_file_text
// never writes one.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Known {
  std::string_view key;
  std::string_view default_value;
};

// Each enumerator maps to its file key and default text; the final return is reached only for a
// value outside the enumerators and gives an empty key and default.
constexpr Known known(Setting s) {
  switch (s) {
    case Setting::IsEulaAccepted: return {"IS_EULA_ACCEPTED", "false"};
    case Setting::IsSetupCompleted: return {"IS_SETUP_COMPLETED", "false"};
    case Setting::SetupVersion: return {"SETUP_VERSION", "0"};
    case Setting::UsagePreferences: return {"USAGE_PREFERENCES", ""};
    case Setting::TokenHistoryLimit: return {"TOKEN_HISTORY_LIMIT", "128000"};
    case Setting::MaxPinnedMessages: return {"MAX_PINNED_MESSAGES", "10"};
    case Setting::AppTheme: return {"APP_THEME", "Light"};
    case Setting::IsPrivateMode: return {"IS_PRIVATE_MODE", "false"};
    case Setting::IsAdvancedMode: return {"IS_ADVANCED_MODE", "false"};
    case Setting::LastActiveScreen: return {"LAST_ACTIVE_SCREEN", ""};
    case Setting::UpdateChannel: return {"UPDATE_CHANNEL", "stable"};
    case Setting::ShareUsage: return {"SHARE_USAGE", "true"};
    case Setting::UsageNoticeShown: return {"USAGE_NOTICE_SHOWN", "false"};
  }
  return {"", ""};
}

// Only a top-level object whose values are all strings is accepted; the first non-string value
// fails the whole parse with its key and type named. The map's own ordering replaces the file's
// key order.
Result<SettingsMap> parse_file_text(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  // The reader would skip a second mark too; only one is allowed.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return Error("a second byte-order mark");
  const nlohmann::ordered_json doc = TARN_TRY(json_read::parse(text));
  if (!doc.is_object()) return Error(std::string("expected an object of strings, found ") + doc.type_name());
  SettingsMap map;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      return Error("the value of " + json_read::quote(it.key()) + " is a " + it.value().type_name() +
                   ", not a string");
    }
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

// A missing path, a folder, a failed status check or a failed read all give none, which load
// treats like an absent file and starts empty.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  auto bytes = fsutil::read_file(file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::string_view key(Setting setting) { return known(setting).key; }
std::string_view default_value(Setting setting) { return known(setting).default_value; }

// SettingsMap is ordered by key, so the output is sorted. For example, A=1 and B=2 give "{", a
// line with two spaces then "A": "1" and a comma, a line with "B": "2", then "}" with no break
// after it.
std::string to_file_text(const SettingsMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json_read::quote(k);
    out += ": ";
    out += json_read::quote(v);
  }
  out += "\n}";
  return out;
}

// After a parse failure the map is still empty when ensure_defaults runs, so every default is
// added and the save replaces the unreadable file with defaults only.
Result<std::shared_ptr<Settings>> Settings::load(const std::filesystem::path& file) {
  auto settings = std::make_shared<Settings>(file);
  // Duplicate keys: the reader keeps the later value.
  if (auto text = read_whole(file)) {
    auto parsed = parse_file_text(*text);
    if (parsed.ok()) {
      settings->map_ = std::move(*parsed);
    } else {
      TARN_WARN(kTarget, "settings file {} unreadable ({}); starting from defaults", display_path(file),
                parsed.error().full());
    }
  }
  // This saves whenever a known key was absent, first runs with no file included, and a failed
  // save fails the whole load even though the file was read.
  TARN_TRY(settings->ensure_defaults());
  return settings;
}

// The value is copied out under the shared lock, so the caller keeps nothing that points into the
// map once the lock is gone.
std::optional<std::string> Settings::get(std::string_view key) const {
  std::shared_lock lk(map_mutex_);
  const auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// A missing key is false here, not its default. For example, " TRUE " gives true, while "yes" or
// "1" gives false.
bool Settings::flag(std::string_view key) const {
  const auto value = get(key);
  if (!value) return false;
  return text::equal_ignoring_ascii_case(text::trim_ascii(*value), "true");
}

SettingsMap Settings::all() const {
  std::shared_lock lk(map_mutex_);
  return map_;
}

// save takes map_mutex_ again for reading, so the write lock must be dropped before the call;
// held, this thread would wait on itself.
Result<void> Settings::set(std::string_view key, std::string_view value) {
  {
    std::unique_lock lk(map_mutex_);
    map_[std::string(key)] = std::string(value);
  }
  return save();
}

Result<void> Settings::save() const {
  // One save at a time from snapshot to rename: two saves racing otherwise share a temporary
  // file, and the one that snapshotted earlier could rename last and leave the older map on disk.
  std::lock_guard save_lk(save_mutex_);
  std::string text;
  {
    std::shared_lock lk(map_mutex_);
    // Only the formatting happens under the read lock, so writers wait for that and not for the
    // file write.
    text = to_file_text(map_);
  }
  // A first file holds only defaults, which the next load writes again if a crash lost them.
  return fsutil::write_atomic(file_, text, fsutil::kSharedFileMode, fsutil::Flush::WhenReplacing);
}

// try_emplace leaves present keys alone, so a stored value, even an empty one, is never replaced
// by its default.
bool Settings::add_defaults_locked() {
  bool added = false;
  for (Setting s : kSettings) {
    added |= map_.try_emplace(std::string(key(s)), std::string(default_value(s))).second;
  }
  return added;
}

Result<void> Settings::ensure_defaults() {
  bool added;
  {
    std::unique_lock lk(map_mutex_);
    added = add_defaults_locked();
  }
  // When every known key was already there, no file is touched.
  if (!added) return ok();
  return save();
}

// The map was just cleared, so add_defaults_locked always adds every key and its result is not
// needed; reset always saves.
Result<void> Settings::reset() {
  {
    std::unique_lock lk(map_mutex_);
    map_.clear();
    add_defaults_locked();
  }
  return save();
}

}  // namespace tarn_core::settings
