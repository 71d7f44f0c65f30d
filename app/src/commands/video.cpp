/*
 * Registers the Studio page's commands: submitting, listing, cancelling and deleting clips,
 * opening a clip or the videos folder through the shell's opener, reading the video setup, and
 * controlling the video model's download. Every handler reads its arguments through TARN_TRY, so a
 * missing or mistyped argument ends it early with that error. The download commands find their
 * model through download_entry, which tries the download service's list before reading the
 * catalogue again on the blocking pool. Resume and stop fall back to a bare request when neither
 * source lists the id.
 */
#include "commands/video.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/usage.h"
#include "tarn_core/video/clip.h"
#include "tarn_core/video/setup.h"
#include "tarn_core/video/studio.h"

namespace tarn_lib::commands {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;
using tarn_core::runtime::AvailableModel;
using tarn_core::video::Resolution;

namespace {

ordered_json null() { return ordered_json(nullptr); }

// The file of a finished clip; the page is told in words when there is none.
Result<fs::path> clip_file(const tarn_core::video::studio::VideoStudio& studio, const std::string& id) {
  const auto clip = studio.clip(id);
  // An unknown id and a clip that has no file yet both give the same message.
  if (!clip || !clip->file) return Error("That clip has no video yet.");
  return *clip->file;
}

// Stands in for a model the library does not list, so a resume or stop still reaches the service.
AvailableModel download_request(const std::string& id) {
  AvailableModel m;
  m.model = id;
  // Only the model id and this fixed registry are set; every other field stays
  // default-constructed.
  m.modelRegistry = "TARN";
  return m;
}

// A linear scan in which the first entry with a matching id wins, and a copy of it is returned.
std::optional<AvailableModel> first_with_id(const std::vector<AvailableModel>& models, const std::string& id) {
  for (const auto& m : models) {
    if (m.model == id) return m;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AvailableModel> download_entry(const VideoServices& s, const std::string& id) {
  // The service's list is already in memory, so it is checked first; the catalogue and registry
  // are read again, off the task thread, only when that list misses.
  if (auto found = first_with_id(s.downloads->state().availableModels, id)) return found;
  const auto& parts = s.runtime->parts();
  auto fresh = tarn_core::rt::run_on_blocking_pool(
      [catalog = parts.catalog, registry = parts.registry] { return tarn_core::runtime::available_models(*catalog, *registry); });
  // A failed background read counts the same as a model that is not listed.
  if (!fresh) return std::nullopt;
  return first_with_id(*fresh, id);
}

void register_video_commands(Registry& r, const VideoServices& s) {
  // On the command's own task: the studio only queues, it never waits for a clip.
  r.add("video_submit", Kind::Task, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const std::string prompt = TARN_TRY(call.args.string("prompt"));
    const auto model_id = TARN_TRY(call.args.optional_string("modelId"));
    const auto resolution = TARN_TRY(call.args.optional_object<Resolution>("resolution"));
    // Without a resolution argument the clip is made at 720p.
    const auto clip = TARN_TRY(studio->submit(prompt, model_id, resolution.value_or(Resolution::P720)));
    return tarn_core::video::to_json(clip);
  });

  r.add("video_clips", Kind::AtOnce, [studio = s.studio](const Call&) -> Result<ordered_json> {
    ordered_json out = ordered_json::array();
    for (const auto& clip : studio->clips()) out.push_back(tarn_core::video::to_json(clip));
    return out;
  });

  r.add("video_cancel", Kind::AtOnce, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    studio->cancel(id);
    return null();
  });

  r.add("video_delete", Kind::TaskPool, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    return ordered_json(studio->delete_clip(id));
  });

  r.add("video_open", Kind::TaskPool, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    const fs::path file = TARN_TRY(clip_file(*studio, id));
    std::error_code ec;
    const auto entry = fs::status(file, ec);
    // A status error keeps its own code; a path that simply does not exist is reported as
    // no_such_file_or_directory.
    if (ec || !fs::exists(entry)) return Error::from_error_code(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    TARN_TRY(call.shell.run_opener("open_path", file.string()));
    return null();
  });

  r.add("video_reveal", Kind::TaskPool, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    const fs::path file = TARN_TRY(clip_file(*studio, id));
    TARN_TRY(call.shell.run_opener("reveal_item_in_dir", file.string()));
    return null();
  });

  r.add("video_open_folder", Kind::TaskPool, [studio = s.studio](const Call& call) -> Result<ordered_json> {
    const fs::path& folder = studio->videos();
    std::error_code ec;
    // The folder is created first so it can be opened before any clip exists; its status is read
    // only when creation succeeded, and either error is returned.
    fs::create_directories(folder, ec);
    if (!ec) (void)fs::status(folder, ec);
    if (ec) return Error::from_error_code(ec);
    TARN_TRY(call.shell.run_opener("open_path", folder.string()));
    return null();
  });

  r.add("video_setup", Kind::TaskOwnPoolStep, [s](const Call& call) -> Result<ordered_json> {
    const auto model_id = TARN_TRY(call.args.optional_string("modelId"));
    // The lists are read again in the background; this answer does not wait for them.
    const auto library = s.downloads->state();
    // A refresh starts only for an empty list that is not already loading, so repeated setup calls
    // do not stack up reads.
    if (library.availableModels.empty() && !library.isLoading) s.downloads->refresh();
    std::string failure;
    // The read gets the call's token, and any failure text it reports becomes the command's error.
    auto setup = tarn_core::rt::run_on_blocking_pool(
        [runtime = s.runtime, folder = s.studio->videos(), model_id, token = call.token] {
          return tarn_core::video::setup::VideoSetup::read(*runtime, model_id, folder, token);
        },
        &failure);
    if (!setup) return Error(failure);
    return tarn_core::video::setup::to_json(*setup);
  });

  r.add("video_download_state", Kind::AtOnce, [downloads = s.downloads](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("modelId"));
    // Answers straight from the service's current state, with no catalogue lookup.
    return tarn_core::runtime::to_json(downloads->state().download_state(id));
  });

  r.add("video_download", Kind::TaskOwnPoolStep, [s](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("modelId"));
    const auto entry = download_entry(s, id);
    // Unlike resume and cancel, starting a download refuses an id that neither source lists.
    if (!entry) return Error("Unknown catalog model " + id);
    // A model already downloading starts nothing new and still counts as one use.
    (void)s.downloads->launch_download(*entry);
    s.usage->record(tarn_core::usage::Tool::ModelsDownload, 1, 0);
    return null();
  });

  r.add("video_download_pause", Kind::AtOnce, [downloads = s.downloads](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("modelId"));
    downloads->pause_download(id);
    return null();
  });

  r.add("video_download_resume", Kind::TaskOwnPoolStep, [s](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("modelId"));
    // An unknown id never fails here: the fallback entry carries just the id and the fixed
    // registry.
    s.downloads->resume_download(download_entry(s, id).value_or(download_request(id)));
    return null();
  });

  r.add("video_download_cancel", Kind::TaskOwnPoolStep, [s](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("modelId"));
    s.downloads->stop_download(download_entry(s, id).value_or(download_request(id)));
    return null();
  });
}

}  // namespace tarn_lib::commands
