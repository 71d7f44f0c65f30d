// The application log: one appended file, one line per event, filtered by target.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tarn_core {
class Paths;
}

namespace tarn_core::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level as a line shows it.
std::string_view level_text(Level level);

// The targets under which the window toolkit's messages reach the log.
inline constexpr std::string_view kToolkitWindowTarget = "gtk";
inline constexpr std::string_view kToolkitEventLoopTarget = "gdk";
inline constexpr std::string_view kToolkitWebViewTarget = "webkit";

// A default level and directives; an event's target takes the level of the longest directive
// that is a prefix of it, else the default level.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> directives;  // longest target first

  Level level_for(std::string_view target) const;
  // The most verbose level anything may pass at.
  Level max_level() const;
  bool operator==(const Filter&) const = default;
};

// INFO; DEBUG for "tarn_core" and "tarn"; WARN for the window toolkit.
Filter default_filter();
// Reads SPDLOG_LEVEL's "level,target=level,..." text. Empty when any directive is invalid.
std::optional<Filter> parse_filter(std::string_view text);
// The filter for a value of SPDLOG_LEVEL: unset, blank or invalid give the default filter.
Filter filter_from(std::optional<std::string_view> spdlog_level);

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
// leaves logging going nowhere; start-up goes on. Only the first call in a process does anything.
void init(const std::filesystem::path& log_file);
void init(const Paths& paths);
// Replaces the process-wide logger whatever was installed; an empty path means no output.
// Start-up goes through init; tests use this to point the log at their own file.
void install(const std::filesystem::path& log_file, Filter filter);
void flush();

// One named field of an event, rendered as " name=value" where the message places it:
// TARN_INFO(target, "Engine started{}", logging::field("pid", pid)).
template <class T>
struct Field {
  std::string_view name;
  const T& value;
};
template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

}  // namespace tarn_core::logging

template <class T>
struct fmt::formatter<tarn_core::logging::Field<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tarn_core::logging::Field<T>& f, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), " {}={}", f.name, f.value);
  }
};

#define TARN_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::tarn_core::logging::enabled(level, target))                                 \
      ::tarn_core::logging::write(level, target, ::fmt::format(__VA_ARGS__));         \
  } while (0)

#define TARN_ERROR(target, ...) TARN_LOG(::tarn_core::logging::Level::Error, target, __VA_ARGS__)
#define TARN_WARN(target, ...) TARN_LOG(::tarn_core::logging::Level::Warn, target, __VA_ARGS__)
#define TARN_INFO(target, ...) TARN_LOG(::tarn_core::logging::Level::Info, target, __VA_ARGS__)
#define TARN_DEBUG(target, ...) TARN_LOG(::tarn_core::logging::Level::Debug, target, __VA_ARGS__)
#define TARN_TRACE(target, ...) TARN_LOG(::tarn_core::logging::Level::Trace, target, __VA_ARGS__)
