// The command layer over a headless shell: the index, argument reading with its exact texts, the
// application and settings commands, and the blocking-pool helper.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "commands/mod.h"
#include "context.h"
#include "rt/task.h"
#include "settings.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "test_support.h"
#include "ui_events.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tarn_lib::commands::Kind;

TEST(CommandIndex, CountsAndKinds) {
  const auto index = tarn_lib::commands::command_index();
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
  EXPECT_EQ(index.size(), 62u);
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(at_once, 24u);
  EXPECT_EQ(task + pool + own_step, 38u);
  EXPECT_EQ(pool, 18u);
  EXPECT_EQ(own_step, 6u);
  for (std::string_view name :
       {"app_info", "app_quit", "app_eula", "app_notices", "app_quit_check", "app_erase_everything",
        "settings_all", "settings_set", "usage_set", "usage_notice_seen", "update_status", "update_cancel",
        "update_snooze", "chat_stop", "picture_cancel", "train_stop", "train_install_video",
        "train_install_video_cancel", "train_install_video_clear", "video_clips", "video_cancel",
        "video_download_state", "video_download_pause", "runtime_downloads"}) {
    const auto* info = tarn_lib::commands::find_command(name);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_EQ(info->kind, Kind::AtOnce) << name;
  }
}

// One argument reader per row: the body, what is read, and the exact answer.
struct ArgCase {
  std::string command;
  std::string body;
  std::string read;  // "string", "optional", "boolean", "strings", "value"
  std::string key;
  std::string expected;  // the value as JSON, or the error text
  bool ok;
};

TEST(CommandArgs, DecodingTable) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.body);
    tarn_lib::commands::Args args(c.command, c.body);
    std::optional<std::string> got_value;
    std::optional<std::string> got_error;
    auto take = [&](auto r, auto to_json) {
      if (r.ok()) {
        got_value = to_json(r.value());
      } else {
        got_error = r.error().message();
      }
    };
    if (c.read == "string") take(args.string(c.key), [](const std::string& s) { return ordered_json(s).dump(); });
    if (c.read == "optional") {
      take(args.optional_string(c.key), [](const std::optional<std::string>& s) {
        return s ? ordered_json(*s).dump() : std::string("null");
      });
    }
    if (c.read == "boolean") take(args.boolean(c.key), [](bool b) { return ordered_json(b).dump(); });
    if (c.read == "strings") take(args.strings(c.key), [](const std::vector<std::string>& v) { return ordered_json(v).dump(); });
    if (c.read == "value") take(args.value(c.key), [](const ordered_json& v) { return v.dump(); });
    if (c.ok) {
      ASSERT_TRUE(got_value) << *got_error;
      EXPECT_EQ(*got_value, c.expected);
    } else {
      ASSERT_TRUE(got_error) << *got_value;
      EXPECT_EQ(*got_error, c.expected);
    }
  }
}

TEST(CommandArgs, UnreadableBodyFailsOnlyWhenAKeyIsRead) {
  tarn_lib::commands::Args args("settings_set", "{\"name\":");
  auto r = args.string("name");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid args `name` for command `settings_set`: parse error at line 1, column 9", 0), 0u)
      << r.error().message();
}

class BusyFake : public tarn_core::BusyCheck {
 public:
  explicit BusyFake(tarn_core::Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  tarn_core::Result<std::optional<std::string>> busy() override { return answer_; }

 private:
  tarn_core::Result<std::optional<std::string>> answer_;
};

// The real dispatcher in a headless shell over a temporary home, called as the host calls it.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto core = tarn_core::app::App::create(tarn_core::Paths::at(home()));
    ASSERT_TRUE(core) << core.error().full();
    core_ = *core;
    auto ctx = tarn_lib::generate_context(home());
    ctx.assets = &tarn_shell::fixture_assets();
    tarn_shell::Builder b;
    b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(home() / "runtime");
    b.manage(std::make_shared<tarn_lib::AppState>(tarn_lib::AppState{core_}));
    b.dispatcher(tarn_lib::commands::dispatcher());
    auto app = b.build(std::move(ctx));
    ASSERT_TRUE(app) << app.error().full();
    app_ = *app;
  }

  fs::path home() const { return temp_.path() / "home"; }

  tarn_shell::App::IpcReply ipc(const std::string& command, const std::string& body = "{}") {
    return app_->handle_ipc(command, body);
  }
  // The message of a refused call, unwrapped from its JSON string.
  std::string refusal(const std::string& command, const std::string& body = "{}") {
    auto r = ipc(command, body);
    EXPECT_EQ(r.status, 400) << r.body;
    auto j = ordered_json::parse(r.body, nullptr, false);
    return j.is_string() ? j.get<std::string>() : "not a string: " + r.body;
  }

  tarn_test::TempDir temp_;
  std::shared_ptr<tarn_core::app::App> core_;
  std::shared_ptr<tarn_shell::App> app_;
};

TEST_F(Commands, UnknownNamesAndCommandsNotBuiltYet) {
  for (std::string name : {"nope", "Settings_all", "settings_alls", "settings_al", "", "runtime_init", "chat_stop"}) {
    EXPECT_EQ(refusal(name), "Command " + name + " not found");
  }
}

TEST_F(Commands, ArgumentErrorsThroughTheDispatcher) {
  EXPECT_EQ(refusal("settings_set", R"({"name":"APP_THEME"})"),
            "invalid args `value` for command `settings_set`: command settings_set missing required key value");
  EXPECT_EQ(refusal("settings_set", R"({"name":"APP_THEME","name":"IS_PRIVATE_MODE","value":"x"})"),
            "invalid args `name` for command `settings_set`: duplicate key name");
  // Nothing ran: the setting keeps its default.
  EXPECT_EQ(core_->settings()->get("APP_THEME"), "Light");
  // Commands without arguments ignore whatever is sent, even a body that is not JSON.
  for (std::string body : {"{}", R"({"x":1,"x":2})", "{not json", "", "[1]"}) {
    auto r = ipc("app_eula", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body.rfind("\"<!DOCTYPE html>", 0), 0u) << body;
    EXPECT_EQ(ipc("app_notices", body).body.rfind("\"<!DOCTYPE html>", 0), 0u) << body;
  }
}

TEST_F(Commands, AppInfo) {
  auto r = ipc("app_info", R"({"ignored":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, ordered_json({{"build", {{"version", "0.5.52"}, {"commit", "8d3d99c"}, {"time", "2026-10-28T18:55:24Z"}}},
                                  {"label", "0.5.52 (8d3d99c, 2026-10-28)"},
                                  {"home", home().string()}})
                        .dump());
}

TEST_F(Commands, SettingsRoundTripPublishesTheName) {
  auto all = ordered_json::parse(ipc("settings_all").body);
  ASSERT_EQ(all.size(), 13u);
  EXPECT_EQ(all.begin().key(), "APP_THEME");
  EXPECT_EQ(all["SHARE_USAGE"], "true");

  auto rx = tarn_core::ui_events::subscribe();
  auto r = ipc("settings_set", R"({"value":"Dark","name":"APP_THEME","extra":[1,2]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  auto got = rx.try_recv();
  ASSERT_EQ(got.kind, tarn_core::ui_events::Received::Kind::Message);
  EXPECT_EQ(got.event.name, "settings");
  EXPECT_EQ(got.event.payload->dump(), R"({"name":"APP_THEME"})");
  EXPECT_NE(tarn_test::read_file(home() / "data/settings.json").find("\"APP_THEME\": \"Dark\""), std::string::npos);
  EXPECT_EQ(ordered_json::parse(ipc("settings_all").body)["APP_THEME"], "Dark");

  // Any key is taken, the empty one too, and the value is stored as sent.
  EXPECT_EQ(ipc("settings_set", R"({"name":"","value":"  spaced  "})").body, "null");
  all = ordered_json::parse(ipc("settings_all").body);
  EXPECT_EQ(all.size(), 14u);
  EXPECT_EQ(all.begin().key(), "");
  EXPECT_EQ(all[""], "  spaced  ");
}

TEST_F(Commands, SettingsSetWhoseSaveFailsAnswersTheOutermostMessage) {
  // A folder where the settings file goes: the save cannot replace it.
  fs::remove(home() / "data/settings.json");
  fs::create_directories(home() / "data/settings.json/inside");
  auto rx = tarn_core::ui_events::subscribe();
  const std::string message = refusal("settings_set", R"({"name":"APP_THEME","value":"Dark"})");
  EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
  EXPECT_NE(message.find(tarn_core::display_path(home() / "data")), std::string::npos) << message;
  EXPECT_EQ(message.find(": "), std::string::npos) << "causes left out: " << message;
  EXPECT_EQ(rx.try_recv().kind, tarn_core::ui_events::Received::Kind::Empty);
  EXPECT_EQ(ordered_json::parse(ipc("settings_all").body)["APP_THEME"], "Dark");
}

TEST_F(Commands, EraseEverything) {
  // No log yet.
  EXPECT_EQ(ipc("app_erase_everything").body, "null");
  tarn_test::write_file(home() / "logs/tarn.log", "a line\n");
  ASSERT_TRUE(core_->settings()->set("train.folder", "/somewhere"));
  ASSERT_TRUE(core_->settings()->set("APP_THEME", "Paper"));
  auto r = ipc("app_erase_everything", R"({"ignored":1})");
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(fs::exists(home() / "logs/tarn.log"));
  std::map<std::string, std::string> defaults;
  for (auto s : tarn_core::settings::kSettings) {
    defaults[std::string(tarn_core::settings::key(s))] = std::string(tarn_core::settings::default_value(s));
  }
  ordered_json sorted = ordered_json::object();
  for (const auto& [k, v] : defaults) sorted[k] = v;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ipc("settings_all").body, sorted.dump());

  // A reset that cannot save answers its outermost message.
  fs::remove(home() / "data/settings.json");
  fs::create_directories(home() / "data/settings.json/inside");
  const std::string message = refusal("app_erase_everything");
  EXPECT_EQ(message.rfind("Could not ", 0), 0u) << message;
  EXPECT_EQ(message.find(": "), std::string::npos) << message;
}

TEST_F(Commands, QuitCheckAsksTheChecksInOrder) {
  EXPECT_EQ(ipc("app_quit_check").body, "[]");
  core_->busy()->register_check("RuntimeManager", std::make_shared<BusyFake>(std::optional<std::string>("a model is downloading")));
  core_->busy()->register_check("ModelDownloadService", std::make_shared<BusyFake>(std::optional<std::string>("a model is downloading")));
  core_->busy()->register_check("VideoStudio", std::make_shared<BusyFake>(std::optional<std::string>("a clip is rendering")));
  core_->busy()->register_check("Trainer", std::make_shared<BusyFake>(tarn_core::Error("state unreadable")));
  core_->busy()->register_check("Chat", std::make_shared<BusyFake>(std::optional<std::string>()));
  EXPECT_EQ(ipc("app_quit_check").body, R"(["a model is downloading","a clip is rendering"])");
}

TEST_F(Commands, QuitEndsTheLoopWithZero) {
  int code = -1;
  std::thread runner([&] { code = app_->run({}); });
  auto r = ipc("app_quit");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  runner.join();
  EXPECT_EQ(code, 0);
}

TEST(CommandBlocking, ValueChainAndPanics) {
  if (!tarn_core::rt::current()) tarn_core::rt::set_current(tarn_core::rt::Runtime::create());
  using tarn_core::Result;
  auto value = tarn_lib::commands::blocking([]() -> Result<int> { return 7; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);

  auto chain = tarn_lib::commands::blocking([]() -> Result<int> {
    return tarn_core::Error("No such file or directory").context("Could not read /x/y");
  });
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().message(), "Could not read /x/y: No such file or directory");

  auto panic = tarn_lib::commands::blocking([]() -> Result<void> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panic.ok());
  const std::string p = panic.error().message();
  EXPECT_EQ(p.rfind("task ", 0), 0u) << p;
  EXPECT_NE(p.find(" panicked with message \"boom\""), std::string::npos) << p;
  EXPECT_EQ(p.size(), p.find(" panicked") + std::string(" panicked with message \"boom\"").size()) << p;

  auto bare = tarn_lib::commands::blocking([]() -> Result<void> { throw 3; });
  ASSERT_FALSE(bare.ok());
  const std::string b = bare.error().message();
  EXPECT_EQ(b.rfind("task ", 0), 0u) << b;
  EXPECT_EQ(b.substr(b.size() - 9), " panicked") << b;
  EXPECT_EQ(tarn_lib::commands::task_failure(12, nullptr), "task 12 was cancelled");
}

// The shell hands the body over untouched, so repeated keys can still be seen.
TEST(ShellDispatcher, RunTextGetsTheBodyAsSent) {
  tarn_test::TempDir temp;
  tarn_shell::Dispatcher d;
  d.kind = [](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    if (name == "at_once") return tarn_shell::CommandKind::AtOnce;
    if (name == "task") return tarn_shell::CommandKind::Task;
    return std::nullopt;
  };
  d.run_text = [](tarn_shell::App&, const std::string& name, const std::string& body, const tarn_core::rt::CancellationToken&) {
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
  EXPECT_EQ((*app)->handle_ipc("at_once", body).body, at_once.dump());
  EXPECT_EQ((*app)->handle_ipc("task", "not json").body, task.dump());
  EXPECT_EQ((*app)->handle_ipc("other", body).status, 400);
}

}  // namespace
