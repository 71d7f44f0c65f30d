// Lock order: cache_mutex_ and file_locks_mutex_ are never held together.
#include "tarn_core/runtime/model_registry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/logging.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::model_registry";
// A file directly in a models folder is one level below it, a file in a family's folder two.
constexpr int kMaxDepth = 3;

// Uses stat, not lstat, so a symbolic link reports on its target and a dangling link gives none;
// any failure gives none and errno is not kept.
std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// True whenever stat succeeds, whatever kind of entry it is; used to test whether a ".part" file
// or another path is present at all.
bool readable(const fs::path& p) { return stat_of(p).has_value(); }

bool is_regular(const fs::path& p) {
  auto st = stat_of(p);
  return st && S_ISREG(st->st_mode);
}

bool is_dir(const fs::path& p) {
  auto st = stat_of(p);
  return st && S_ISDIR(st->st_mode);
}

// Keeps the nanoseconds, so two writes within one second still compare as different on file
// systems that record finer times.
std::chrono::nanoseconds mtime_of(const struct stat& st) {
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

// Case-insensitive suffix match; for example "Model.GGUF" lowers to "model.gguf", which ends with
// ".gguf".
bool has_model_extension(const fs::path& p) {
  const std::string name = text::ascii_lower(p.filename().native());
  for (std::string_view ext : {".gguf", ".bin", ".safetensors", ".npz"}) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

// Only files named so have their header read by the scan.
bool is_gguf_name(const fs::path& p) {
  const std::string name = text::ascii_lower(p.filename().native());
  return name.size() >= 5 && name.compare(name.size() - 5, 5, ".gguf") == 0;
}

// Follows links; a folder that is already being walked (a link back up) is skipped, so a loop
// ends at once. Each folder is read whole and closed before its subfolders are opened.
void walk(const fs::path& dir, int depth, std::vector<std::pair<dev_t, ino_t>>& ancestors,
          std::vector<fs::path>& files) {
  // Names are gathered first and the handle closed before recursing, so at most one directory
  // handle is open at a time however deep the walk goes.
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // Sorted so the visiting order does not depend on the order readdir returns entries in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path p = dir / name;
    // stat follows links, so a link to a folder is walked as a folder, and a dangling link is
    // dropped here.
    auto st = stat_of(p);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      // The top folder is depth 1; with kMaxDepth 3, folders at depth 3 are not entered, so files
      // up to three levels below the top are collected.
      if (depth >= kMaxDepth) continue;
      // Device and inode identify the folder, so a link and its target count as one.
      const std::pair<dev_t, ino_t> id{st->st_dev, st->st_ino};
      // Only folders on the current chain are checked; the same folder reached by two sibling
      // links is walked once per link.
      if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) continue;
      ancestors.push_back(id);
      walk(p, depth + 1, ancestors, files);
      ancestors.pop_back();
    } else {
      // Every non-folder entry is collected here; scan_folder filters by extension and kind
      // afterwards.
      files.push_back(p);
    }
  }
}

// Every entry, "." and ".." included, unsorted; empty when the folder cannot be opened.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

// Compares whole components, so "/a/models2/x" does not start with "/a/models"; the empty last
// component of "/a/models/" is ignored.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto pi = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it, ++pi) {
    if (it->empty() && std::next(it) == prefix.end()) break;  // a trailing separator
    if (pi == path.end() || *pi != *it) return false;
  }
  return true;
}

}  // namespace

// shared_dir_ is fixed here for the registry's life; options.env, when set, replaces the process
// environment for that lookup.
ModelRegistry::ModelRegistry(Paths paths, std::shared_ptr<const Catalog> catalog,
                             std::shared_ptr<const downloader::Client> client, Options options)
    : paths_(std::move(paths)),
      shared_dir_(options.env ? paths_.shared_models_dir(options.env) : paths_.shared_models_dir()),
      catalog_(std::move(catalog)),
      client_(std::move(client)),
      cache_for_(options.cache_for) {}

std::vector<InstalledModel> ModelRegistry::entries() {
  // The whole scan runs under the lock, so concurrent callers wait for one scan rather than each
  // scanning.
  std::lock_guard lk(cache_mutex_);
  // clear_cache resets expiry_, which forces the next call to rescan.
  if (expiry_ && std::chrono::steady_clock::now() < *expiry_) return entries_;

  // Every model file that was looked at, from both folders, goes into seen; it is used below to
  // drop remembered scans of files that are gone.
  std::set<fs::path> seen;
  std::vector<InstalledModel> list;
  const fs::path own = paths_.models_dir();
  // Own folder first, so its entries come first and win on equal ids.
  if (is_dir(own)) scan_folder(own, false, seen, list);
  if (shared_dir_ && is_dir(*shared_dir_)) {
    std::vector<InstalledModel> shared;
    scan_folder(*shared_dir_, true, seen, shared);
    // A shared entry is dropped when an own entry has its id; for example own "foo" and shared
    // "foo" list only the own one. Equal ids within one folder are all kept.
    std::set<std::string> own_ids;
    for (const auto& e : list) own_ids.insert(e.id);
    for (auto& e : shared) {
      if (!own_ids.count(e.id)) list.push_back(std::move(e));
    }
  }
  // Forgets remembered scans for files not seen this time, so scans_ cannot grow past the files on
  // disk.
  for (auto it = scans_.begin(); it != scans_.end();) {
    if (seen.count(it->first)) ++it;
    else it = scans_.erase(it);
  }
  entries_ = list;
  // Expiry counts from the end of the scan, so even a slow scan is cached for the full cache_for_.
  expiry_ = std::chrono::steady_clock::now() + cache_for_;
  return list;
}

void ModelRegistry::scan_folder(const fs::path& dir, bool shared, std::set<fs::path>& seen,
                                std::vector<InstalledModel>& out) {
  std::vector<fs::path> files;
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  // The top folder is an ancestor too, so a link inside it back to it is skipped.
  if (auto st = stat_of(dir)) ancestors.emplace_back(st->st_dev, st->st_ino);
  walk(dir, 1, ancestors, files);
  // The cheap name test runs first; is_regular follows links, so a link to a regular file passes.
  std::erase_if(files, [](const fs::path& p) { return !has_model_extension(p) || !is_regular(p); });
  // Ordered by file name alone; files with the same name in different folders keep their walk
  // order.
  std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  for (const auto& p : files) {
    // A ".part" beside the file means a download is under way: it is neither listed nor added to
    // seen, so its remembered scan is dropped.
    if (readable(downloader::with_suffix(p, ".part"))) continue;
    seen.insert(p);
    auto st = stat_of(p);
    // The file may vanish between the walk and this stat.
    if (!st) continue;
    const fs::path j = downloader::with_suffix(p, ".json");
    auto jst = stat_of(j);
    const uint64_t size = static_cast<uint64_t>(st->st_size);
    const std::optional<std::chrono::nanoseconds> modified = mtime_of(*st);
    std::optional<std::chrono::nanoseconds> record_modified;
    if (jst) record_modified = mtime_of(*jst);

    std::optional<InstalledModel> entry;
    auto cached = scans_.find(p);
    // The earlier decision is reused only while the file's size and mtime and the record's mtime,
    // or its absence, all match; adding, editing or deleting the record forces a fresh decision.
    if (cached != scans_.end() && cached->second.size == size && cached->second.modified == modified &&
        cached->second.record_modified == record_modified) {
      entry = cached->second.entry;
    } else {
      // Decides the file anew; any failure leaves it unlisted and unremembered.
      auto decide = [&]() -> Result<std::optional<InstalledModel>> {
        const bool gguf = is_gguf_name(p);
        std::shared_ptr<const GgufFacts> facts;
        ordered_json record;
        if (jst) {
          const std::string text = TARN_TRY(errors::could_not_read(fsutil::read_file(j), j));
          auto parsed = json_read::parse(text);
          if (!parsed) return errors::not_valid_json(std::move(parsed).error(), j);
          record = std::move(*parsed);
          const ordered_json* role = record.is_object() && record.contains("role") ? &record["role"] : nullptr;
          // A component is remembered as no entry, so its record is not parsed again while nothing
          // changes.
          if (value_as_text(role) == "component") return std::optional<InstalledModel>();
          const ordered_json* task_v = record.is_object() && record.contains("task") ? &record["task"] : nullptr;
          // A missing task counts as chat; only a GGUF file whose task is chat or embed gets its
          // header read, so other entries carry no facts.
          const std::string task = value_as_text(task_v).value_or("chat");
          if (gguf && (task == "chat" || task == "embed"))
            facts = std::make_shared<const GgufFacts>(TARN_TRY(read_facts(p)));
        } else {
          // A non-GGUF file without a record is remembered as no entry and never gets a record
          // written.
          if (!gguf) return std::optional<InstalledModel>();
          facts = std::make_shared<const GgufFacts>(TARN_TRY(read_facts(p)));
        }
        // Stat again after the header read; the entry gets the later size, while ScanRecord keeps
        // the first stat, so a file that changed during the read is decided again next scan.
        auto again = stat_of(p);
        if (!again) return errors::could_not_read(Error::from_errno(errno), p);
        const uint64_t now_size = static_cast<uint64_t>(again->st_size);
        // facts is set here, since without a record a non-GGUF file has already returned and a
        // GGUF one had its header read.
        if (!jst) {
          record = local_side_record(p.filename(), *facts, *catalog_, now_size);
          // The shared folder is only read, so no record is written there; the remembered scan
          // still spares re-reading the header while the file is unchanged.
          if (!shared) {
            TARN_TRY(write_side_record_file(j, record));
            // Remembered with the record it now has, so the next scan need not read it again.
            if (auto written_st = stat_of(j)) record_modified = mtime_of(*written_st);
          }
        }
        return std::optional<InstalledModel>(read_side_record(record, p, facts, now_size, shared));
      };
      auto decided = decide();
      if (!decided) {
        // A failure is not stored in scans_, so the file is tried again on every scan that the
        // cache does not answer.
        TARN_WARN(kTarget, "Skipping unreadable model {}: {}", display_path(p), decided.error().full());
        continue;
      }
      entry = std::move(decided).value();
      // Stored even when the decision is no entry, so skipped files are not decided again.
      scans_[p] = ScanRecord{entry, size, modified, record_modified};
    }
    if (!entry) continue;
    // Runs on every scan, remembered entries included, so a catalogue model stays hidden until its
    // required files are all there.
    if (entry->source == "catalog" && !complete(*entry)) continue;
    out.push_back(std::move(*entry));
  }
}

// True when the catalogue does not know the id or the path has no folder; otherwise each required
// artifact must be a regular file in the entry's folder with no ".part" beside it.
bool ModelRegistry::complete(const InstalledModel& entry) const {
  const CatalogModel* model = catalog_->find(entry.id);
  if (!model || !entry.path.has_parent_path()) return true;
  const fs::path folder = entry.path.parent_path();
  std::optional<std::vector<std::string>> names;
  for (const auto& a : model->artifacts) {
    if (a.optional) continue;
    const fs::path f = folder / a.file;
    if (readable(downloader::with_suffix(f, ".part"))) return false;
    if (is_regular(f)) continue;
    // A file copied in by hand may carry the catalogue name in another letter case (the scan
    // matches it to the catalogue so); Windows would find it under either spelling.
    if (!names) names = folder_names(folder);
    const bool found = std::any_of(names->begin(), names->end(), [&](const std::string& n) {
      return text::equal_ignoring_ascii_case(n, a.file) && is_regular(folder / n);
    });
    if (!found) return false;
  }
  return true;
}

// Calls entries(), which rescans when the cache is stale; the first match in listing order wins,
// so an own entry beats a shared one.
std::optional<InstalledModel> ModelRegistry::get(std::string_view id) {
  for (auto& e : entries()) {
    if (e.id == id) return std::move(e);
  }
  return std::nullopt;
}

// The preferred id wins when it has the task; otherwise the first entry with the task in listing
// order; none when no entry has it.
std::optional<InstalledModel> ModelRegistry::find(std::string_view task, const std::optional<std::string>& preferred) {
  std::optional<InstalledModel> first;
  for (auto& e : entries()) {
    if (e.task != task) continue;
    if (preferred && e.id == *preferred) return std::move(e);
    if (!first) first = std::move(e);
  }
  return first;
}

// Built from the catalogue's family and file name whether or not the file exists.
fs::path ModelRegistry::model_path(const CatalogModel& model, std::string_view file) const {
  return paths_.models_dir() / model.family / fs::path(std::string(file));
}

// Only for a file the catalogue lists as optional under the entry's id; the entry's own folder,
// possibly the shared one, is tried before the own models folder.
std::optional<fs::path> ModelRegistry::add_on_path(const InstalledModel& entry, std::string_view file) const {
  const CatalogModel* model = catalog_->find(entry.id);
  if (!model) return std::nullopt;
  auto it = std::find_if(model->artifacts.begin(), model->artifacts.end(),
                         [&](const Artifact& a) { return a.optional && a.file == file; });
  if (it == model->artifacts.end()) return std::nullopt;
  const fs::path name{std::string(file)};
  for (const fs::path& candidate : {entry.path.parent_path() / name, model_path(*model, file)}) {
    if (is_regular(candidate) && !readable(downloader::with_suffix(candidate, ".part"))) return candidate;
  }
  return std::nullopt;
}

Result<bool> ModelRegistry::delete_model(std::string_view id, const std::vector<std::string>& downloading) {
  // The listing serves both to find the entry and to see which other models are installed.
  const auto listed = entries();
  std::optional<InstalledModel> entry;
  for (const auto& e : listed) {
    if (e.id == id) {
      entry = e;
      break;
    }
  }
  // A shared model is refused before anything is deleted.
  if (entry && entry->shared) {
    return Error(entry->display_name + " is in the previous Tarn's models folder (" +
                 (shared_dir_ ? display_path(*shared_dir_) : std::string()) +
                 "), which this Tarn only reads. Delete it from there.");
  }

  // For a local id there is no catalogue model, so only the entry's file and record are removed.
  const CatalogModel* model = catalog_->find(id);
  std::vector<fs::path> own_files;
  if (model) {
    for (const auto& a : model->artifacts) own_files.push_back(model_path(*model, a.file));
  }
  // The Wan models share their text encoder and VAE at one path: a file another catalogue model
  // still uses (installed, downloading, or with files of its own on disk) stays.
  auto needed_by_other = [&](const fs::path& p) -> std::optional<std::string> {
    for (const auto& other : catalog_->models) {
      if (other.id == id) continue;
      bool lists = false;
      // The other model lists p when any of its artifacts maps to the same own-folder path.
      for (const auto& a : other.artifacts) lists = lists || model_path(other, a.file) == p;
      if (!lists) continue;
      if (std::find(downloading.begin(), downloading.end(), other.id) != downloading.end()) return other.id;
      for (const auto& e : listed) {
        if (!e.shared && e.id == other.id) return other.id;
      }
      // The other model's files that this model does not share are checked: any present or partly
      // downloaded means the other has begun installing. Shared ones are skipped, since they are
      // about to go.
      for (const auto& a : other.artifacts) {
        const fs::path q = model_path(other, a.file);
        if (std::find(own_files.begin(), own_files.end(), q) != own_files.end()) continue;
        if (readable(q) || readable(downloader::with_suffix(q, ".part"))) return other.id;
      }
    }
    return std::nullopt;
  };
  auto keep = [&](const fs::path& p) {
    if (auto other = needed_by_other(p)) {
      TARN_INFO(kTarget, "Keeping {}: {} also uses it", display_path(p), *other);
      return true;
    }
    return false;
  };

  bool deleted = false;
  if (entry && !keep(entry->path)) {
    // delete_file refuses any path outside the own models folder, so an entry elsewhere is left
    // alone.
    const bool file = delete_file(entry->path);
    const bool record = delete_file(downloader::with_suffix(entry->path, ".json"));
    // True when either the file or its record was removed.
    deleted = file || record;
  }
  if (model) {
    for (const auto& p : own_files) {
      if (keep(p)) continue;
      // Only removing a model file counts toward the result; removing a record or ".part" does
      // not.
      if (delete_file(p)) deleted = true;
      delete_file(downloader::with_suffix(p, ".json"));
      delete_file(downloader::with_suffix(p, ".part"));
    }
  }
  // Forces the next entries() to rescan, so the deleted model disappears at once.
  clear_cache();
  return deleted;
}

bool ModelRegistry::delete_file(const fs::path& path) const {
  // Compared after resolving "." and "..", so a path cannot climb out and still pass.
  if (!starts_with_components(path.lexically_normal(), paths_.models_dir().lexically_normal())) {
    TARN_WARN(kTarget, "Not deleting {}: it is outside this app's models folder", display_path(path));
    return false;
  }
  // unlink removes a link itself, not the file it points to.
  if (::unlink(path.c_str()) == 0) return true;
  const int err = errno;
  // A file already gone gives false without a warning.
  if (err == ENOENT) return false;
  TARN_WARN(kTarget, "Could not delete {}: {}", display_path(path), std::generic_category().message(err));
  return false;
}

void ModelRegistry::clear_cache() {
  std::lock_guard lk(cache_mutex_);
  expiry_.reset();
}

// One lock per path for the registry's life, as entries are never removed; paths are compared as
// spelled, so two spellings of one file get different locks.
std::shared_ptr<rt::FairMutex> ModelRegistry::file_lock(const fs::path& path) {
  std::lock_guard lk(file_locks_mutex_);
  auto& slot = file_locks_[path];
  if (!slot) slot = std::make_shared<rt::FairMutex>();
  return slot;
}

Result<RuntimeParts> RuntimeParts::load(const Paths& home) {
  return load_from(home, builtin_catalog_text(), builtin_engines_text(), {}, nullptr);
}

Result<RuntimeParts> RuntimeParts::load_from(const Paths& home, std::string_view catalog_text,
                                             std::string_view engines_text, ModelRegistry::Options registry_options,
                                             std::shared_ptr<gpu_inventory::GpuInventory> gpus,
                                             SystemPrograms system_programs) {
  auto client = downloader::client();
  auto parsed = Catalog::parse(catalog_text);
  // Catalogue errors are wrapped before the engines are created, so a bad catalogue stops start-up
  // first.
  if (!parsed) return std::move(parsed).error().context("Cannot read runtime/catalog.json");
  auto catalog = std::make_shared<const Catalog>(std::move(parsed).value());
  auto engines = EnginePackages::create(home, client, engines_text, std::move(system_programs));
  if (!engines) return std::move(engines).error().context("Cannot read runtime/engines.json");
  auto registry = std::make_shared<ModelRegistry>(home, catalog, client, std::move(registry_options));
  // A GPU inventory is created only when none is given.
  if (!gpus) gpus = gpu_inventory::GpuInventory::create();
  return RuntimeParts{home, client, catalog, std::move(gpus), std::move(engines).value(), std::move(registry)};
}

}  // namespace tarn_core::runtime
