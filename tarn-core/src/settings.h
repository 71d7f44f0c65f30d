// The preferences: one flat map of texts, kept whole in settings.json.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"

namespace tarn_core::settings {

// The known keys; each has a default that load and reset put in place.
enum class Setting {
  IsEulaAccepted,
  IsSetupCompleted,
  SetupVersion,
  UsagePreferences,
  TokenHistoryLimit,
  MaxPinnedMessages,
  AppTheme,
  IsPrivateMode,
  IsAdvancedMode,
  LastActiveScreen,
  UpdateChannel,
  ShareUsage,
  UsageNoticeShown,
};

inline constexpr std::array<Setting, 13> kSettings = {
    Setting::IsEulaAccepted,    Setting::IsSetupCompleted, Setting::SetupVersion,
    Setting::UsagePreferences,  Setting::TokenHistoryLimit, Setting::MaxPinnedMessages,
    Setting::AppTheme,          Setting::IsPrivateMode,    Setting::IsAdvancedMode,
    Setting::LastActiveScreen,  Setting::UpdateChannel,    Setting::ShareUsage,
    Setting::UsageNoticeShown,
};

std::string_view key(Setting setting);
std::string_view default_value(Setting setting);

// The training folder; no default, absent until the user moves the folder.
inline constexpr std::string_view kTrainFolder = "train.folder";

// Keys in byte order, so every save writes them sorted.
using SettingsMap = std::map<std::string, std::string>;

// The file's exact text: two-space indent, "key": "value" per line, no final line break.
std::string to_file_text(const SettingsMap& map);

class Settings {
 public:
  // Reads the file (missing or unreadable: start empty), then adds the defaults. Fails only when
  // adding the defaults needed a save and it failed.
  static Result<std::shared_ptr<Settings>> load(const std::filesystem::path& file);

  explicit Settings(std::filesystem::path file) : file_(std::move(file)) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  std::optional<std::string> get(std::string_view key) const;
  std::optional<std::string> get(Setting setting) const { return get(key(setting)); }
  // Present and, trimmed, "true" in any letter case.
  bool flag(std::string_view key) const;
  bool flag(Setting setting) const { return flag(key(setting)); }
  SettingsMap all() const;

  // Always saves, also when the value is unchanged. The value stays in memory when the save fails.
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> save() const;
  // Adds every absent known key with its default; saves only when one was added.
  Result<void> ensure_defaults();
  // Drops every key, unknown ones too, then puts the defaults back and saves.
  Result<void> reset();

  const std::filesystem::path& file() const { return file_; }

 private:
  // Adds absent defaults; caller holds the map's write lock. True when one was added.
  bool add_defaults_locked();

  std::filesystem::path file_;
  // Lock order: save_mutex_, then map_mutex_. The map lock is never held across I/O.
  mutable std::mutex save_mutex_;
  mutable std::shared_mutex map_mutex_;
  SettingsMap map_;
};

}  // namespace tarn_core::settings
