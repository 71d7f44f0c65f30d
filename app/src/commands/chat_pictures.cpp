/*
 * Works out what making a picture needs and registers the picture commands. picture_setup merges
 * the download library's state, the runtime's catalog, installed registry, engine manifest and GPU
 * snapshot into one JSON object. picture_file maps an id to a checked path under the pictures
 * folder. Make and cancel go to the Pictures service, while open and reveal run on the blocking
 * pool and pass that path to the shell's opener.
 */
#include "commands/chat_pictures.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "tarn_core/pictures.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/text.h"

namespace tarn_lib::commands {

namespace fs = std::filesystem;
namespace runtime = tarn_core::runtime;
using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;

ordered_json picture_setup(runtime::RuntimeManager& manager, runtime::ModelDownloadService& downloads,
                           const tarn_core::rt::CancellationToken& token) {
  // The page's first look may come before the library has read anything; it then fills in on its
  // "downloads" event.
  const auto library = downloads.state();
  // Also skipped while a refresh is loading, so repeated setup calls start no second one.
  if (library.availableModels.empty() && !library.isLoading) downloads.refresh();

  const runtime::Backend backend = manager.backend(token);
  const auto& parts = manager.parts();
  const runtime::Catalog& catalog = *parts.catalog;
  const auto installed = parts.registry->find("image", catalog.defaultImageModel);
  // The installed image model wins; the catalog's default stands in only when none is installed or
  // the installed id is not in the catalog.
  const runtime::CatalogModel* model = installed ? catalog.find(installed->id) : nullptr;
  if (!model && catalog.defaultImageModel) model = catalog.find(*catalog.defaultImageModel);

  // A package the manifest does not have counts as nothing to download.
  const uint64_t engine_bytes = runtime::download_bytes(*parts.engines, runtime::Component::Sd, backend).value_or(0);
  uint64_t model_bytes = 0;
  // An installed model needs no download, so only the engine counts then.
  if (!installed && model) {
    for (const auto& a : model->artifacts) model_bytes += a.bytes;
  }

  uint64_t largest = 0;
  // Keeps the largest card's total memory; with no devices it stays 0, leaving gpuGb and fits
  // null.
  for (const auto& d : manager.gpus()->snapshot(token).devices) largest = std::max(largest, d.total_bytes);
  const int64_t min_vram_gb = model ? model->minVramGb : 0;
  ordered_json gpu_gb = nullptr, fits = nullptr;
  if (largest > 0) {
    // Bytes to GiB: 8589934592 bytes is 8.0.
    const double gib = static_cast<double>(largest) / static_cast<double>(uint64_t{1} << 30);
    gpu_gb = gib;
    fits = runtime::fits_card(gib, static_cast<double>(min_vram_gb));
  }
  const auto problem = manager.picture_problem();

  ordered_json out = ordered_json::object();
  out["problem"] = problem ? ordered_json(*problem) : ordered_json(nullptr);
  out["modelId"] = model ? ordered_json(model->id) : ordered_json(nullptr);
  out["modelName"] = model ? model->displayName : std::string("No picture model");
  // Example: an engine of 300000000 bytes plus artifacts of 2000000000 and 1000000000 answers
  // 3300000000.
  out["downloadBytes"] = engine_bytes + model_bytes;
  out["minVramGb"] = min_vram_gb;
  out["fits"] = fits;
  out["gpuGb"] = gpu_gb;
  return out;
}

Result<fs::path> picture_file(const tarn_core::Paths& paths, const std::string& id) {
  // The id is checked by is_file_id before it becomes part of a path.
  if (!tarn_core::text::is_file_id(id)) return Error("Not a picture id: " + id);
  const fs::path file = paths.pictures_dir() / (id + ".png");
  // The entry itself: a link in the picture's place is not followed to whatever it names.
  std::error_code ec;
  const auto entry = fs::symlink_status(file, ec);
  // A failed status read, a missing entry, a directory or a link all answer the same message.
  if (ec || !fs::exists(entry) || fs::is_directory(entry) || fs::is_symlink(entry)) {
    return Error("That picture is gone.");
  }
  return file;
}

void register_picture_commands(Registry& r, const PictureServices& s) {
  r.add("picture_setup", Kind::Task, [runtime = s.runtime, downloads = s.downloads](const Call& call) -> Result<ordered_json> {
    return picture_setup(*runtime, *downloads, call.token);
  });

  r.add("picture_make", Kind::Task, [pictures = s.pictures](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    const std::string prompt = TARN_TRY(call.args.string("prompt"));
    // Both id and prompt are required; what make returns is answered through its to_json.
    return to_json(TARN_TRY(pictures->make(id, prompt)));
  });

  // Any id, checked or not: one without a job changes nothing.
  r.add("picture_cancel", Kind::AtOnce, [pictures = s.pictures](const Call& call) -> Result<ordered_json> {
    pictures->cancel(TARN_TRY(call.args.string("id")));
    return ordered_json(nullptr);
  });

  r.add("picture_open", Kind::TaskPool, [paths = s.paths](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    // The whole handler runs on the blocking pool, so the entry read by picture_file is this step's.
    const fs::path file = TARN_TRY(picture_file(paths, id));
    // A failure here answers the whole chain, the TaskPool default in the index.
    TARN_TRY(call.shell.run_opener("open_path", file.string()));
    return ordered_json(nullptr);
  });

  r.add("picture_reveal", Kind::TaskPool, [paths = s.paths](const Call& call) -> Result<ordered_json> {
    const std::string id = TARN_TRY(call.args.string("id"));
    const fs::path file = TARN_TRY(picture_file(paths, id));
    TARN_TRY(call.shell.run_opener("reveal_item_in_dir", file.string()));
    return ordered_json(nullptr);
  });
}

}  // namespace tarn_lib::commands
