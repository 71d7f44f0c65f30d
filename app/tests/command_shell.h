// A headless shell over an App's real dispatcher, called as the loopback host calls it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app.h"
#include "commands.h"
#include "context.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace tarn_test {

inline std::shared_ptr<tarn_shell::Shell> command_shell(const std::shared_ptr<tarn_core::app::App>& core,
                                                        const std::filesystem::path& home) {
  auto ctx = tarn_lib::generate_context(home);
  ctx.assets = &tarn_shell::fixture_assets();
  tarn_shell::Builder b;
  b.mode(tarn_shell::ShellMode::Headless).port(0).runtime_dir(home / "runtime");
  b.dispatcher(tarn_lib::commands::dispatcher(core));
  auto shell = b.build(std::move(ctx));
  EXPECT_TRUE(shell) << shell.error().full();
  return shell ? *shell : nullptr;
}

}  // namespace tarn_test
