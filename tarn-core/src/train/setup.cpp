/*
 * Writes and reads installed-video.json, names where the tool chain sits inside a training folder,
 * and decides whether a complete setup is present. installed reads the record before it looks at
 * any file, so a missing or broken record ends the check first. A record whose program or model
 * files have since gone also gives nothing. write_bridge_script makes the training folder before
 * it hands the built-in text to fsutil::write_atomic.
 */
#include "tarn_core/train/setup.h"

#include <system_error>

#include "tarn_core/fsutil.h"
#include "tarn_core/train/record_json.h"

namespace tarn_core::train::setup {

namespace fs = std::filesystem;
namespace rj = record_json;
using rj::json;

// "error" is always written, as null when there is none, so readers get the same four keys every
// time.
json to_json(const SetupProgress& p) {
  return json{{"step", p.step}, {"done", p.done}, {"total", p.total},
              {"error", p.error ? json(*p.error) : json(nullptr)}};
}

std::string to_record_text(const VideoInstalled& r) {
  return rj::pretty(json{{"uv", r.uv}, {"musubi", r.musubi}, {"torch", r.torch}, {"cuda", r.cuda}, {"at", r.at}});
}

std::optional<VideoInstalled> parse_installed(std::string_view text) {
  // Text that is not a JSON object gives none before any key is read.
  auto doc = rj::parse_object(text);
  if (!doc) return std::nullopt;
  VideoInstalled r;
  // The || chain stops at the first key that read_text or read_bool rejects, and that one failure
  // is enough to give none.
  if (!rj::read_text(*doc, "uv", r.uv, true) || !rj::read_text(*doc, "musubi", r.musubi, true) ||
      !rj::read_text(*doc, "torch", r.torch, true) || !rj::read_bool(*doc, "cuda", r.cuda, true) ||
      !rj::read_text(*doc, "at", r.at, true)) {
    return std::nullopt;
  }
  return r;
}

fs::path installed_file(const fs::path& train) { return train / "installed-video.json"; }
fs::path python_exe(const fs::path& train) { return ToolLayout{}.python_exe(train); }
fs::path uv_exe(const fs::path& train) { return train / "tools" / "uv.exe"; }

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; its status is then not
// a regular file, so it reads as false.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

}  // namespace

std::optional<VideoInstalled> installed(const fs::path& train, const ToolLayout& tools) {
  auto text = fsutil::read_file(installed_file(train));
  if (!text) return std::nullopt;
  auto record = parse_installed(*text);
  if (!record) return std::nullopt;
  // The layout decides where the Python sits; the trainer script's place is the same in both
  // layouts.
  for (const fs::path& needed : {tools.python_exe(train), train / "musubi-tuner" / "wan_train_network.py"}) {
    if (!is_file(needed)) return std::nullopt;
  }
  // This checks the names in the built-in VISION_FILES table, whatever Sources the setup fetched
  // from.
  for (const VisionFile& f : VISION_FILES) {
    if (!is_file(train / "vision" / f.file)) return std::nullopt;
  }
  return record;
}

fs::path bridge_script(const fs::path& train) { return train / "tarn_train.py"; }

Result<void> write_bridge_script(const fs::path& train) {
  std::error_code ec;
  fs::create_directories(train, ec);
  // A folder that cannot be made ends here, before anything is written.
  if (ec) return errors::could_not_create(ec, train);
  return fsutil::write_atomic(bridge_script(train), bridge_script_text());
}

}  // namespace tarn_core::train::setup
