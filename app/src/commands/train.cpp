#include "commands/train.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "errors.h"
#include "text.h"
#include "train/looks_start.h"
#include "train/looks_thumbs.h"
#include "train/run.h"
#include "train/trainer.h"

namespace tarn_core::train::looks {

namespace {

using nlohmann::ordered_json;
using tarn_lib::commands::invalid_type;

constexpr std::string_view kRequestType = "struct LookRequest";
constexpr std::string_view kRequestKeys[] = {"name", "files", "fromRun", "epochs"};

bool is_request_key(std::string_view key) {
  return std::find(std::begin(kRequestKeys), std::end(kRequestKeys), key) != std::end(kRequestKeys);
}

Result<void> read_name(const ordered_json& v, LookRequest& out) {
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  out.name = v.get<std::string>();
  return ok();
}

Result<void> read_files(const ordered_json& v, LookRequest& out) {
  if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
  out.files.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return Error(invalid_type(item, "a string"));
    out.files.push_back(item.get<std::string>());
  }
  return ok();
}

Result<void> read_from_run(const ordered_json& v, LookRequest& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  out.from_run = v.get<std::string>();
  return ok();
}

Result<void> read_epochs(const ordered_json& v, LookRequest& out) {
  if (v.is_null()) return ok();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    out.epochs = static_cast<uint32_t>(v.get<uint64_t>());
    return ok();
  }
  if (v.is_number_integer()) return Error("invalid value: integer " + v.dump() + ", expected u32");
  return Error(invalid_type(v, "u32"));
}

Result<void> read_key(std::string_view key, const ordered_json& v, LookRequest& out) {
  if (key == "name") return read_name(v, out);
  if (key == "files") return read_files(v, out);
  if (key == "fromRun") return read_from_run(v, out);
  return read_epochs(v, out);
}

}  // namespace

// The object with its keys in any order, or the four values in order. The argument reader has seen
// the repeated keys and kept each one's last value.
Result<LookRequest> from_json(const ordered_json& v, std::type_identity<LookRequest>,
                              const std::vector<std::string>& repeated) {
  LookRequest out;
  if (v.is_array()) {
    if (v.size() != std::size(kRequestKeys)) {
      return Error(fmt::format("invalid length {}, expected {} with 4 elements", v.size(), kRequestType));
    }
    for (size_t i = 0; i < v.size(); ++i) TARN_TRY(read_key(kRequestKeys[i], v[i], out));
    return out;
  }
  if (!v.is_object()) return Error(invalid_type(v, kRequestType));
  // A repeated key of its own is refused; an unknown one is skipped like any other.
  for (const auto& key : repeated) {
    if (is_request_key(key)) return Error("duplicate field `" + key + "`");
  }
  bool named = false;
  for (const auto& [key, value] : v.items()) {
    if (!is_request_key(key)) continue;
    TARN_TRY(read_key(key, value, out));
    named = named || key == "name";
  }
  if (!named) return Error("missing field `name`");
  return out;
}

}  // namespace tarn_core::train::looks

namespace tarn_lib::commands {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;

void register_train_commands(Registry& r, const TrainServices& s) {
  r.add("train_state", Kind::TaskOwnPoolStep, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    return tarn_core::train::to_json(trainer->state(call.token));
  });

  r.add("train_runs", Kind::TaskPool, [trainer = s.trainer](const Call&) -> Result<ordered_json> {
    trainer->load_runs();
    ordered_json out = ordered_json::array();
    for (const auto& run : trainer->runs()) out.push_back(tarn_core::train::to_json(run));
    return out;
  });

  r.add("train_start_look", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const auto request = TARN_TRY(call.args.record<tarn_core::train::looks::LookRequest>("request"));
    return tarn_core::train::to_json(TARN_TRY(trainer->start_look(request)));
  });

  r.add("train_stop", Kind::AtOnce, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    trainer->stop_run(id);
    return ordered_json(nullptr);
  });

  r.add("train_delete", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    TARN_TRY(trainer->delete_run(id));
    return ordered_json(nullptr);
  });

  r.add("train_log", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    return ordered_json(trainer->run_log(id));
  });

  r.add("train_open_folder", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    if (!trainer->find_run(id)) return Error("No such run.");
    const fs::path dir = trainer->run_dir(id);
    std::error_code ec;
    const auto entry = fs::status(dir, ec);
    if (ec || !fs::exists(entry)) return Error::from_error_code(ec);
    TARN_TRY(call.shell.run_opener("open_path", dir.string()));
    return ordered_json(nullptr);
  });

  r.add("train_set_folder", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string folder = TARN_TRY(call.args.string("folder"));
    TARN_TRY(trainer->set_folder(fs::path(std::string(tarn_core::text::trim(folder)))));
    return ordered_json(nullptr);
  });

  // Takes no application state: it only reads the files it is given.
  r.add("train_look_thumbs", Kind::TaskPool, [](const Call& call) -> Result<ordered_json> {
    const std::vector<std::string> paths = TARN_TRY(call.args.strings("paths"));
    ordered_json out = ordered_json::array();
    for (const auto& thumb : tarn_core::train::looks::thumbs(paths)) out.push_back(tarn_core::train::looks::to_json(thumb));
    return out;
  });

  r.add("train_install_video", Kind::AtOnce, [trainer = s.trainer](const Call&) -> Result<ordered_json> {
    TARN_TRY(trainer->install_video());
    return ordered_json(nullptr);
  });

  r.add("train_install_video_cancel", Kind::AtOnce, [trainer = s.trainer](const Call&) -> Result<ordered_json> {
    trainer->install_video_cancel();
    return ordered_json(nullptr);
  });

  r.add("train_install_video_clear", Kind::AtOnce, [trainer = s.trainer](const Call&) -> Result<ordered_json> {
    trainer->install_video_clear();
    return ordered_json(nullptr);
  });

  r.add("train_reveal_model", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    trainer->load_runs();
    std::optional<std::string> file;
    for (const auto& run : trainer->runs()) {
      if (run.id == id) file = run.model_file;
    }
    // Only the kept file itself: a folder or a link in its place is no look.
    std::error_code ec;
    if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec))) return Error("That run made no look.");
    TARN_TRY(call.shell.run_opener("reveal_item_in_dir", *file));
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
