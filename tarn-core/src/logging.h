// The application log: one appended file, one line per event, filtered by target.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tarn_core::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level any directive allows; a filtered-out event costs this one comparison.
extern std::atomic<int> g_max_level;

// Whether an event of `level` for `target` (a module path such as "tarn_core::settings") is kept.
bool enabled_for(Level level, std::string_view target);
inline bool enabled(Level level, std::string_view target) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed) &&
         enabled_for(level, target);
}

// Writes one line; `message` is already formatted (fields appended as " name=value").
void write(Level level, std::string_view target, std::string_view message);

// Opens `log_file` for appending and sets the filter from SPDLOG_LEVEL. A file that cannot be opened
// leaves logging going nowhere; start-up goes on.
void init(const std::filesystem::path& log_file);
void flush();

}  // namespace tarn_core::logging

#define TARN_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::tarn_core::logging::enabled(level, target))                                 \
      ::tarn_core::logging::write(level, target, ::fmt::format(__VA_ARGS__));         \
  } while (0)

#define TARN_ERROR(target, ...) TARN_LOG(::tarn_core::logging::Level::Error, target, __VA_ARGS__)
#define TARN_WARN(target, ...) TARN_LOG(::tarn_core::logging::Level::Warn, target, __VA_ARGS__)
#define TARN_INFO(target, ...) TARN_LOG(::tarn_core::logging::Level::Info, target, __VA_ARGS__)
#define TARN_DEBUG(target, ...) TARN_LOG(::tarn_core::logging::Level::Debug, target, __VA_ARGS__)
