#include "tarn_core/logging.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/paths.h"
#include "tarn_core/text.h"

// Lock order: g_install_mutex, then a sink's own mutex.
namespace tarn_core::logging {

std::atomic<int> g_max_level{0};

namespace {

std::optional<Level> parse_level(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "err" || lower == "error") return Level::Error;
  // Nothing here logs above ERROR, so "critical" lets nothing through.
  if (lower == "critical" || lower == "off") return Level::Off;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    default: return Level::Error;
  }
}

// The level right-aligned in five characters.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto text = level_text(from_spdlog(msg.level));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Appends each formatted line with one write(2) under the sink's lock, so lines of different
// threads (and of two processes sharing the file) never interleave. No user-space buffer: a
// crash keeps every line written before it.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(fsutil::Fd fd) : fd_(std::move(fd)) {}

  // Another logger took over; lines still in flight here go nowhere.
  void retire() {
    std::lock_guard lk(mutex_);
    fd_ = fsutil::Fd();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!fd_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A failed write loses this line only.
    (void)fsutil::write_fd(fd_.fd, std::string_view(line.data(), line.size()));
  }
  void flush_() override {}

 private:
  fsutil::Fd fd_;
};

struct Installed {
  Filter filter;
  std::shared_ptr<AppendFileSink> sink;  // null when the file could not be opened
  std::shared_ptr<spdlog::logger> logger;
};

std::mutex g_install_mutex;
bool g_initialised = false;
// Replaced loggers are retired but never freed: a thread may still be reading one. Only tests
// replace the logger, so this stays a handful of small objects.
std::vector<std::unique_ptr<Installed>> g_all_installed;
std::atomic<const Installed*> g_current{nullptr};

std::unique_ptr<Installed> make_installed(const std::filesystem::path& log_file, Filter filter) {
  auto inst = std::make_unique<Installed>();
  inst->filter = std::move(filter);
  std::vector<spdlog::sink_ptr> sinks;
  if (!log_file.empty()) {
    fsutil::Fd fd(::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) {
      inst->sink = std::make_shared<AppendFileSink>(std::move(fd));
      auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
      formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
      inst->sink->set_formatter(std::move(formatter));
      sinks.push_back(inst->sink);
    }
  }
  inst->logger = std::make_shared<spdlog::logger>("tarn", sinks.begin(), sinks.end());
  inst->logger->set_level(spdlog::level::trace);  // our own filter has already decided
  inst->logger->set_error_handler([](const std::string&) {});  // never to the console
  return inst;
}

}  // namespace

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "  OFF";
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& [prefix, level] : directives) {
    if (target.substr(0, prefix.size()) == prefix) return level;
  }
  return default_level;
}

Level Filter::max_level() const {
  Level most = default_level;
  for (const auto& d : directives) most = std::max(most, d.second);
  return most;
}

namespace {
void sort_directives(Filter& f) {
  std::stable_sort(f.directives.begin(), f.directives.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}
}  // namespace

Filter default_filter() {
  Filter f;
  f.default_level = Level::Info;
  f.directives = {
      {"tarn_core", Level::Debug},
      {"tarn", Level::Debug},
      {std::string(kToolkitWindowTarget), Level::Warn},
      {std::string(kToolkitEventLoopTarget), Level::Warn},
      {std::string(kToolkitWebViewTarget), Level::Warn},
  };
  sort_directives(f);
  return f;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  f.default_level = Level::Info;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t comma = text.find(',', pos);
    const std::string_view piece =
        tarn_core::text::trim_line_blanks(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;  // "warn," has nothing wrong in it
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(piece);
      if (!level) return std::nullopt;
      f.default_level = *level;
      continue;
    }
    const std::string_view target = tarn_core::text::trim_line_blanks(piece.substr(0, eq));
    const auto level = parse_level(tarn_core::text::trim_line_blanks(piece.substr(eq + 1)));
    if (target.empty() || !level) return std::nullopt;
    // The same target named twice: the later directive wins.
    auto same = std::find_if(f.directives.begin(), f.directives.end(),
                             [&](const auto& d) { return d.first == target; });
    if (same != f.directives.end()) {
      same->second = *level;
    } else {
      f.directives.emplace_back(std::string(target), *level);
    }
  }
  sort_directives(f);
  return f;
}

Filter filter_from(std::optional<std::string_view> spdlog_level) {
  if (!spdlog_level || tarn_core::text::trim_line_blanks(*spdlog_level).empty()) return default_filter();
  if (auto f = parse_filter(*spdlog_level)) return std::move(*f);
  return default_filter();
}

bool enabled_for(Level level, std::string_view target) {
  const Installed* inst = g_current.load(std::memory_order_acquire);
  if (inst == nullptr || level == Level::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(inst->filter.level_for(target));
}

void write(Level level, std::string_view target, std::string_view message) {
  const Installed* inst = g_current.load(std::memory_order_acquire);
  if (inst == nullptr || inst->sink == nullptr) return;
  std::string payload;
  payload.reserve(target.size() + 2 + message.size());
  payload.append(target).append(": ").append(message);
  // A message can carry raw bytes of a broken file; one such byte would make the whole log
  // unreadable to tools that take it as text.
  if (!is_utf8(payload)) payload = escaped_utf8(payload);
  inst->logger->log(spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(payload));
}

namespace {
// Caller holds g_install_mutex.
void publish_locked(std::unique_ptr<Installed> inst) {
  g_initialised = true;
  const Installed* previous = g_current.load(std::memory_order_relaxed);
  const int max_level = static_cast<int>(inst->filter.max_level());
  // Publish the filter before raising the level, so a passing comparison always finds it.
  g_current.store(inst.get(), std::memory_order_release);
  g_max_level.store(max_level, std::memory_order_release);
  g_all_installed.push_back(std::move(inst));
  if (previous != nullptr && previous->sink != nullptr) previous->sink->retire();
}
}  // namespace

void install(const std::filesystem::path& log_file, Filter filter) {
  std::lock_guard lk(g_install_mutex);
  publish_locked(make_installed(log_file, std::move(filter)));
}

void init(const std::filesystem::path& log_file) {
  std::lock_guard lk(g_install_mutex);
  if (g_initialised) return;
  const char* env = std::getenv("SPDLOG_LEVEL");
  publish_locked(
      make_installed(log_file, filter_from(env ? std::optional<std::string_view>(env) : std::nullopt)));
}

void init(const Paths& paths) { init(paths.log_file()); }

void flush() {
  const Installed* inst = g_current.load(std::memory_order_acquire);
  if (inst != nullptr) inst->logger->flush();
}

}  // namespace tarn_core::logging
