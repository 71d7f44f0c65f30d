/*
 * Tests the `Settings` store: loading, saving, parsing and concurrent use. Loading reads a JSON
 * object of string values and overlays it on the defaults. It writes the file back when it is
 * missing, unreadable or incomplete. Every `set` and `reset` saves the whole map, and the tests
 * check that memory and disk agree afterwards. Failed saves and parallel sets are also covered.
 */
#include "tarn_core/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "support/test_support.h"

namespace tarn_core::settings {
namespace {

namespace fs = std::filesystem;

// The exact text a first start writes: two-space indent, every value a string, known keys in the
// order shown, and no newline after the closing brace.
constexpr std::string_view kGoldenDefaults =
    "{\n"
    "  \"APP_THEME\": \"Light\",\n"
    "  \"IS_ADVANCED_MODE\": \"false\",\n"
    "  \"IS_EULA_ACCEPTED\": \"false\",\n"
    "  \"IS_PRIVATE_MODE\": \"false\",\n"
    "  \"IS_SETUP_COMPLETED\": \"false\",\n"
    "  \"LAST_ACTIVE_SCREEN\": \"\",\n"
    "  \"MAX_PINNED_MESSAGES\": \"10\",\n"
    "  \"SETUP_VERSION\": \"0\",\n"
    "  \"SHARE_USAGE\": \"true\",\n"
    "  \"TOKEN_HISTORY_LIMIT\": \"128000\",\n"
    "  \"UPDATE_CHANNEL\": \"stable\",\n"
    "  \"USAGE_NOTICE_SHOWN\": \"false\",\n"
    "  \"USAGE_PREFERENCES\": \"\"\n"
    "}";

// Builds the expected map from each known setting's key and default value.
SettingsMap defaults() {
  SettingsMap m;
  for (Setting s : kSettings) m[std::string(key(s))] = std::string(default_value(s));
  return m;
}

// Takes the map by value, so calls can nest to change several keys of one copy.
SettingsMap with(SettingsMap m, const std::string& k, const std::string& v) {
  m[k] = v;
  return m;
}

// Records a failed load without stopping the test and returns null. Callers then assert on the
// pointer before using it.
std::shared_ptr<Settings> must_load(const fs::path& file) {
  auto r = Settings::load(file);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : nullptr;
}

TEST(Settings, FirstStartWritesTheGoldenDefaults) {
  tarn_test::TempDir home;
  tarn_test::LogCapture log;
  const fs::path file = home / "data/settings.json";
  auto s = must_load(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(tarn_test::read_file(file), kGoldenDefaults);
  EXPECT_EQ(s->all(), defaults());
  EXPECT_EQ(log.text(), "");  // a missing file is no warning
  EXPECT_EQ(s->get(Setting::UpdateChannel), "stable");
  EXPECT_EQ(s->get(kTrainFolder), std::nullopt);
  // Only the file itself is left, no temporary.
  size_t files = 0;
  // A single entry means the save left no temporary file behind.
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(Settings, LoadTable) {
  const std::string golden(kGoldenDefaults);
  // Writes every known key with Dark as the theme, in compact form. Since the file is complete,
  // loading must leave it byte for byte as it was.
  const std::string complete_compact = [] {
    std::string text = "{";
    for (Setting s : kSettings) {
      if (text.size() > 1) text += ",";
      text += "\"" + std::string(key(s)) + "\":\"" + (s == Setting::AppTheme ? "Dark" : std::string(default_value(s))) + "\"";
    }
    return text + "}";
  }();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    SettingsMap expect;
    bool warns;
    std::optional<std::string> file_after;  // none: the full serialisation of `expect`
  };
  // Any invalid content throws away the whole file, not just the bad key. The store falls back to
  // the defaults, logs a warning and writes the golden text. The number value and the trailing
  // text are examples. One byte-order mark and trailing whitespace are accepted; two marks are
  // not. When a key appears twice, the later value wins. Unknown keys are kept, with their escapes
  // decoded.
  const Case cases[] = {
      {"missing file", std::nullopt, defaults(), false, golden},
      {"empty file", "", defaults(), true, golden},
      {"byte-order mark", "\xEF\xBB\xBF{\"APP_THEME\": \"Dark\"}", with(defaults(), "APP_THEME", "Dark"), false, {}},
      {"one key only is rewritten whole", "{\"APP_THEME\": \"Dark\"}", with(defaults(), "APP_THEME", "Dark"), false,
       {}},
      {"complete file is not rewritten", complete_compact, with(defaults(), "APP_THEME", "Dark"), false,
       complete_compact},
      {"a number value", "{\"APP_THEME\": \"Dark\", \"SETUP_VERSION\": 2}", defaults(), true, golden},
      {"an array", "[\"APP_THEME\"]", defaults(), true, golden},
      {"text after the object", "{\"APP_THEME\": \"Dark\"} x", defaults(), true, golden},
      {"white space after the object", "{\"APP_THEME\": \"Dark\"}\n\n ", with(defaults(), "APP_THEME", "Dark"), false,
       {}},
      {"a byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}", defaults(), true, golden},
      {"the later duplicate wins", "{\"APP_THEME\": \"Dark\", \"APP_THEME\": \"Blue\"}",
       with(defaults(), "APP_THEME", "Blue"), false, {}},
      {"unknown key kept", "{\"train.folder\": \"/mnt/d/train\", \"zzz\": \"\\\"q\\\"\\n\"}",
       with(with(defaults(), "train.folder", "/mnt/d/train"), "zzz", "\"q\"\n"), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir home;
    tarn_test::LogCapture log;
    const fs::path file = home / "data/settings.json";
    if (c.content) tarn_test::write_file(file, *c.content);
    auto s = must_load(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->all(), c.expect);
    EXPECT_EQ(tarn_test::read_file(file), c.file_after.value_or(to_file_text(c.expect)));
    // The warning names the file and ends with the reason in parentheses, followed by "starting
    // from defaults".
    const std::string warning = " WARN tarn_core::settings: settings file " + file.string() + " unreadable (";
    if (c.warns) {
      EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
      EXPECT_NE(log.text().find("); starting from defaults\n"), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text(), "");
    }
  }
}

// Unknown keys come after every known key and are sorted by bytes, so `Zed` (Z is 0x5A) comes
// before `train.folder` (t is 0x74). Backslashes and tabs are escaped.
TEST(Settings, UnknownKeysAreWrittenLastInByteOrder) {
  SettingsMap m = defaults();
  m["train.folder"] = "C:\\train";
  m["Zed"] = "\t";
  const std::string text = to_file_text(m);
  EXPECT_NE(text.find("  \"USAGE_PREFERENCES\": \"\",\n  \"Zed\": \"\\t\",\n  \"train.folder\": \"C:\\\\train\"\n}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.back(), '}');
}

TEST(Settings, FlagTable) {
  tarn_test::TempDir home;
  auto s = must_load(home / "settings.json");
  ASSERT_TRUE(s);
  // A flag is on only for `true` in any letter case, after trimming surrounding whitespace. Every
  // other value is off, even `yes`, `1` or `truee`.
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"  tRuE \t\n", true},
      {"yes", false}, {"1", false},   {"", false},    {"truee", false},
      {"t rue", false}, {"false", false},
  };
  for (const auto& [value, on] : cases) {
    // Setting `X` adds an unknown key, so flags can be read from keys that have no default.
    ASSERT_TRUE(s->set("X", value).ok());
    EXPECT_EQ(s->flag("X"), on) << '"' << value << '"';
  }
  EXPECT_FALSE(s->flag("absent"));
  EXPECT_TRUE(s->flag(Setting::ShareUsage));
  EXPECT_FALSE(s->flag(Setting::UsageNoticeShown));
}

TEST(Settings, SetAlwaysSavesAndResetDropsUnknownKeys) {
  tarn_test::TempDir home;
  const fs::path file = home / "data/settings.json";
  auto s = must_load(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set(std::string(kTrainFolder), "/srv/train").ok());
  ASSERT_TRUE(s->set("APP_THEME", "Dark").ok());
  const std::string saved = tarn_test::read_file(file);
  EXPECT_EQ(saved, to_file_text(with(with(defaults(), "train.folder", "/srv/train"), "APP_THEME", "Dark")));

  // The file is overwritten behind the store's back. Setting an unchanged value must still save,
  // which restores the saved text.
  tarn_test::write_file(file, "scribbled over");
  ASSERT_TRUE(s->set("APP_THEME", "Dark").ok());  // unchanged value
  EXPECT_EQ(tarn_test::read_file(file), saved);

  // A reset drops `train.folder` as well and writes the golden defaults again.
  ASSERT_TRUE(s->reset().ok());
  EXPECT_EQ(s->all(), defaults());
  EXPECT_EQ(tarn_test::read_file(file), kGoldenDefaults);
  EXPECT_EQ(must_load(file)->all(), defaults());
}

TEST(Settings, FailedSaveKeepsTheValueInMemory) {
  tarn_test::TempDir home;
  const fs::path file = home / "data/settings.json";
  auto s = must_load(file);
  ASSERT_TRUE(s);
  fs::remove(file);
  // A folder with something inside sits at the file's path, so every save fails while the store
  // stays loaded.
  fs::create_directories(file / "inside");  // a folder cannot be replaced by a file
  auto r = s->set("APP_THEME", "Dark");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not replace " + file.string());
  // The new value stays in memory even though the save failed, and a failed reset still returns
  // memory to the defaults.
  EXPECT_EQ(s->get("APP_THEME"), "Dark");
  EXPECT_FALSE(s->reset().ok());
  EXPECT_EQ(s->get("APP_THEME"), "Light");
}

TEST(Settings, LoadFailsWhenTheDefaultsCannotBeSaved) {
  tarn_test::TempDir home;
  const fs::path file = home / "data/settings.json";
  // With the file's path blocked, saving the defaults fails, so the load itself reports the error
  // instead of warning.
  fs::create_directories(file / "inside");
  tarn_test::LogCapture log;
  auto r = Settings::load(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not replace " + file.string());
  EXPECT_EQ(log.text(), "");  // an unreadable path is not a warning
}

TEST(Settings, ConcurrentSetsLeaveTheLatestMapOnDisk) {
  tarn_test::TempDir home;
  const fs::path file = home / "data/settings.json";
  auto s = must_load(file);
  ASSERT_TRUE(s);
  constexpr int kThreads = 8;
  constexpr int kSets = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Every round, the final one included, starts all eight saves together.
  std::barrier round(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSets; ++i) {
        round.arrive_and_wait();
        if (!s->set("thread." + std::to_string(t), std::to_string(i)).ok()) ++failures;
        // Each value of `shared` is unique (t*20+i), so any thread's last write can end up there.
        // Only the per-thread keys have a known final value, 19.
        if (!s->set("shared", std::to_string(t * kSets + i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const SettingsMap memory = s->all();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(memory.at("thread." + std::to_string(t)), std::to_string(kSets - 1));
  // Whichever set saved last, the disk must hold exactly the map now in memory, with no temporary
  // file left behind.
  EXPECT_EQ(must_load(file)->all(), memory);
  EXPECT_EQ(tarn_test::read_file(file), to_file_text(memory));
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tarn_core::settings
