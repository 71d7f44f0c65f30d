// A headless shell over a temporary home with the fixture page and the opener (recorded, not carried
// out), serving the given dispatcher: the command layer's tests call it as the host calls it. The
// caller holds a RuntimeGuard that outlives the shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "context.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "support/test_support.h"
#include "tarn_core/app.h"
#include "tarn_core/errors.h"

namespace tarn_test {

inline tarn_core::Result<std::shared_ptr<tarn_shell::Shell>> headless_shell(const std::filesystem::path& home,
                                                                            tarn_shell::Dispatcher dispatcher) {
  auto ctx = tarn_lib::generate_context(home);
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(home / "runtime").opener();
  b.dispatcher(std::move(dispatcher));
  return b.build(std::move(ctx));
}

// The real application and its dispatcher in a headless shell over a temporary home.
class AppCommandsTest : public ::testing::Test {
 protected:
  void serve(tarn_core::app::App::Options options = {}) {
    auto core = tarn_core::app::App::create(tarn_core::Paths::at(home()), std::move(options));
    ASSERT_TRUE(core) << core.error().full();
    core_ = *core;
    auto shell = headless_shell(home(), tarn_lib::commands::dispatcher(core_));
    ASSERT_TRUE(shell) << shell.error().full();
    shell_ = *shell;
  }
  // Stops what a command left running, before the process's exit could meet it.
  void TearDown() override {
    if (core_) core_->shutdown();
  }

  std::filesystem::path home() const { return temp_.path() / "home"; }
  tarn_shell::Shell::IpcReply ipc(const std::string& command, const std::string& body = "{}") {
    return shell_->handle_ipc(command, body);
  }
  // The message of a refused call, unwrapped from its JSON string.
  std::string refusal(const std::string& command, const std::string& body = "{}") {
    auto r = ipc(command, body);
    EXPECT_EQ(r.status, 400) << command << ": " << r.body;
    auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
    return j.is_string() ? j.get<std::string>() : "not a string: " + r.body;
  }
  // The opener calls the shell recorded, as "command args".
  std::vector<std::string> opener_calls() const {
    std::vector<std::string> out;
    for (const auto& c : shell_->recorded_calls()) {
      if (c.command.rfind("plugin:opener|", 0) == 0) out.push_back(c.command + " " + c.args);
    }
    return out;
  }

  // First: put back once the shell and the application below have gone.
  RuntimeGuard runtime_;
  TempDir temp_;
  std::shared_ptr<tarn_core::app::App> core_;
  std::shared_ptr<tarn_shell::Shell> shell_;
};

}  // namespace tarn_test
