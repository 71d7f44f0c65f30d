#include "settings.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fsutil.h"
#include "logging.h"

namespace tarn_core::settings {

namespace {

constexpr std::string_view kTarget = "tarn_core::settings";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct Known {
  std::string_view key;
  std::string_view default_value;
};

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

std::string json_string(std::string_view s) {
  // Keys and values set from code may hold bytes that are not UTF-8; the file stays valid JSON.
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The reader's description without its "[json.exception...] " tag.
std::string describe(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

Result<SettingsMap> parse_file_text(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  // The reader would skip a second mark too; only one is allowed.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return Error("a second byte-order mark");
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(describe(e));
  }
  if (!doc.is_object()) return Error(std::string("expected an object of strings, found ") + doc.type_name());
  SettingsMap map;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) {
      return Error("the value of " + json_string(it.key()) + " is a " + it.value().type_name() +
                   ", not a string");
    }
    map[it.key()] = it.value().get<std::string>();
  }
  return map;
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view key(Setting setting) { return known(setting).key; }
std::string_view default_value(Setting setting) { return known(setting).default_value; }

std::string to_file_text(const SettingsMap& map) {
  if (map.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    out += json_string(k);
    out += ": ";
    out += json_string(v);
  }
  out += "\n}";
  return out;
}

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
  TARN_TRY(settings->ensure_defaults());
  return settings;
}

std::optional<std::string> Settings::get(std::string_view key) const {
  std::shared_lock lk(map_mutex_);
  const auto it = map_.find(std::string(key));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bool Settings::flag(std::string_view key) const {
  const auto value = get(key);
  if (!value) return false;
  std::string_view v = *value;
  while (!v.empty() && is_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  constexpr std::string_view kTrue = "true";
  if (v.size() != kTrue.size()) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = (v[i] >= 'A' && v[i] <= 'Z') ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
    if (c != kTrue[i]) return false;
  }
  return true;
}

SettingsMap Settings::all() const {
  std::shared_lock lk(map_mutex_);
  return map_;
}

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
    text = to_file_text(map_);
  }
  return fsutil::write_atomic(file_, text);
}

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
  if (!added) return ok();
  return save();
}

Result<void> Settings::reset() {
  {
    std::unique_lock lk(map_mutex_);
    map_.clear();
    add_defaults_locked();
  }
  return save();
}

}  // namespace tarn_core::settings
