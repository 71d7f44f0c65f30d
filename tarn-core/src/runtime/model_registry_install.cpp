// The file loop of a model install and the fetch of a model's optional files.
#include <fmt/format.h>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/runtime/model_registry.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::model_registry";

}  // namespace

Result<bool> ModelRegistry::install(std::string_view id, const downloader::ProgressCallback& progress,
                                    const rt::CancellationToken& token) {
  const CatalogModel* model = catalog_->find(id);
  if (!model) return Error(fmt::format("Unknown catalog model {}", id));
  // The total includes optional artifacts at their catalogue sizes, and progress is reported
  // against it.
  uint64_t total = 0;
  for (const auto& a : model->artifacts) total += a.bytes;
  uint64_t done = 0;
  for (size_t i = 0; i < model->artifacts.size(); ++i) {
    const Artifact& a = model->artifacts[i];
    const fs::path path = model_path(*model, a.file);
    // Bytes counted before this file; for example after a 100-byte first file, 40 bytes into the
    // second reports (140, total).
    const uint64_t base = done;
    downloader::ProgressCallback file_progress;
    if (progress) {
      file_progress = [&progress, base, total](uint64_t bytes, uint64_t) { progress(bytes + base, total); };
    }
    // Models of one family share files: the second install of a file waits and finds it complete.
    auto guard = rt::lock(*file_lock(path), token);
    // An empty guard means the token cancelled the wait, treated like a cancelled download.
    if (!guard) return false;
    auto outcome = downloader::download(*client_, a.url, path, a.sha256, a.bytes, file_progress, token);
    if (outcome.ok() && outcome.value() == downloader::DownloadOutcome::Cancelled) return false;
    if (!outcome.ok()) {
      // A required file's failure ends the install; files already fetched stay on disk with their
      // records.
      if (!a.optional) return std::move(outcome).error();
      TARN_WARN(kTarget, "{} is installed without {}: {}", id, a.file, outcome.error().full());
      // A failed optional file is counted at its catalogue size so progress can still reach the
      // total.
      done += a.bytes;
      continue;
    }
    // The length on disk is used, which can differ from the catalogue's byte count.
    done += downloader::file_len(path);
    // Only the first artifact is written as the main file; every later one, optional ones
    // included, is a component.
    TARN_TRY(write_side_record(path, *model, a.sha256, i == 0));
  }
  TARN_INFO(kTarget, "Model {} installed", id);
  clear_cache();
  return true;
}

Result<size_t> ModelRegistry::fetch_optional(std::string_view id) {
  // Nothing cancels an add-on fetch.
  const rt::CancellationToken token;
  const CatalogModel* model = catalog_->find(id);
  if (!model) return Error(fmt::format("Unknown catalog model {}", id));
  size_t count = 0;
  for (const auto& a : model->artifacts) {
    if (!a.optional) continue;
    const fs::path path = model_path(*model, a.file);
    auto guard = rt::lock(*file_lock(path), token);
    // Complete means a plain file with no ".part"; such a file is skipped and not counted.
    if (fsutil::is_plain_file(path) && !fsutil::exists_or_link(downloader::with_suffix(path, ".part"))) continue;
    // A download error returns at once, and later optional files are not tried.
    auto outcome = TARN_TRY(downloader::download(*client_, a.url, path, a.sha256, a.bytes, {}, token));
    if (outcome == downloader::DownloadOutcome::Cancelled) break;
    TARN_TRY(write_side_record(path, *model, a.sha256, false));
    ++count;
  }
  // The cache is cleared only when a file was fetched.
  if (count > 0) {
    TARN_INFO(kTarget, "Fetched {} optional file(s) of {}", count, id);
    clear_cache();
  }
  return count;
}

}  // namespace tarn_core::runtime
