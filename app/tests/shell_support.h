// A headless shell over a temporary home with the fixture page and the opener (recorded, not carried
// out), serving the given dispatcher: the command layer's tests call it as the host calls it.
#pragma once

#include <filesystem>
#include <memory>

#include "context.h"
#include "errors.h"
#include "shell/assets.h"
#include "shell/shell.h"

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

}  // namespace tarn_test
