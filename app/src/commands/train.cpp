/*
 * Registers the training commands, each as a closure over the shared Trainer, except
 * train_look_thumbs, which needs none. Handlers read their arguments by key and return JSON, or
 * null for commands with no result, and an error goes back as the Result's error. TaskPool
 * handlers are the ones that touch files or start an opener, and the AtOnce ones only pass a
 * request to the trainer.
 */
#include "commands/train.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/errors.h"
#include "tarn_core/text.h"
#include "tarn_core/train/looks_start.h"
#include "tarn_core/train/looks_thumbs.h"
#include "tarn_core/train/run.h"
#include "tarn_core/train/trainer.h"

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
    // The runs are loaded before runs() is read on each request; train_reveal_model does the same.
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
    // An unknown id is answered before any file check.
    if (!trainer->find_run(id)) return Error("No such run.");
    const fs::path dir = trainer->run_dir(id);
    std::error_code ec;
    // The non-throwing status is used, so a failed check becomes an answer instead of an
    // exception. Both a status error and a folder that does not exist end at the next line.
    const auto entry = fs::status(dir, ec);
    if (ec || !fs::exists(entry)) return Error::from_error_code(ec);
    // The opener runs only after the run and its folder have passed both checks.
    TARN_TRY(call.shell.run_opener("open_path", dir.string()));
    return ordered_json(nullptr);
  });

  r.add("train_set_folder", Kind::TaskPool, [trainer = s.trainer](const Call& call) -> Result<ordered_json> {
    const std::string folder = TARN_TRY(call.args.string("folder"));
    // Surrounding whitespace is trimmed from the folder text before it becomes a path.
    TARN_TRY(trainer->set_folder(fs::path(std::string(tarn_core::text::trim(folder)))));
    return ordered_json(nullptr);
  });

  // Takes no application state: it only reads the files it is given.
  r.add("train_look_thumbs", Kind::TaskPool, [](const Call& call) -> Result<ordered_json> {
    // An empty list is allowed and gives an empty array, while a non-string entry fails the whole
    // request.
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
      // The loop does not stop at a match, so if two runs share an id, the last one's model file
      // is used.
      if (run.id == id) file = run.model_file;
    }
    // Only the kept file itself: a folder or a link in its place is no look.
    std::error_code ec;
    // symlink_status does not follow links, so a link to a real file is refused like a folder
    // would be. A missing file or a failed status also fails the regular-file test and gets the
    // same message.
    if (!file || !fs::is_regular_file(fs::symlink_status(*file, ec))) return Error("That run made no look.");
    TARN_TRY(call.shell.run_opener("reveal_item_in_dir", *file));
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
