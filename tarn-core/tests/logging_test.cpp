/*
 * Tests the logging filter and writer. parse_filter and default_filter map a target to a level by
 * its most specific matching prefix, and install points the process log at a file with a filter.
 * The TARN_* macros write one line per kept event. Counted, through its fmt formatter, shows that
 * filtered-out events are never formatted. Further tests pin the line layout, UTC stamps, escaping
 * of non-UTF-8 bytes, whole lines under eight threads, appending, and dropping events when a
 * folder stands where the file should be.
 */
#include "tarn_core/logging.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/test_support.h"
#include "tarn_core/errors.h"

namespace tarn_core::logging {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the empty piece after a final newline, so text ending in a newline yields no
  // empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LogFilter, DefaultFilter) {
  const Filter f = default_filter();
  const std::pair<std::string_view, Level> cases[] = {
      {"tarn_core::settings", Level::Debug},
      {"tarn_core::process::job", Level::Debug},
      {"tarn_lib", Level::Debug},
      {"tarn_shell", Level::Debug},
      {"hyper::client", Level::Info},
      {"gtk", Level::Warn},
      {"gdk::event_loop", Level::Warn},
      {"webkit::web_view", Level::Warn},
      {"", Level::Info},
  };
  for (const auto& [target, level] : cases) EXPECT_EQ(f.level_for(target), level) << target;
  // max_level is the most verbose level any target can reach, Debug here from the tarn rules.
  EXPECT_EQ(f.max_level(), Level::Debug);
}

TEST(LogFilter, ParseTable) {
  struct Case {
    std::string_view text;
    bool valid;
    std::map<std::string_view, Level> expect;  // target -> level
  };
  // Level names ignore case and also accept warning and err. A bare level sets the fallback for
  // every target, and target=level rules override it by prefix. Spaces and a trailing comma are
  // ignored, and a repeated target takes its last level. An unknown level or an empty side of '='
  // makes the whole text invalid.
  const Case cases[] = {
      {"warn", true, {{"tarn_lib", Level::Warn}, {"tarn_core::settings", Level::Warn}, {"x", Level::Warn}}},
      {"WARN", true, {{"tarn_lib", Level::Warn}}},
      {"warning", true, {{"tarn_lib", Level::Warn}}},
      {"off", true, {{"tarn_lib", Level::Off}}},
      {"err", true, {{"tarn_lib", Level::Error}}},
      {"tarn_core=trace", true, {{"tarn_core::settings", Level::Trace}, {"tarn_lib", Level::Info}}},
      // The most specific prefix wins whatever the order.
      {"tarn_core::settings=error,tarn_core=debug,warn",
       true,
       {{"tarn_core::settings", Level::Error},
        {"tarn_core::settings_extra", Level::Error},
        {"tarn_core::paths", Level::Debug},
        {"tarn_lib", Level::Warn}}},
      {"tarn=debug,tarn_core=error", true, {{"tarn_lib", Level::Debug}, {"tarn_core::x", Level::Error}}},
      // Prefixes match text, not whole module names.
      {"tarn_c=trace", true, {{"tarn_core::x", Level::Trace}, {"tarn_lib", Level::Info}}},
      {" info , tarn_lib = debug ,", true, {{"tarn_lib", Level::Debug}, {"other", Level::Info}}},
      {"tarn_lib=debug,tarn_lib=error", true, {{"tarn_lib", Level::Error}}},
      {"loud", false, {}},
      {"info,tarn_lib=loud", false, {}},
      {"=debug", false, {}},
      {"tarn_lib=", false, {}},
  };
  for (const auto& c : cases) {
    const auto f = parse_filter(c.text);
    ASSERT_EQ(f.has_value(), c.valid) << c.text;
    // Invalid cases carry no expectations, so f is only dereferenced when it holds a filter.
    for (const auto& [target, level] : c.expect) EXPECT_EQ(f->level_for(target), level) << c.text << " " << target;
  }
}

TEST(LogFilter, UnsetBlankOrInvalidGiveTheDefault) {
  // filter_from never fails: unset, blank or invalid text falls back to the whole default filter,
  // even when part of the text was valid.
  EXPECT_EQ(filter_from(std::nullopt), default_filter());
  EXPECT_EQ(filter_from(""), default_filter());
  EXPECT_EQ(filter_from("  "), default_filter());
  EXPECT_EQ(filter_from("debug,tarn_lib=shout"), default_filter());
  EXPECT_EQ(filter_from("warn").level_for("tarn_lib"), Level::Warn);
}

// Formatting it counts, so a test sees whether a filtered-out event was formatted.
struct Counted {
  // Points at a counter owned by the test; the formatter increments it each time it formats this
  // value.
  int* formats;
};

}  // namespace
}  // namespace tarn_core::logging

template <>
struct fmt::formatter<tarn_core::logging::Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tarn_core::logging::Counted& c, Ctx& ctx) const {
    ++*c.formats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace tarn_core::logging {
namespace {

TEST(Logging, DefaultFilterWritesTheRightEvents) {
  tarn_test::LogCapture log;
  EXPECT_EQ(g_max_level.load(), static_cast<int>(Level::Debug));
  int formats = 0;
  TARN_DEBUG("tarn_core::settings", "kept {}", Counted{&formats});
  TARN_DEBUG("hyper::client", "dropped {}", Counted{&formats});
  TARN_INFO("webkit::web_view", "dropped {}", Counted{&formats});
  TARN_TRACE("tarn_core::settings", "dropped {}", Counted{&formats});
  TARN_WARN("webkit::web_view", "kept {}", Counted{&formats});
  TARN_INFO("tarn_lib", "kept {}", Counted{&formats});
  // Only the three kept events were formatted, so the level check happens before argument
  // formatting.
  EXPECT_EQ(formats, 3);
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 3u) << log.text();
  // Level names are padded to five characters, hence the space before WARN and INFO.
  EXPECT_NE(lines[0].find("DEBUG tarn_core::settings: kept counted"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN webkit::web_view: kept counted"), std::string::npos);
  EXPECT_NE(lines[2].find(" INFO tarn_lib: kept counted"), std::string::npos);
}

TEST(Logging, WarnForEverything) {
  ASSERT_EQ(::setenv("SPDLOG_LEVEL", "warn", 1), 0);
  // The filter comes from SPDLOG_LEVEL through filter_from; the variable is removed straight after
  // so later tests see it unset.
  tarn_test::LogCapture log(filter_from(std::getenv("SPDLOG_LEVEL")));
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_EQ(g_max_level.load(), static_cast<int>(Level::Warn));
  int formats = 0;
  TARN_INFO("tarn_lib", "dropped {}", Counted{&formats});
  TARN_DEBUG("tarn_core::settings", "dropped {}", Counted{&formats});
  TARN_WARN("tarn_core::settings", "kept");
  TARN_ERROR("tarn_lib", "kept");
  // Neither Counted argument is formatted, since both events fall below Warn.
  EXPECT_EQ(formats, 0);
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_NE(lines[0].find(" WARN tarn_core::settings: kept"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR tarn_lib: kept"), std::string::npos);
}

TEST(Logging, LineForm) {
  // A zone far from UTC shows a time stamp written in local time.
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("TZ", "KIR-14", 1);
  ::tzset();
  {
    tarn_test::LogCapture log(*parse_filter("trace"));
    const auto before = std::chrono::system_clock::now();
    TARN_ERROR("tarn_core::a", "error {}", 1);
    TARN_WARN("tarn_core::a", "warn");
    // Each field renders as a space then name=value, giving "started pid=42 port=8080".
    TARN_INFO("tarn_lib", "started{}{}", field("pid", 42), field("port", "8080"));
    TARN_DEBUG("tarn_core::process::job", "debug");
    TARN_TRACE("x", "trace");
    const std::string text = log.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    const auto lines = lines_of(text);
    const std::string expected[] = {
        "ERROR tarn_core::a: error 1", " WARN tarn_core::a: warn", " INFO tarn_lib: started pid=42 port=8080",
        "DEBUG tarn_core::process::job: debug", "TRACE x: trace"};
    ASSERT_EQ(lines.size(), std::size(expected));
    const RE2 form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.\d{6}Z (.*))");
    for (size_t i = 0; i < lines.size(); ++i) {
      int y, mo, d, h, mi, s;
      std::string rest;
      ASSERT_TRUE(RE2::FullMatch(lines[i], form, &y, &mo, &d, &h, &mi, &s, &rest)) << lines[i];
      EXPECT_EQ(rest, expected[i]);
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = mo - 1;
      tm.tm_mday = d;
      tm.tm_hour = h;
      tm.tm_min = mi;
      tm.tm_sec = s;
      // timegm reads the fields as UTC, so a stamp within 5 s of the start shows the log writes
      // UTC; a stamp in the local zone set above would be hours off.
      const auto stamp = std::chrono::system_clock::from_time_t(::timegm(&tm));
      EXPECT_LT(std::chrono::abs(stamp - before), std::chrono::seconds(5)) << lines[i];
    }
  }
  // Restores TZ after the capture's scope has ended, unsetting it if it was unset before, so later
  // tests see the original zone.
  if (old_tz) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The log stays UTF-8 text whatever a message carries: each byte that is not part of a valid
// sequence is written as \xHH, and valid text, backslashes included, passes as it is.
TEST(Logging, BytesThatAreNotUtf8AreWrittenEscaped) {
  // A cut sequence is escaped byte by byte while the following valid byte stays as it is, e.g. E2
  // 82 then x gives \xE2\x82x; overlong forms and surrogate code points are invalid too.
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"valid text", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x99\x82 C:\\x41", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x99\x82 C:\\x41"},
      {"a lone byte", "last read: '\xFF'", "last read: '\\xFF'"},
      {"a cut sequence", "\xE2\x82" "x", "\\xE2\\x82x"},
      {"an overlong form", "\xC0\xAF", "\\xC0\\xAF"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"a cut sequence at the end", "end \xF0\x9F\x99", "end \\xF0\\x9F\\x99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::LogCapture log;
    TARN_WARN("tarn_core::a", "{}", c.message);
    const std::string text = log.text();
    EXPECT_TRUE(is_utf8(text));
    ASSERT_GE(text.size(), 1u);
    EXPECT_TRUE(text.ends_with(" WARN tarn_core::a: " + c.written + "\n")) << text;
  }
}

TEST(Logging, EightThreadsNeverTearALine) {
  tarn_test::LogCapture log;
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  const std::string padding(200, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The padding makes each line long, so a line split between writes would show up.
      for (int i = 0; i < kLines; ++i) TARN_INFO("tarn_core::stress", "t={} i={} {}", t, i, padding);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = lines_of(log.text());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // The full-line match rejects any line torn or merged with another; the two spaces come from the
  // separator plus the padded level name.
  const RE2 form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO tarn_core::stress: t=(\d) i=(\d+) p{200})");
  std::set<std::pair<int, int>> seen;
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t, i;
    ASSERT_TRUE(RE2::FullMatch(line, form, &t, &i)) << line;
    // Each thread's numbers must appear in order 0, 1, 2 and so on, and the set size checks that
    // no line went missing or came twice.
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    seen.emplace(t, i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Logging, ReplacingTheLoggerAppends) {
  tarn_test::TempDir dir;
  const fs::path file = dir / "tarn.log";
  tarn_test::write_file(file, "earlier line\n");
  // Installing on an existing file appends to it, and installing again on the same file appends
  // after the earlier event.
  install(file, default_filter());
  TARN_INFO("tarn_lib", "first");
  install(file, default_filter());
  TARN_INFO("tarn_lib", "second");
  // Switches the log off with no file before the file is read back, as LogCapture's destructor
  // does.
  install({}, Filter{Level::Off, {}});
  const auto lines = lines_of(tarn_test::read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_NE(lines[1].find("tarn_lib: first"), std::string::npos);
  EXPECT_NE(lines[2].find("tarn_lib: second"), std::string::npos);
}

TEST(Logging, FolderInPlaceOfTheFileDropsEvents) {
  tarn_test::TempDir dir;
  const fs::path file = dir / "tarn.log";
  fs::create_directories(file);
  install(file, default_filter());
  TARN_INFO("tarn_lib", "nowhere");  // must neither crash nor print
  flush();
  // The filter still applies although nothing can be written; only the Off filter below disables
  // every level.
  EXPECT_TRUE(enabled(Level::Info, "tarn_lib"));
  install({}, Filter{Level::Off, {}});
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(fs::is_empty(file));
  EXPECT_FALSE(enabled(Level::Error, "tarn_lib"));
}

}  // namespace
}  // namespace tarn_core::logging
