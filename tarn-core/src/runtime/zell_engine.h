// The Zell engine: the Python program of its engine package running the package's bridge script,
// which reads a request file, prints progress lines and writes the clip.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/video_engine.h"
#include "tarn_core/runtime/video_engine_request.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::runtime::zell_engine {

struct ZellEngine {
  static constexpr std::chrono::seconds kDefaultTimeLimit{300};
  // How long a killed bridge may take to be reaped.
  static constexpr std::chrono::seconds kKillWait{10};
  // How long the output reader may run on once the bridge and its group are gone.
  static constexpr std::chrono::seconds kReaderWait{2};

  ZellEngine(std::filesystem::path python, std::filesystem::path logs,
             std::chrono::steady_clock::duration time_limit = kDefaultTimeLimit)
      : python(std::move(python)), logs(std::move(logs)), time_limit(time_limit) {}

  std::filesystem::path python;
  // The engine logs folder.
  std::filesystem::path logs;
  std::chrono::steady_clock::duration time_limit;
  std::chrono::steady_clock::duration kill_wait = kKillWait;
  std::chrono::steady_clock::duration reader_wait = kReaderWait;
};

// The folder of `python` ("." when it has none) joined with "../engine/tarn_bridge.py", unresolved.
std::filesystem::path bridge_script(const std::filesystem::path& python);

// Why Zell cannot run with this model's main file, or none.
std::optional<std::string> check_runtime(const ZellEngine& engine, const std::filesystem::path& model);

// Zell's own clip: 64x64, 8 frames at 8 fps, 50 steps, cfg 1.0, "zell-heun", a fresh seed.
VideoRequest native_request(std::string prompt);

// One progress line of the bridge.
struct Progress {
  Stage stage = Stage::Loading;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool operator==(const Progress&) const = default;
};

// {"stage", "done", "total"} in any order with other keys beside them, or [stage, done, total];
// none for anything else, a repeated key or text after the value included.
std::optional<Progress> parse_progress(std::string_view line);

// Renders one clip into `output`. Blocks until the bridge ends, `cancel` fires (Stopped) or the
// time limit passes; the caller holds the card for the whole call.
Result<RenderResult> render(const ZellEngine& engine, const std::filesystem::path& model,
                            const VideoRequest& request, const std::filesystem::path& output,
                            VideoProgress progress, const rt::CancellationToken& cancel);

}  // namespace tarn_core::runtime::zell_engine
