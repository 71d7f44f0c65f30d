// The command layer over a headless shell: the index and the registrations, argument reading with
// its exact texts, the answers, the application and settings commands, and where tasks run.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <future>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "commands/answer.h"
#include "commands/args.h"
#include "commands/registry.h"
#include "context.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell_support.h"
#include "support/test_support.h"
#include "tarn_core/app.h"
#include "tarn_core/json_type.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/settings.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/usage.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tarn_lib::commands::Kind;

// Tallies the index by kind through the switch and collects the names into a set, so a name listed
// twice would make the set smaller than the index. The totals fit together: 24 answered at once
// plus 38 tasks makes 62, and the 38 tasks split into 18 pool tasks, 6 own-pool-step tasks and, by
// subtraction, 14 plain tasks.
TEST(CommandIndex, CountsAndKinds) {
  const auto index = tarn_lib::commands::command_index();
  // One counter per Kind. A Kind that no case here counts would leave the sums below 62 and fail
  // the totals checked after the loop.
  size_t at_once = 0, task = 0, pool = 0, own_step = 0;
  std::set<std::string_view> names;
  for (const auto& c : index) {
    names.insert(c.name);
    switch (c.kind) {
      case Kind::AtOnce: ++at_once; break;
      case Kind::Task: ++task; break;
      case Kind::TaskPool: ++pool; break;
      case Kind::TaskOwnPoolStep: ++own_step; break;
    }
  }
  // The size of the index and the size of the name set must both be 62. They are equal only when
  // no name repeats.
  EXPECT_EQ(index.size(), 62u);
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(at_once, 24u);
  // Everything that is not answered at once runs as some kind of task, so the three task counters
  // must add up to the 38 remaining entries.
  EXPECT_EQ(task + pool + own_step, 38u);
  EXPECT_EQ(pool, 18u);
  EXPECT_EQ(own_step, 6u);
  // The list below holds 24 distinct names, which matches the count of AtOnce entries. Because
  // each one is checked to be AtOnce, the list is exactly the set of commands answered at once.
  for (std::string_view name :
       {"app_info", "app_quit", "app_eula", "app_notices", "app_quit_check", "app_erase_everything",
        "settings_all", "settings_set", "usage_set", "usage_notice_seen", "update_status", "update_cancel",
        "update_snooze", "chat_stop", "picture_cancel", "train_stop", "train_install_video",
        "train_install_video_cancel", "train_install_video_clear", "video_clips", "video_cancel",
        "video_download_state", "video_download_pause", "runtime_downloads"}) {
    // find_command gives a pointer into the index, or null for a name the index lacks. The
    // assertion stops that name's checks before the pointer is dereferenced.
    const auto* info = tarn_lib::commands::find_command(name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->kind, Kind::AtOnce) << name;
  }
}

// The member names of `type Commands = { ... }` in a TypeScript source, in their order; empty when
// there is no such type. Comments and string literals are skipped and braces, brackets and
// parentheses counted, so only the object's own keys are taken, not those of its members' types.
std::vector<std::string> commands_type_keys(std::string_view ts) {
  // Trace for `type Commands = { a: X; 'b'?: { c: Y }; }`: `a` and `'b'` are taken as keys, while
  // `c` sits at depth 1 and is skipped, so the result is [a, b].
  std::vector<std::string> keys;
  // Only the first occurrence of the text is used. A later type with the same name is never read.
  const size_t named = ts.find("type Commands");
  if (named == std::string_view::npos) return keys;
  // When no '=' follows the name, find('=') returns npos, find('{', npos) also returns npos, and
  // the empty list comes back.
  const size_t open = ts.find('{', ts.find('=', named));
  if (open == std::string_view::npos) return keys;
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  // Counts only the openings nested inside the object; the object's own opening brace is not
  // counted. So depth 0 means "directly among the object's members".
  int depth = 0;  // braces, brackets and parentheses inside the object
  // A key may start only right after the opening brace or after a top-level ';' or ','. This keeps
  // words inside a member's type from being taken as keys.
  bool expect_key = true;
  for (size_t i = open + 1; i < ts.size(); ++i) {
    const char c = ts[i];
    // Line comment: i jumps to the newline, or to the end when there is none, since std::min turns
    // npos into size. The loop's ++i then steps past it.
    if (c == '/' && i + 1 < ts.size() && ts[i + 1] == '/') {
      i = std::min(ts.find('\n', i), ts.size());
      continue;
    }
    if (c == '/' && i + 1 < ts.size() && ts[i + 1] == '*') {
      i = std::min(ts.find("*/", i + 2), ts.size()) + 1;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // A key candidate is a bare word or a quoted name. It is recognised only at depth 0 and only
    // where a key is expected.
    if (depth == 0 && expect_key && (is_word(c) || c == '\'' || c == '"')) {
      std::string key;
      // The bare-word loop leaves i on the first character that is not part of the word, not on
      // the last character of the word.
      if (is_word(c)) {
        while (i < ts.size() && is_word(ts[i])) key.push_back(ts[i++]);
      } else {
        // Quoted key: characters are copied up to the matching quote, with no escape handling, and
        // the ++i then steps over the closing quote.
        for (++i; i < ts.size() && ts[i] != c; ++i) key.push_back(ts[i]);
        ++i;
      }
      while (i < ts.size() && (std::isspace(static_cast<unsigned char>(ts[i])) || ts[i] == '?')) ++i;
      // Only a word followed by ':' is a member name. The loop's ++i consumes the colon.
      if (i < ts.size() && ts[i] == ':') {
        keys.push_back(std::move(key));
      } else {
        // Stepping back one place makes the loop's ++i land on the character that stopped the
        // scan, so a brace or ';' right after the word is still counted.
        --i;  // not a key after all: read what follows it as usual
      }
      // Whether or not a key was found, the member's type comes next. Words in that type must not
      // start a key until a top-level separator appears.
      expect_key = false;
      continue;
    }
    // Strings and template literals in member types are skipped whole. A backslash skips the
    // character after it, so an escaped quote does not end the string.
    if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < ts.size() && ts[i] != c; ++i) {
        if (ts[i] == '\\') ++i;
      }
      continue;
    }
    // Brackets and parentheses are counted together with braces. A `;` inside a function type's
    // parameters or an object type is then not taken as a top-level separator.
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') {
      // A closer at depth 0 can only be the object's own closing brace, which ends the scan.
      // Anything after it, such as a later type, is never read.
      if (depth == 0) break;  // the object's own closing brace
      --depth;
    }
    // After a nested closer returns to depth 0, the closer itself is neither ';' nor ',', so no
    // key is expected until the separator that follows.
    if (depth == 0) expect_key = c == ';' || c == ',';
  }
  return keys;
}

// The page's typed map of commands and the back end's index name the same commands, so one added
// on one side alone fails here. The window, dialog and opener commands ("plugin:...") are in
// neither: the page reaches them through the host bridge, and the shell allows them itself.
TEST(CommandIndex, ThePageNamesExactlyTheIndexedCommands) {
  // TARN_SOURCE_DIR points the test at the source tree, so the page's own TypeScript file is read
  // at test time. An empty read fails at once rather than reporting every command as missing.
  const std::string ipc = tarn_test::read_file(fs::path(TARN_SOURCE_DIR) / "ui/src/api/ipc.ts");
  ASSERT_FALSE(ipc.empty());
  std::vector<std::string> page = commands_type_keys(ipc);
  ASSERT_FALSE(page.empty()) << "no `type Commands` in ui/src/api/ipc.ts";
  std::vector<std::string> index;
  for (const auto& c : tarn_lib::commands::command_index()) index.emplace_back(c.name);
  // Both lists are sorted because std::set_difference needs sorted input, and adjacent_find only
  // sees equal names when they are neighbours.
  std::sort(page.begin(), page.end());
  std::sort(index.begin(), index.end());
  std::vector<std::string> page_only, index_only;
  // Each difference is collected on its own, so the failure message names which side has the extra
  // command.
  std::set_difference(page.begin(), page.end(), index.begin(), index.end(), std::back_inserter(page_only));
  std::set_difference(index.begin(), index.end(), page.begin(), page.end(), std::back_inserter(index_only));
  EXPECT_TRUE(page_only.empty()) << "in the page's Commands only: " << ::testing::PrintToString(page_only);
  EXPECT_TRUE(index_only.empty()) << "in command_index() only: " << ::testing::PrintToString(index_only);
  // A name written twice in the page's map sits next to itself after sorting, so adjacent_find
  // finds it.
  EXPECT_EQ(std::adjacent_find(page.begin(), page.end()), page.end()) << "a command named twice in the page's map";
}

// A type with its reader beside it, as an area's request types have.
struct Size {
  // Width and height are read as 64-bit integers, with zero until set.
  int64_t width = 0;
  int64_t height = 0;
};

// This is the reader that args.object<Size> uses in the table below: its texts "expected struct
// Size" and "missing field `height`" are the ones the rows expect. Keys are checked in the order
// width, then height, so {"width":1} fails on height. Keys it does not name, such as "x", are
// ignored, and the member order of the JSON does not matter. Duplicate keys are reported by the
// argument reader before this function runs, as the table's last row shows.
tarn_core::Result<Size> from_json(const ordered_json& j, std::type_identity<Size>) {
  // A value that is not an object fails with the shared invalid-type wording, e.g. an array gives
  // "invalid type: array, expected struct Size".
  if (!j.is_object()) return tarn_core::Error(tarn_core::json_type::invalid_type(j, "struct Size"));
  Size s;
  for (const char* key : {"width", "height"}) {
    auto it = j.find(key);
    // A missing key fails on the first one absent. The backquoted field name is part of the text
    // the table compares exactly.
    if (it == j.end()) return tarn_core::Error(std::string("missing field `") + key + "`");
    // Only JSON integers are accepted: a float such as 2.0 or a numeric string fails here.
    if (!it->is_number_integer()) return tarn_core::Error(tarn_core::json_type::invalid_type(*it, "an integer"));
    (std::string(key) == "width" ? s.width : s.height) = it->get<int64_t>();
  }
  return s;
}

// One argument reader per row: the body, what is read, and the exact answer.
struct ArgCase {
  // The command name appears in every error text the reader builds.
  std::string command;
  // The raw request text. It may be empty or not JSON at all, because Args is built from it
  // unparsed.
  std::string body;
  std::string read;  // "string", "optional", "boolean", "strings", "value", "integer", "number", "object"
  // The argument key to read from the body.
  std::string key;
  std::string expected;  // the value as JSON, or the error text
  // True when the read must succeed and `expected` holds the value's JSON dump; false when
  // `expected` holds the error text.
  bool ok;
};

TEST(CommandArgs, DecodingTable) {
  // The rows pin the reader's rules. An empty body and a top-level array count as a missing key.
  // Null is a type error for a required string but means "absent" for an optional one. A duplicate
  // key fails only inside the value being read: repeated "other" keys beside "name" pass. Integers
  // run up to 9223372036854775807, and one more is an invalid value. 2.0 is a float, not an
  // integer. A number read of 3 comes back as the double 3.0, which dumps as "3.0".
  const std::vector<ArgCase> cases = {
      {"settings_set", R"({"name":"APP_THEME"})", "string", "value",
       "invalid args `value` for command `settings_set`: command settings_set missing required key value", false},
      {"settings_set", R"({})", "string", "name",
       "invalid args `name` for command `settings_set`: command settings_set missing required key name", false},
      {"settings_set", "", "string", "name",
       "invalid args `name` for command `settings_set`: command settings_set missing required key name", false},
      {"settings_set", "[]", "string", "name",
       "invalid args `name` for command `settings_set`: command settings_set missing required key name", false},
      {"settings_set", R"({"name":5})", "string", "name",
       "invalid args `name` for command `settings_set`: invalid type: integer 5, expected a string", false},
      {"settings_set", R"({"name":null})", "string", "name",
       "invalid args `name` for command `settings_set`: invalid type: null, expected a string", false},
      {"settings_set", R"({"name":"A","name":"B"})", "string", "name",
       "invalid args `name` for command `settings_set`: duplicate key name", false},
      {"settings_set", R"({"name":"A","other":1,"other":2})", "string", "name", R"("A")", true},
      {"settings_set", R"({"name":"","x":[1,{"y":2}]})", "string", "name", R"("")", true},
      {"usage_set", R"({"enabled":"true"})", "boolean", "enabled",
       "invalid args `enabled` for command `usage_set`: invalid type: string \"true\", expected a boolean", false},
      {"usage_set", R"({"enabled":1.5})", "boolean", "enabled",
       "invalid args `enabled` for command `usage_set`: invalid type: floating point 1.5, expected a boolean", false},
      {"usage_set", R"({"enabled":false})", "boolean", "enabled", "false", true},
      {"video_setup", R"({})", "optional", "modelId", "null", true},
      {"video_setup", R"({"modelId":null})", "optional", "modelId", "null", true},
      {"video_setup", R"({"modelId":"m1"})", "optional", "modelId", R"("m1")", true},
      {"video_setup", R"({"modelId":true})", "optional", "modelId",
       "invalid args `modelId` for command `video_setup`: invalid type: boolean true, expected a string", false},
      {"train_look_thumbs", R"({"paths":["a","b"]})", "strings", "paths", R"(["a","b"])", true},
      {"train_look_thumbs", R"({"paths":["a",1]})", "strings", "paths",
       "invalid args `paths` for command `train_look_thumbs`: invalid type: integer 1, expected a string", false},
      {"train_look_thumbs", R"({"paths":{}})", "strings", "paths",
       "invalid args `paths` for command `train_look_thumbs`: invalid type: object, expected an array of strings", false},
      {"chat_save", R"({"chat":null})", "value", "chat", "null", true},
      {"chat_save", R"({"chat":{"id":"a","m":[{"k":1}]}})", "value", "chat", R"({"id":"a","m":[{"k":1}]})", true},
      {"chat_save", R"({"chat":{"id":"a","id":"b"}})", "value", "chat",
       "invalid args `chat` for command `chat_save`: duplicate key id", false},
      {"chat_save", R"({"chat":[{"t":1,"t":2}]})", "value", "chat",
       "invalid args `chat` for command `chat_save`: duplicate key t", false},
      {"chat_save", R"({})", "value", "chat",
       "invalid args `chat` for command `chat_save`: command chat_save missing required key chat", false},
      {"video_submit", R"({"seed":-12})", "integer", "seed", "-12", true},
      {"video_submit", R"({"seed":9223372036854775807})", "integer", "seed", "9223372036854775807", true},
      {"video_submit", R"({"seed":9223372036854775808})", "integer", "seed",
       "invalid args `seed` for command `video_submit`: invalid value: integer 9223372036854775808, expected a 64-bit integer",
       false},
      {"video_submit", R"({"seed":2.0})", "integer", "seed",
       "invalid args `seed` for command `video_submit`: invalid type: floating point 2.0, expected an integer", false},
      {"video_submit", R"({"seed":"7"})", "integer", "seed",
       "invalid args `seed` for command `video_submit`: invalid type: string \"7\", expected an integer", false},
      {"video_submit", R"({})", "integer", "seed",
       "invalid args `seed` for command `video_submit`: command video_submit missing required key seed", false},
      {"picture_make", R"({"strength":0.25})", "number", "strength", "0.25", true},
      {"picture_make", R"({"strength":3})", "number", "strength", "3.0", true},
      {"picture_make", R"({"strength":null})", "number", "strength",
       "invalid args `strength` for command `picture_make`: invalid type: null, expected a number", false},
      {"train_start_look", R"({"request":{"height":480,"width":832,"x":1}})", "object", "request",
       R"({"width":832,"height":480})", true},
      {"train_start_look", R"({"request":[1]})", "object", "request",
       "invalid args `request` for command `train_start_look`: invalid type: array, expected struct Size", false},
      {"train_start_look", R"({"request":{"width":1}})", "object", "request",
       "invalid args `request` for command `train_start_look`: missing field `height`", false},
      {"train_start_look", R"({"request":{"width":1,"height":2,"width":3}})", "object", "request",
       "invalid args `request` for command `train_start_look`: duplicate key width", false},
  };
  // Each row builds a fresh Args from its command and body. The read named in the row goes through
  // the matching reader, and the outcome is turned into text for comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    tarn_lib::commands::Args args(c.command, c.body);
    std::optional<std::string> got_value;
    std::optional<std::string> got_error;
    // Generic over each reader's Result type. Success is dumped through the row's converter and
    // failure keeps the message, so every reader ends up in the same two optionals.
    auto take = [&](auto r, auto to_json) {
      if (r.ok()) {
        got_value = to_json(r.value());
      } else {
        got_error = r.error().message();
      }
    };
    // The read names are compared one by one, and each row matches exactly one of them.
    if (c.read == "string") take(args.string(c.key), [](const std::string& s) { return ordered_json(s).dump(); });
    if (c.read == "optional") {
      take(args.optional_string(c.key), [](const std::optional<std::string>& s) {
        return s ? ordered_json(*s).dump() : std::string("null");
      });
    }
    if (c.read == "boolean") take(args.boolean(c.key), [](bool b) { return ordered_json(b).dump(); });
    if (c.read == "strings") take(args.strings(c.key), [](const std::vector<std::string>& v) { return ordered_json(v).dump(); });
    if (c.read == "value") take(args.value(c.key), [](const ordered_json& v) { return v.dump(); });
    if (c.read == "integer") take(args.integer(c.key), [](int64_t v) { return ordered_json(v).dump(); });
    if (c.read == "number") take(args.number(c.key), [](double v) { return ordered_json(v).dump(); });
    // object<Size> goes through the from_json above. The converter writes width before height, so
    // the expected dump fixes that order regardless of the body's order.
    if (c.read == "object") {
      take(args.object<Size>(c.key), [](const Size& v) { return ordered_json{{"width", v.width}, {"height", v.height}}.dump(); });
    }
    // Catches a misspelled read name in a row: nothing would have been set otherwise.
    ASSERT_TRUE(got_value || got_error) << "no reader " << c.read;
    if (c.ok) {
      // If the read should succeed but failed, the error is printed. The assertion above
      // guarantees got_error holds a value in that case.
      ASSERT_TRUE(got_value) << *got_error;
      EXPECT_EQ(*got_value, c.expected);
    } else {
      // If the read should fail but succeeded, the value is printed for the same reason.
      ASSERT_TRUE(got_error) << *got_value;
      EXPECT_EQ(*got_error, c.expected);
    }
  }
}

// Constructing Args from a truncated body does not fail. The parse error appears only when a key
// is read, carrying the parser's position. The body `{"name":` has 8 characters, so input ends at
// column 9.
TEST(CommandArgs, UnreadableBodyFailsOnlyWhenAKeyIsRead) {
  tarn_lib::commands::Args args("settings_set", "{\"name\":");
  auto r = args.string("name");
  ASSERT_FALSE(r.ok());
  // rfind(prefix, 0) == 0 is a starts-with check, leaving the parser's further wording free.
  EXPECT_EQ(r.error().message().rfind("invalid args `name` for command `settings_set`: parse error at line 1, column 9", 0), 0u)
      << r.error().message();
}

// A busy check that returns the same fixed answer on every call: a reason to delay quitting, no
// reason (an empty optional), or an error.
class BusyFake : public tarn_core::BusyCheck {
 public:
  explicit BusyFake(tarn_core::Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  tarn_core::Result<std::optional<std::string>> busy() override { return answer_; }

 private:
  tarn_core::Result<std::optional<std::string>> answer_;
};

// The real dispatcher in a headless shell over a temporary home, called as the host calls it.
class Commands : public tarn_test::AppCommandsTest {
 protected:
  // Each test starts the shell first, so ipc and refusal go through the real dispatcher.
  void SetUp() override { serve(); }
};

TEST_F(Commands, UnknownNames) {
  // Names must match exactly. A different letter case, one letter more or less, the empty name and
  // a longer name sharing a prefix are all unknown. The empty name gives "Command  not found" with
  // two spaces.
  for (std::string name : {"nope", "Settings_all", "settings_alls", "settings_al", "", "train_start_lookup"}) {
    EXPECT_EQ(refusal(name), "Command " + name + " not found");
  }
}

// The look request's reader answers in its own words inside the argument error; a request it reads
// reaches the trainer, which refuses it on this home without training tools.
TEST_F(Commands, LookRequestArguments) {
  // Each refusal starts with the shared argument prefix. The rest is the look request reader's own
  // wording, which says "duplicate field" for its own members but "duplicate key" for nested
  // values and for the outer body.
  const std::string prefix = "invalid args `request` for command `train_start_look`: ";
  // The text the trainer answers once the request has been read. On this home there are no
  // training tools, so every readable request ends here.
  const std::string read = "Set up video training first.";
  // The request may be an object or an array of exactly 4 elements in the order name, files,
  // fromRun, epochs, as the array rows show. epochs is an unsigned 32-bit value: 4294967295 is
  // read, 4294967296 is refused. Repeated unknown keys such as "x" are ignored unless a known
  // field repeats. Path texts such as "../x" or a newline are not judged by the reader.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", prefix + "command train_start_look missing required key request"},
      {R"({"request":null})", prefix + "invalid type: null, expected struct LookRequest"},
      {R"({"request":"x"})", prefix + "invalid type: string \"x\", expected struct LookRequest"},
      {R"({"request":{}})", prefix + "missing field `name`"},
      {R"({"request":{"files":[]}})", prefix + "missing field `name`"},
      {R"({"request":{"name":"a","name":"b"}})", prefix + "duplicate field `name`"},
      {R"({"request":{"name":"a","epochs":1,"files":[],"epochs":2}})", prefix + "duplicate field `epochs`"},
      {R"({"request":{"name":"a","x":1,"x":2,"fromRun":null,"fromRun":"r"}})", prefix + "duplicate field `fromRun`"},
      {R"({"request":{"name":"a","files":[{"k":1,"k":2}]}})", prefix + "duplicate key k"},
      {R"({"request":{"name":"a"},"request":{"name":"b"}})", prefix + "duplicate key request"},
      {R"({"request":{"name":5}})", prefix + "invalid type: integer 5, expected a string"},
      {R"({"request":{"name":"a","files":"x.mp4"}})", prefix + "invalid type: string \"x.mp4\", expected a sequence"},
      {R"({"request":{"name":"a","files":null}})", prefix + "invalid type: null, expected a sequence"},
      {R"({"request":{"name":"a","files":["x",7]}})", prefix + "invalid type: integer 7, expected a string"},
      {R"({"request":{"name":"a","fromRun":false}})", prefix + "invalid type: boolean false, expected a string"},
      {R"({"request":{"name":"a","epochs":-1}})", prefix + "invalid value: integer -1, expected u32"},
      {R"({"request":{"name":"a","epochs":4294967296}})", prefix + "invalid value: integer 4294967296, expected u32"},
      {R"({"request":{"name":"a","epochs":18446744073709551615}})",
       prefix + "invalid value: integer 18446744073709551615, expected u32"},
      {R"({"request":{"name":"a","epochs":2.5}})", prefix + "invalid type: floating point 2.5, expected u32"},
      {R"({"request":{"name":"a","epochs":"3"}})", prefix + "invalid type: string \"3\", expected u32"},
      {R"({"request":["a"]})", prefix + "invalid length 1, expected struct LookRequest with 4 elements"},
      {R"({"request":["a",[],null,null,5]})", prefix + "invalid length 5, expected struct LookRequest with 4 elements"},
      {R"({"request":["a",[],null,-3]})", prefix + "invalid value: integer -3, expected u32"},
      {R"({"request":[null,[],null,null]})", prefix + "invalid type: null, expected a string"},
      {R"({"request":["a",[],null,null]})", read},
      {R"({"request":["a",["/x.mp4"],"r1",4294967295]})", read},
      {R"({"request":{"epochs":null,"fromRun":null,"name":"a","other":[1,{"y":2}]}})", read},
      {R"({"request":{"name":"a","x":1,"x":2}})", read},
      {R"({"request":{"name":"a","files":["\n","../x"],"fromRun":"../x"}})", read},
  };
  // Every body goes through the full dispatcher, so the text compared is exactly what the page
  // would see.
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(refusal("train_start_look", body), expected);
  }
  // No refused or unreadable request left a run behind, and the runs folder was never even
  // created.
  EXPECT_TRUE(core_->trainer()->runs().empty());
  EXPECT_FALSE(fs::exists(core_->trainer()->folder() / "runs"));
}

TEST_F(Commands, ArgumentErrorsThroughTheDispatcher) {
  // The reader reports the first missing key it reads. Here "name" is present and "value" is not.
  EXPECT_EQ(refusal("settings_set", R"({"name":"APP_THEME"})"),
            "invalid args `value` for command `settings_set`: command settings_set missing required key value");
  // The duplicated "name" is refused even though "value" is present, so nothing is stored.
  EXPECT_EQ(refusal("settings_set", R"({"name":"APP_THEME","name":"IS_PRIVATE_MODE","value":"x"})"),
            "invalid args `name` for command `settings_set`: duplicate key name");
  // Nothing ran: the setting keeps its default.
  EXPECT_EQ(core_->settings()->get("APP_THEME"), "Light");
  // Commands without arguments ignore whatever is sent, even a body that is not JSON.
  for (std::string body : {"{}", R"({"x":1,"x":2})", "{not json", "", "[1]"}) {
    // Each body, including a repeated key, text that is not JSON and an array, is answered 200.
    // The answer is the notice page as a JSON string.
    auto r = ipc("app_eula", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body.rfind("\"<!DOCTYPE html>", 0), 0u) << body;
    EXPECT_EQ(ipc("app_notices", body).body.rfind("\"<!DOCTYPE html>", 0), 0u) << body;
  }
}

TEST_F(Commands, AppInfo) {
  // An unknown key in the body is ignored.
  auto r = ipc("app_info", R"({"ignored":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer is compared as an exact dump of an ordered_json. The member order build, label,
  // home is therefore checked as well as the values, and the label joins the version, the commit
  // and the date part of the build time.
  EXPECT_EQ(r.body, ordered_json({{"build", {{"version", "0.5.52"}, {"commit", "8d3d99c"}, {"time", "2026-10-28T18:55:24Z"}}},
                                  {"label", "0.5.52 (8d3d99c, 2026-10-28)"},
                                  {"home", home().string()}})
                        .dump());
}

TEST_F(Commands, SettingsRoundTripPublishesTheName) {
  // The defaults hold 13 settings, listed in sorted key order, so APP_THEME comes first. Usage
  // sharing starts as the text "true".
  auto all = ordered_json::parse(ipc("settings_all").body);
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.begin().key(), "APP_THEME");
  EXPECT_EQ(all["SHARE_USAGE"], "true");

  // The subscription is made before the set, so the event it publishes is waiting for try_recv.
  auto rx = tarn_core::ui_events::subscribe();
  // Keys arrive in any order and unknown keys such as "extra" are ignored. The answer is the JSON
  // null.
  auto r = ipc("settings_set", R"({"value":"Dark","name":"APP_THEME","extra":[1,2]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, tarn_core::ui_events::Received::Kind::Message);
  EXPECT_EQ(got.event.name, "settings");
  // The event carries only the name of the setting. The page has to ask again for the value.
  EXPECT_EQ(got.event.payload->dump(), R"({"name":"APP_THEME"})");
  // The saved file is pretty-printed, with a space after each colon, and holds the new value.
  EXPECT_NE(tarn_test::read_file(home() / "data/settings.json").find("\"APP_THEME\": \"Dark\""), std::string::npos);
  EXPECT_EQ(ordered_json::parse(ipc("settings_all").body)["APP_THEME"], "Dark");

  // Any key is taken, the empty one too, and the value is stored as sent.
  EXPECT_EQ(ipc("settings_set", R"({"name":"","value":"  spaced  "})").body, "null");
  // The empty key is stored as a 14th setting and, sorting before "APP_THEME", becomes the first
  // key; the value keeps its spaces.
  all = ordered_json::parse(ipc("settings_all").body);
  EXPECT_EQ(all.size(), 14u);
  EXPECT_EQ(all.begin().key(), "");
  EXPECT_EQ(all[""], "  spaced  ");
}

TEST_F(Commands, SettingsSetWhoseSaveFailsAnswersTheOutermostMessage) {
  // A folder where the settings file goes: the save cannot replace it.
  fs::remove(home() / "data/settings.json");
  // A directory with content at the file's path cannot be replaced by the save, so the write
  // fails.
  fs::create_directories(home() / "data/settings.json/inside");
  auto rx = tarn_core::ui_events::subscribe();
  // The refusal holds only the outermost context. It starts with "Could not ", names the data
  // folder in display form, and leaves out the causes that would follow ": ".
  const std::string message = refusal("settings_set", R"({"name":"APP_THEME","value":"Dark"})");
  EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
  EXPECT_NE(message.find(tarn_core::display_path(home() / "data")), std::string::npos) << message;
  EXPECT_EQ(message.find(": "), std::string::npos) << "causes left out: " << message;
  // A failed save publishes no settings event.
  EXPECT_EQ(rx.try_recv().kind, tarn_core::ui_events::Received::Kind::Empty);
  // The value held in memory still changes, even though the file was not written.
  EXPECT_EQ(ordered_json::parse(ipc("settings_all").body)["APP_THEME"], "Dark");
}

// What the update commands answer and publish; the updater's own behaviour has its tests beside it.
TEST_F(Commands, UpdateCommands) {
  // Drains every pending message into name and payload pairs, stopping at the first receive that
  // is not a message.
  auto events = [](tarn_core::ui_events::Receiver& rx) {
    std::vector<std::pair<std::string, ordered_json>> out;
    for (auto got = rx.try_recv(); got.kind == tarn_core::ui_events::Received::Kind::Message; got = rx.try_recv())
      out.emplace_back(got.event.name, *got.event.payload);
    return out;
  };
  auto status = ordered_json::parse(ipc("update_status").body);
  // The update status reports the channel and the same build label as app_info.
  EXPECT_EQ(status["channel"], "stable");
  EXPECT_EQ(status["buildLabel"], "0.5.52 (8d3d99c, 2026-10-28)");

  auto rx = tarn_core::ui_events::subscribe();
  // Snoozing answers null and publishes exactly one "update" event with "snoozed" set.
  EXPECT_EQ(ipc("update_snooze").body, "null");
  auto got = events(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "update");
  EXPECT_TRUE(got[0].second["snoozed"]);

  // Called with no body, the channel argument is missing and refused with the usual argument
  // wording.
  EXPECT_EQ(refusal("update_set_channel"),
            "invalid args `channel` for command `update_set_channel`: command update_set_channel missing required key channel");
  // The channel is stored in lower case: "DEV" becomes "dev".
  EXPECT_EQ(ipc("update_set_channel", R"({"channel":"DEV"})").body, "null");
  EXPECT_EQ(core_->settings()->get("UPDATE_CHANNEL"), "dev");
  got = events(rx);
  // Changing the channel publishes a settings event naming UPDATE_CHANNEL. The update event for
  // the dropped offer comes first, as the check on got[0] requires.
  const auto settings_event = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.first == "settings"; });
  ASSERT_NE(settings_event, got.end());
  EXPECT_EQ(settings_event->second.dump(), R"({"name":"UPDATE_CHANNEL"})");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].first, "update") << "the dropped offer is published before the setting";

  // A save that fails answers its outermost message and publishes no setting.
  fs::remove(home() / "data/settings.json");
  // Same failing-save setup as the settings test: a directory stands where the file goes.
  fs::create_directories(home() / "data/settings.json/inside");
  (void)events(rx);
  // The failing save answers only its outermost message, and the loop after it checks that no
  // settings event is among what was published.
  const std::string message = refusal("update_set_channel", R"({"channel":"stable"})");
  EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
  EXPECT_EQ(message.find(": "), std::string::npos) << "causes left out: " << message;
  for (const auto& e : events(rx)) EXPECT_NE(e.first, "settings");
}

TEST_F(Commands, EraseEverything) {
  // No log yet.
  EXPECT_EQ(ipc("app_erase_everything").body, "null");
  // A log line, an unlisted setting and a changed theme are all laid down, so the erase has
  // something of each to remove.
  tarn_test::write_file(home() / "logs/tarn.log", "a line\n");
  ASSERT_TRUE(core_->settings()->set("train.folder", "/somewhere"));
  ASSERT_TRUE(core_->settings()->set("APP_THEME", "Paper"));
  // The body is ignored by this command.
  auto r = ipc("app_erase_everything", R"({"ignored":1})");
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(home() / "logs/tarn.log"));
  // The expected answer is built from the declared settings through a std::map, so the keys are
  // sorted. It is copied into an ordered_json to keep that order in the dump.
  std::map<std::string, std::string> defaults;
  for (auto s : tarn_core::settings::kSettings) {
    defaults[std::string(tarn_core::settings::key(s))] = std::string(tarn_core::settings::default_value(s));
  }
  ordered_json sorted = ordered_json::object();
  for (const auto& [k, v] : defaults) sorted[k] = v;
  EXPECT_EQ(r.status, 200);
  // Every declared setting is back at its default, and the unlisted "train.folder" is gone.
  EXPECT_EQ(ipc("settings_all").body, sorted.dump());

  // A reset that cannot save answers its outermost message.
  fs::remove(home() / "data/settings.json");
  // The erase cannot save the reset settings, so it answers only the outermost message.
  fs::create_directories(home() / "data/settings.json/inside");
  const std::string message = refusal("app_erase_everything");
  EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
  EXPECT_EQ(message.find(": "), std::string::npos) << message;
}

TEST_F(Commands, UsageSwitchAndNotice) {
  // A usage count is recorded and the install id is kept, so both can be compared after sharing is
  // switched off.
  core_->usage()->record(tarn_core::usage::Tool::VideoClip, 2, 1);
  const std::string install = core_->usage()->stored().install;
  auto rx = tarn_core::ui_events::subscribe();
  // Switching sharing off publishes the SHARE_USAGE settings event, stores "false", clears the
  // recorded counts and keeps the install id.
  EXPECT_EQ(ipc("usage_set", R"({"enabled":false})").body, "null");
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, tarn_core::ui_events::Received::Kind::Message);
  EXPECT_EQ(got.event.name, "settings");
  EXPECT_EQ(got.event.payload->dump(), R"({"name":"SHARE_USAGE"})");
  EXPECT_EQ(core_->settings()->get("SHARE_USAGE"), "false");
  EXPECT_TRUE(core_->usage()->stored().counts.empty());
  EXPECT_EQ(core_->usage()->stored().install, install);

  // Marking the notice seen stores "true" but publishes nothing, as the receive after it shows.
  EXPECT_EQ(ipc("usage_notice_seen", R"({"ignored":1})").body, "null");
  EXPECT_EQ(core_->settings()->get("USAGE_NOTICE_SHOWN"), "true");
  EXPECT_EQ(rx.try_recv().kind, tarn_core::ui_events::Received::Kind::Empty);

  // A settings file that cannot be saved: both answer the whole chain and publish nothing.
  fs::remove(home() / "data/settings.json");
  fs::create_directories(home() / "data/settings.json/inside");
  // Both commands get the same body; usage_notice_seen ignores it. Unlike settings_set, these
  // answer the full chain, so ": " with a cause appears.
  for (const char* command : {"usage_notice_seen", "usage_set"}) {
    SCOPED_TRACE(command);
    const std::string message = refusal(command, R"({"enabled":true})");
    EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
    EXPECT_NE(message.find(": "), std::string::npos) << "with its causes: " << message;
  }
  EXPECT_EQ(rx.try_recv().kind, tarn_core::ui_events::Received::Kind::Empty);
}

TEST_F(Commands, EraseEverythingStartsTheUsageRecordAfreshEvenWhenTheSettingsCannotBeReset) {
  // The erase runs while the settings file cannot be saved. The usage record is still started
  // afresh, with a new install id and no counts.
  core_->usage()->record(tarn_core::usage::Tool::ModelsDownload, 1, 0);
  const std::string before = core_->usage()->stored().install;
  fs::remove(home() / "data/settings.json");
  fs::create_directories(home() / "data/settings.json/inside");
  refusal("app_erase_everything");
  const auto after = core_->usage()->stored();
  EXPECT_NE(after.install, before);
  EXPECT_TRUE(after.counts.empty());
  // The usage file on disk reads back equal to the record held in memory, so the fresh record was
  // written.
  EXPECT_EQ(tarn_core::usage::parse_stored(tarn_test::read_file(home() / "data/usage.json")), after);
}

TEST_F(Commands, QuitCheckAsksTheChecksInOrder) {
  // With no checks registered, the answer is an empty list.
  EXPECT_EQ(ipc("app_quit_check").body, "[]");
  // Registration order sets the order of the reasons in the answer. Two checks give the same
  // reason and it appears once; the check that fails and the check with no reason add nothing.
  core_->busy()->register_check("RuntimeManager", std::make_shared<BusyFake>(std::optional<std::string>("a model is downloading")));
  core_->busy()->register_check("ModelDownloadService", std::make_shared<BusyFake>(std::optional<std::string>("a model is downloading")));
  core_->busy()->register_check("VideoStudio", std::make_shared<BusyFake>(std::optional<std::string>("a clip is rendering")));
  core_->busy()->register_check("Trainer", std::make_shared<BusyFake>(tarn_core::Error("state unreadable")));
  core_->busy()->register_check("Chat", std::make_shared<BusyFake>(std::optional<std::string>()));
  EXPECT_EQ(ipc("app_quit_check").body, R"(["a model is downloading","a clip is rendering"])");
}

TEST_F(Commands, QuitEndsTheLoopWithZero) {
  int code = -1;
  // run blocks until the loop ends, so it runs on its own thread while app_quit is sent from this
  // one.
  std::thread runner([&] { code = shell_->run({}); });
  auto r = ipc("app_quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  // join returns only once the quit has ended the loop, and code then holds run's return value,
  // which must be 0.
  runner.join();
  EXPECT_EQ(code, 0);
}

// Every area registers against the index: the union is what the shell is told it can run.
TEST(CommandRegistry, TheAreasRegisterIndexedCommandsWithTheIndexKinds) {
  // A real App over a temporary home, so every area can build its handlers.
  tarn_test::TempDir temp;
  auto core = tarn_core::app::App::create(tarn_core::Paths::at(temp / "home"));
  ASSERT_TRUE(core) << core.error().full();
  // The union of all the areas' registrations. It leaves out commands that are in the index but
  // not registered here.
  const auto registry = tarn_lib::commands::registry(*core);
  const auto names = registry->names();
  const std::set<std::string_view> registered(names.begin(), names.end());
  // names() is a list. If a name were registered twice, the set built from it would be smaller
  // than the list.
  EXPECT_EQ(registered.size(), names.size()) << "a name registered twice";
  EXPECT_EQ(registered, (std::set<std::string_view>{"app_info", "app_quit", "app_eula", "app_notices",
                                                     "app_quit_check", "app_erase_everything", "settings_all",
                                                     "settings_set", "runtime_init", "runtime_status",
                                                     "runtime_gpu_load", "gpu_snapshot", "runtime_downloads",
                                                     "runtime_refresh_models", "usage_overview", "usage_set",
                                                     "usage_notice_seen", "update_status", "update_check",
                                                     "update_start", "update_cancel", "update_snooze",
                                                     "update_set_channel", "train_state", "train_runs",
                                                     "train_stop", "train_delete", "train_log", "train_open_folder",
                                                     "train_set_folder", "train_look_thumbs", "train_reveal_model",
                                                     "train_start_look",
                                                     "train_install_video", "train_install_video_cancel",
                                                     "train_install_video_clear", "chat_setup", "chat_prepare", "chat_complete", "chat_stop",
                                                     "chat_list", "chat_get", "chat_save", "chat_delete",
                                                     "picture_setup", "picture_make", "picture_cancel",
                                                     "picture_open", "picture_reveal",
                                                     "video_submit", "video_clips", "video_cancel", "video_delete",
                                                     "video_open", "video_reveal", "video_open_folder", "video_setup",
                                                     "video_download_state", "video_download", "video_download_pause",
                                                     "video_download_resume", "video_download_cancel"}));
  // A dispatcher built with an empty cancellation token, used only to ask each name's kind.
  const auto d = tarn_lib::commands::dispatcher(registry, {});
  std::set<std::string_view> indexed;
  for (const auto& c : tarn_lib::commands::command_index()) {
    SCOPED_TRACE(std::string(c.name));
    indexed.insert(c.name);
    // The shell knows only two kinds: AtOnce stays AtOnce, and every task kind, pool and
    // own-pool-step included, becomes Task. An unregistered indexed name has no kind.
    const auto kind = d.kind(c.name);
    if (!registered.count(c.name)) {
      EXPECT_FALSE(kind);
      continue;
    }
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, c.kind == Kind::AtOnce ? tarn_shell::CommandKind::AtOnce : tarn_shell::CommandKind::Task);
  }
  // The reverse check: every registered name must also be in the index.
  for (auto name : registered) EXPECT_TRUE(indexed.count(name)) << name;
}

TEST(CommandRegistry, RefusesARegistrationTheIndexDoesNotAllow) {
  using tarn_lib::commands::Call;
  // A handler that always answers null. Only registration is tested, so it never runs.
  const auto none = [](const Call&) -> tarn_core::Result<ordered_json> { return ordered_json(nullptr); };
  struct Case {
    const char* name;
    std::string_view command;
    Kind kind;
  } cases[] = {
      {"a name outside the index", "app_infos", Kind::AtOnce},
      {"another letter case", "App_info", Kind::AtOnce},
      {"a task registered as answered at once", "video_delete", Kind::AtOnce},
      {"a pool task registered as a plain task", "video_delete", Kind::Task},
      {"a second handler", "app_info", Kind::AtOnce},
  };
  // A fresh registry holding the one allowed app_info, so the last case is a second registration
  // of the same name.
  tarn_lib::commands::Registry registry;
  registry.add("app_info", Kind::AtOnce, none);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each refusal throws std::logic_error at add time. That covers a name outside the index,
    // another letter case, a kind that differs from the index (video_delete is a pool task) and a
    // repeated name.
    EXPECT_THROW(registry.add(c.command, c.kind, none), std::logic_error);
  }
  // The refused additions left nothing behind.
  EXPECT_EQ(registry.names(), (std::vector<std::string_view>{"app_info"}));
}

// The one rule for how much of an error the page is told, by command.
TEST(CommandAnswers, ErrorTextFollowsTheCommand) {
  // An error whose outermost message is the context "Could not write ..." and whose cause is the
  // device error beneath it.
  const tarn_core::Error chain = tarn_core::Error("No space left on device").context("Could not write /h/data/x.json");
  struct Case {
    std::string_view command;
    std::string message;
  } cases[] = {
      {"settings_set", "Could not write /h/data/x.json"},
      {"app_erase_everything", "Could not write /h/data/x.json"},
      {"picture_make", "Could not write /h/data/x.json"},
      {"update_set_channel", "Could not write /h/data/x.json"},
      {"app_info", "Could not write /h/data/x.json"},
      {"video_submit", "Could not write /h/data/x.json"},
      {"chat_complete", "Could not write /h/data/x.json: No space left on device"},
      {"usage_set", "Could not write /h/data/x.json: No space left on device"},
      {"usage_notice_seen", "Could not write /h/data/x.json: No space left on device"},
      {"train_install_video", "Could not write /h/data/x.json: No space left on device"},
      {"video_delete", "Could not write /h/data/x.json: No space left on device"},
      {"train_look_thumbs", "Could not write /h/data/x.json: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    const auto* info = tarn_lib::commands::find_command(c.command);
    ASSERT_NE(info, nullptr);
    // answer turns an error into a failed answer whose body is plain text, not JSON.
    const auto a = tarn_lib::commands::answer(*info, chain);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.message);
  }
  // A result the writer refuses answers the writer's own words, without the library's tag.
  const auto bad = tarn_lib::commands::answer(*tarn_lib::commands::find_command("app_info"), ordered_json("\xff"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body.rfind("invalid UTF-8 byte", 0), 0u) << bad.body;
}

// Commands registered here over a shell of their own, with the application's shutdown token.
class TaskCommands : public ::testing::Test {
 protected:
  // First: put back once the shell below has gone.
  tarn_test::RuntimeGuard runtime_;

  // A real App gives the shutdown token; the registries are built by each test.
  void SetUp() override {
    auto core = tarn_core::app::App::create(tarn_core::Paths::at(temp_ / "home"));
    ASSERT_TRUE(core) << core.error().full();
    core_ = *core;
  }

  // A headless shell on port 0, using the test's registry. The dispatcher carries the App's
  // shutdown token, so core_->shutdown() reaches running tasks, as the quitting test relies on.
  void serve(std::shared_ptr<tarn_lib::commands::Registry> registry) {
    auto ctx = tarn_lib::generate_context(temp_ / "home");
    ctx.assets = &tarn_shell::fixture_assets();
    tarn_shell::Builder b;
    // The runtime folder sits inside the temporary home, so nothing is written outside it.
    b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(temp_ / "home" / "runtime");
    b.dispatcher(tarn_lib::commands::dispatcher(std::move(registry), core_->shutdown_token()));
    auto shell = b.build(std::move(ctx));
    ASSERT_TRUE(shell) << shell.error().full();
    shell_ = *shell;
  }

  // Declared before core_ and shell_, so it is destroyed after them: the home stays on disk while
  // the app and shell shut down.
  tarn_test::TempDir temp_;
  std::shared_ptr<tarn_core::app::App> core_;
  std::shared_ptr<tarn_shell::Shell> shell_;
};

// The thread's name as pthread sees it. The buffer is zeroed, so a failing call yields the empty
// string.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(TaskCommands, APoolCommandRunsOnTheBlockingPoolAndAnswersTheWholeChain) {
  using tarn_core::Result;
  using tarn_lib::commands::Call;
  auto registry = std::make_shared<tarn_lib::commands::Registry>();
  // Each handler answers the name of the thread it ran on, showing where each kind of command
  // runs.
  registry->add("video_delete", Kind::TaskPool, [](const Call&) -> Result<ordered_json> { return thread_name(); });
  registry->add("chat_get", Kind::TaskPool, [](const Call& call) -> Result<ordered_json> {
    // TARN_TRY returns the argument error from the handler, so a bad id becomes the command's
    // refusal.
    const std::string id = TARN_TRY(call.args.string("id"));
    return tarn_core::Error("No such file or directory").context("Could not read /x/" + id);
  });
  // One handler throws a standard exception and another throws a plain int, covering both kinds of
  // escape from a handler.
  registry->add("chat_list", Kind::TaskPool, [](const Call&) -> Result<ordered_json> { throw std::runtime_error("boom"); });
  registry->add("chat_delete", Kind::TaskPool, [](const Call&) -> Result<ordered_json> { throw 3; });
  registry->add("video_submit", Kind::Task, [](const Call&) -> Result<ordered_json> { return thread_name(); });
  serve(registry);

  struct Case {
    std::string command;
    std::string body;
    int status;
    // Task failures that escaped as exceptions come back as "task <n>" plus the rest, where n
    // varies, so only the rest is compared.
    std::string answer;  // the whole body, or what follows "task <n>" in a refusal
  } cases[] = {
      {"video_delete", "{}", 200, R"("tarn-blocking")"},
      {"video_submit", "{}", 200, R"("tarn-task")"},
      {"chat_get", R"({"id":"y"})", 400, R"("Could not read /x/y: No such file or directory")"},
      {"chat_get", R"({"id":1})", 400, R"("invalid args `id` for command `chat_get`: invalid type: integer 1, expected a string")"},
      {"chat_list", "{}", 400, R"( panicked with message \"boom\"")"},
      {"chat_delete", "{}", 400, R"( panicked")"},
  };
  // A pool command answers "tarn-blocking", a plain task answers "tarn-task". An error or argument
  // refusal from a pool task answers 400 with the full chain. A thrown exception answers 400 with
  // "panicked", plus the what() text when it is a std::exception.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    const auto r = shell_->handle_ipc(c.command, c.body);
    EXPECT_EQ(r.status, c.status);
    // Bodies not starting with the quote and "task " are compared whole.
    if (r.body.rfind("\"task ", 0) != 0) {
      EXPECT_EQ(r.body, c.answer);
      continue;
    }
    // The digits start after the 6 characters `"task `. For `"task 12 panicked"` the first
    // non-digit is at 8, leaving ` panicked"`.
    const size_t digits = r.body.find_first_not_of("0123456789", 6);
    // A result of 6 would mean no digits at all after "task ".
    EXPECT_GT(digits, 6u) << r.body;
    EXPECT_EQ(r.body.substr(digits), c.answer);
  }
}

TEST_F(TaskCommands, QuittingCancelsARunningTask) {
  using tarn_core::Result;
  using tarn_lib::commands::Call;
  std::promise<void> started;
  auto registry = std::make_shared<tarn_lib::commands::Registry>();
  // started is set from inside the handler, so the shutdown below happens only after the task is
  // running.
  registry->add("runtime_init", Kind::Task, [&started](const Call& call) -> Result<ordered_json> {
    started.set_value();
    // Far longer than any test runs: only the cancel ends it.
    if (!tarn_core::rt::sleep_for(std::chrono::hours(1), call.token)) return tarn_core::Error("stopped by the quit");
    return ordered_json("slept");
  });
  serve(registry);
  // handle_ipc blocks until the task ends, so it runs on another thread while this one shuts the
  // App down.
  auto reply = std::async(std::launch::async, [&] { return shell_->handle_ipc("runtime_init", "{}"); });
  started.get_future().wait();
  // Cancels the shutdown token the dispatcher carries, which ends the hour-long sleep.
  core_->shutdown();
  const auto r = reply.get();
  // The cancelled handler's error comes back as a 400 whose body is its message as a JSON string.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"("stopped by the quit")");
}

// The shell hands the body over untouched, so repeated keys can still be seen.
TEST(ShellDispatcher, RunTextGetsTheBodyAsSent) {
  tarn_test::RuntimeGuard runtime;
  tarn_test::TempDir temp;
  // A hand-built dispatcher: kind names "at_once" and "task" and no others, and run echoes the
  // name and the raw body back as a one-member object.
  tarn_shell::Dispatcher d;
  d.kind = [](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    if (name == "at_once") return tarn_shell::CommandKind::AtOnce;
    if (name == "task") return tarn_shell::CommandKind::Task;
    return std::nullopt;
  };
  // The body arrives as text, so dumping it as a JSON string shows any change the shell made to
  // it. The cancellation token is not used.
  d.run = [](tarn_shell::Shell&, const std::string& name, const std::string& body, const tarn_core::rt::CancellationToken&) {
    return tarn_shell::CommandAnswer::value(ordered_json{{name, body}}.dump());
  };
  auto ctx = tarn_lib::generate_context(temp.path());
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(temp.path() / "runtime").dispatcher(d);
  auto app = b.build(std::move(ctx));
  ASSERT_TRUE(app) << app.error().full();
  const std::string body = R"({"a":1,"a":2})";
  const ordered_json at_once = {{"at_once", body}};
  const ordered_json task = {{"task", "not json"}};
  // The body comes back with both "a" keys intact, so the shell did not parse and rewrite it
  // before dispatch.
  EXPECT_EQ((*app)->handle_ipc("at_once", body).body, at_once.dump());
  // A task also receives text that is not JSON, unchanged.
  EXPECT_EQ((*app)->handle_ipc("task", "not json").body, task.dump());
  // A name the kind function does not know is refused with status 400 before run is called.
  EXPECT_EQ((*app)->handle_ipc("other", body).status, 400);
}

}  // namespace
