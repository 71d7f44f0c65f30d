// The training setup's records and the tool chain's paths in a training folder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/system_programs.h"

namespace tarn_core::runtime::downloader {
class Client;
}

namespace tarn_core::train::setup {

// Bytes the whole setup downloads.
inline constexpr uint64_t TOTAL_BYTES = 6216149731ull;

inline constexpr std::string_view UV_VERSION = "0.13.0";
inline constexpr std::string_view MUSUBI_COMMIT = "f8a1b03794a49239a3539015075f5123d6c07d66";

// One file of the captioning model, fetched from the model hub into <train>/vision.
struct VisionFile {
  std::string_view file;  // the name under <train>/vision
  std::string_view path;  // the URL path on the hub
  std::string_view sha256;
  uint64_t bytes;
};
// The captioning model: the language model, then its image projector; the captions need both.
inline constexpr std::array<VisionFile, 2> VISION_FILES{{
    {"Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
     "/ggml-org/Qwen2.5-VL-3B-Instruct-GGUF/resolve/main/Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
     "d02fe9b69ad8cadbbd228e387667af66612c44bed29ffc8eb1e7caf9ac486c12", 1929901056ull},
    {"mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf",
     "/ggml-org/Qwen2.5-VL-3B-Instruct-GGUF/resolve/main/mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf",
     "980c9b2f78c04e6cff93d277ada09e768394f112d75db3b4e9dea8a69f9fb904", 844757728ull},
}};

// The six steps in their order.
enum class SetupStep { Uv = 0, Python, Trainer, Torch, Vision, Check };
std::string_view step_title(SetupStep step);
// The step's nominal size in bytes (0 for the check) and its offset in the whole setup.
uint64_t step_size(SetupStep step);
uint64_t step_offset(SetupStep step);

// Where the tool chain's programs are. The default is the Windows layout: uv downloaded into
// <train>/tools/uv.exe and the environment's Python at env-video/Scripts/python.exe. The system
// layout takes uv from the computer (nothing downloaded for it), needs the computer's llama-server for
// the captions, and has the Python at env-video/bin/python.
struct ToolLayout {
  bool from_system = false;
  runtime::SystemPrograms programs;  // how the computer's uv and llama-server are found
  std::filesystem::path python = std::filesystem::path("env-video") / "Scripts" / "python.exe";

  static ToolLayout system(runtime::SystemPrograms programs);

  std::filesystem::path python_exe(const std::filesystem::path& train) const { return train / python; }
  // The computer's program of that name, searched afresh; nothing when it is missing or with the
  // Windows layout.
  std::optional<std::filesystem::path> system_program(std::string_view name) const;
  // The step's size, offset and the whole total as this layout counts them: uv from the computer
  // downloads nothing, so its step weighs nothing.
  uint64_t step_size(SetupStep step) const;
  uint64_t step_offset(SetupStep step) const;
  uint64_t total_bytes() const;
};

// Where the setup fetches from: three hosts and the pinned files. The built-in table is the
// default; tests serve their own files.
struct Sources {
  struct File {
    std::string file;  // the name under <train>/vision
    std::string path;  // the URL path on its host
    std::string sha256;
    uint64_t bytes = 0;
  };
  std::string uv_host;
  std::string code_host;  // musubi-tuner's code host, its owner's name included
  std::string hub_host;
  File uv;
  std::string musubi_commit;
  uint64_t musubi_bytes = 0;
  std::vector<File> vision;

  static const Sources& builtin();
  std::string uv_url() const { return uv_host + uv.path; }
  std::string musubi_url() const;
  std::string vision_url(const File& f) const { return hub_host + f.path; }
};
// A JSON object whose keys replace the built-in values (uvHost, codeHost, hubHost, uv {path,
// sha256, bytes}, musubiCommit, musubiBytes, vision [{file, path, sha256, bytes}]).
Result<Sources> parse_sources(std::string_view text);

// (step, done in the step, total of the step); callable from any thread.
using ProgressFn = std::function<void(SetupStep step, uint64_t done, uint64_t total)>;

// The running setup's progress, or where the last one stopped (`error` set).
struct SetupProgress {
  std::string step;
  uint64_t done = 0;
  uint64_t total = TOTAL_BYTES;
  std::optional<std::string> error;
  bool operator==(const SetupProgress&) const = default;
};
nlohmann::ordered_json to_json(const SetupProgress& progress);

// installed-video.json, the last thing a finished setup writes.
struct VideoInstalled {
  std::string uv;
  std::string musubi;
  std::string torch;
  bool cuda = false;
  std::string at;
  bool operator==(const VideoInstalled&) const = default;
};
std::string to_record_text(const VideoInstalled& record);
// All five keys required; other keys skipped.
std::optional<VideoInstalled> parse_installed(std::string_view text);

std::filesystem::path installed_file(const std::filesystem::path& train);
// The Windows layout's programs.
std::filesystem::path python_exe(const std::filesystem::path& train);
std::filesystem::path uv_exe(const std::filesystem::path& train);

// The bridge script's text, as built in.
std::string_view bridge_script_text();
std::filesystem::path bridge_script(const std::filesystem::path& train);
// Writes the built-in bridge script into the training folder, byte for byte.
Result<void> write_bridge_script(const std::filesystem::path& train);

// uv's environment on a command: its cache and Pythons in the training folder, no configuration
// file, and no package index or environment leaking in from outside.
void uv_env(const std::filesystem::path& train, process::Command& cmd);

// Runs `uv` once with `words`, its output appended to <train>/setup.log. Its error after a failed run
// is the last six lines of the whole log.
Result<void> run_uv(const std::filesystem::path& uv, const std::filesystem::path& train,
                    const std::vector<std::string>& words, const rt::CancellationToken& token);

// The version `uv --version` printed ("uv 0.5.11 (…)" gives "0.5.11"); "?" for anything else.
std::string uv_version_of(std::string_view output);

// The length of every file under `dir`, links not followed; what cannot be read adds nothing.
// Walked on the blocking pool.
uint64_t folder_size(const std::filesystem::path& dir);
// The walk itself, on the calling thread; `opening` is told each folder just before it is opened.
uint64_t walk_size(const std::filesystem::path& dir,
                   const std::function<void(const std::filesystem::path&)>& opening = {});

// Reports the growth of `dir` since the call as `step`'s progress every `interval`, capped at 99% of
// `total`, until `stop` fires.
void watch_growth(const std::filesystem::path& dir, SetupStep step, uint64_t total, const ProgressFn& progress,
                  std::chrono::milliseconds interval, const rt::CancellationToken& stop);

// The six steps in `train` laid out as `tools` says, then installed-video.json; the record it wrote.
Result<VideoInstalled> install(const std::filesystem::path& train, const ProgressFn& progress,
                               const runtime::downloader::Client& client, const Sources& sources,
                               const ToolLayout& tools, std::chrono::milliseconds growth_interval,
                               const rt::CancellationToken& token);

inline constexpr std::string_view kSetupStopped = "The setup was stopped.";

// The record of a complete tool chain: a readable record, then the bridge's Python, the trainer
// script and both captioning files, in that order. Reads files; call where blocking is fine.
std::optional<VideoInstalled> installed(const std::filesystem::path& train, const ToolLayout& tools = {});

}  // namespace tarn_core::train::setup
