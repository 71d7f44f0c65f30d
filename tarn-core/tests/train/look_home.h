// What a look run needs on disk, laid down from the stand-ins: the tool chain (the stand-in uv's
// environment with the stub modules, the stand-in trainer, the two vision files, installed-video.json),
// the base model as the registry reads it (file and side record, its text encoder and VAE beside it),
// the llama engine's folder with the stand-in server, and clips and a photo made with ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/text.h"
#include "tarn_core/train/setup.h"

namespace tarn_test::look_home {

namespace fs = std::filesystem;

inline fs::path fakes() { return fs::path(TARN_SOURCE_DIR) / "tests" / "fakes"; }

// Runs a shell command line; fails the test with its output when it does not exit 0.
inline bool sh(const std::string& cmd, const fs::path& log) {
  const std::string line = cmd + " >" + log.string() + " 2>&1";
  if (std::system(line.c_str()) == 0) return true;
  ADD_FAILURE() << cmd << "\n" << read_file(log);
  return false;
}

inline std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A converted DiT laid by hand: a small safetensors file holding patch_embedding.weight of `shape`
// (bf16 zeros) and its bias, as "wan-base" writes it by default, as an older conversion did with four.
inline void write_converted_dit(const fs::path& path, const std::vector<uint64_t>& shape = {2, 3, 1, 2, 2}) {
  uint64_t elements = 1;
  for (uint64_t d : shape) elements *= d;
  const uint64_t bias = shape.empty() ? 0 : shape[0];
  nlohmann::ordered_json header;
  header["patch_embedding.weight"] = {{"dtype", "BF16"}, {"shape", shape}, {"data_offsets", {0, 2 * elements}}};
  header["patch_embedding.bias"] = {
      {"dtype", "BF16"}, {"shape", {bias}}, {"data_offsets", {2 * elements, 2 * (elements + bias)}}};
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string bytes(8, '\0');
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  write_file(path, bytes + text + std::string(2 * (elements + bias), '\0'));
}

// The shape a safetensors file's header gives patch_embedding.weight; empty when it gives none.
inline std::vector<uint64_t> patch_shape(const fs::path& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < 8) return {};
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
  if (size > bytes.size() - 8) return {};
  const auto header = nlohmann::json::parse(bytes.substr(8, size), nullptr, false);
  if (!header.is_object() || !header.contains("patch_embedding.weight")) return {};
  return header["patch_embedding.weight"].value("shape", std::vector<uint64_t>{});
}

// Made once and shared: the environment and trainer folder the stand-in uv installs, the tiny base
// GGUF files, and two moving clips and a photo.
struct Shared {
  fs::path root;
  fs::path env() const { return root / "env-video"; }
  fs::path musubi() const { return root / "musubi-tuner"; }
  fs::path dit() const { return root / "wan.gguf"; }
  fs::path t5() const { return root / "umt5.gguf"; }
  fs::path clip(int i) const { return root / "clips" / ("walk " + std::to_string(i) + ".mp4"); }
  fs::path photo() const { return root / "clips" / "street.jpg"; }

  bool make() {
    const fs::path log = root / "make.log";
    fs::copy(fakes() / "musubi-tuner", musubi(), fs::copy_options::recursive);
    const std::string uv = "env -i PATH=/usr/bin:/bin UV_PYTHON_PREFERENCE=only-managed UV_NO_PROGRESS=1 UV_NO_CONFIG=1 "
                           "UV_CACHE_DIR=" + quoted(root / "uv-cache") +
                           " UV_PYTHON_INSTALL_DIR=" + quoted(root / "pythons") + " /usr/bin/python3 " +
                           quoted(fakes() / "uv");
    if (!sh(uv + " venv --python 3.12 --allow-existing " + quoted(env()), log)) return false;
    if (!sh(uv + " pip install --python " + quoted(env() / "bin" / "python") + " torch torchvision -e " +
                quoted(musubi()) + " gguf==0.19.0 --torch-backend auto",
            log)) {
      return false;
    }
    // The DiT with its patch embedding in ggml's four dimensions: 2 x 2 kernels, 3 inputs, 2 outputs.
    const std::string tiny =
        "import gguf, sys\n"
        "gguf.write_tiny(sys.argv[1], {'blocks.0.self_attn.q.weight': ([2, 2], [0.5, 1.0, -2.0, 3.0]),\n"
        "                              'patch_embedding.weight': ([2, 2, 3, 2], [0.25] * 24),\n"
        "                              'patch_embedding.bias': ([2], [0.5, -0.5])})\n"
        "gguf.write_tiny(sys.argv[2], {'token_embd.weight': ([2, 2], [0.5, -1.0, 2.0, 4.0])})\n";
    write_file(root / "tiny.py", tiny);
    if (!sh("PYTHONPATH=" + quoted(fakes() / "pymods") + " /usr/bin/python3 " + quoted(root / "tiny.py") + " " +
                quoted(dit()) + " " + quoted(t5()),
            log)) {
      return false;
    }
    fs::create_directories(root / "clips");
    for (int i : {1, 2}) {
      if (!sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=16 -t 3 -r 16 -pix_fmt yuv420p " +
                  quoted(clip(i)),
              log)) {
        return false;
      }
    }
    return sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=1024x768 -frames:v 1 " + quoted(photo()), log);
  }
};

// The shared environment a whole test suite uses: made once in its SetUpTestSuite, in a folder of its
// own, and dropped in its TearDownTestSuite.
struct SuiteChain {
  TempDir dir;
  Shared shared{dir.path()};
  bool ready = shared.make();
};

// The training folder `train` set up as a finished setup leaves it, over the shared environment.
inline void lay_tool_chain(const Shared& shared, const fs::path& train,
                           const tarn_core::train::setup::ToolLayout& tools = {}) {
  const fs::path python = tools.python_exe(train);
  write_file(python, "#!/bin/sh\nexec " + quoted(shared.env() / "bin" / "python3") + " \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all, fs::perm_options::add);
  fs::copy(shared.musubi(), train / "musubi-tuner", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  write_file(train / "vision" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf", std::string(3000, 'm'));
  write_file(train / "vision" / "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf", std::string(1000, 'p'));
  tarn_core::train::setup::VideoInstalled record{"0.5.0", "0123456789abcdef0123456789abcdef01234567", "2.5.1+cu124",
                                                 true, "2026-01-02T03:04:05Z"};
  write_file(tarn_core::train::setup::installed_file(train), tarn_core::train::setup::to_record_text(record));
}

// The catalogue's base model installed in `folder` as a download leaves it: every file with its side
// record, the text encoder the defaults name made from the shared one.
inline void lay_base_model(const Shared& shared, const tarn_core::runtime::CatalogModel& model, const fs::path& folder) {
  fs::create_directories(folder);
  const std::string t5 = std::string(tarn_core::text::trim(model.defaults.at("t5xxl")));
  for (size_t i = 0; i < model.artifacts.size(); ++i) {
    const auto& a = model.artifacts[i];
    if (a.optional) continue;
    const fs::path file = folder / a.file;
    if (i == 0 || a.file == t5) {
      fs::copy_file(i == 0 ? shared.dit() : shared.t5(), file, fs::copy_options::overwrite_existing);
    } else {
      write_file(file, "weights of " + a.file);
    }
    ASSERT_TRUE(tarn_core::runtime::write_side_record(file, model, std::nullopt, i == 0).ok());
  }
}

// The llama engine as installed for a backend: its record and the stand-in server in `dir`.
inline void lay_llama(const fs::path& dir, const std::string& version) {
  write_file(dir / "installed.json", R"({"component": "llama", "version": ")" + version + R"("})");
  fs::create_directories(dir);
  fs::copy_file(fakes() / "llama-server", dir / "llama-server.exe", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "llama-server.exe", fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace tarn_test::look_home
