/*
 * Reads the engine manifest into a version per component and a package record per (component,
 * backend), tells whether a component is installed in its folder, and installs one by downloading
 * its zip files and unpacking them. create fills versions_ and packages_ once. install holds
 * install_lock_ and downloads each file into the downloads folder. unpack_job then runs on the
 * blocking pool, extracts every zip into a staging folder beside the target, writes installed.json
 * and renames staging over the target. installed_version reads that record back and is_installed
 * compares it with the manifest version. With a SystemPrograms lookup, presence checks go to the
 * computer's programs and install never downloads.
 */
#include "tarn_core/runtime/engine_packages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/logging.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::engine_packages";
// The buffer copy_entry reads each zip entry through, so an entry of any size is written in pieces
// of at most this many bytes.
constexpr size_t kCopyBufferBytes = 64 * 1024;

using json_read::member;

// A missing or non-text name or url becomes an empty string, and sha256 stays absent when it is
// not text. bytes is kept only when it is a positive whole number, so a missing, zero or negative
// size leaves 0, which install reads as an unknown size.
PackageFile read_package(const json& p) {
  PackageFile out;
  out.name = value_as_text(member(p, "name")).value_or("");
  out.url = value_as_text(member(p, "url")).value_or("");
  out.sha256 = value_as_text(member(p, "sha256"));
  if (auto n = value_as_whole_number(member(p, "bytes")); n && *n > 0) out.bytes = static_cast<uint64_t>(*n);
  return out;
}

// Follows links, and any status error (missing path, no permission) reads as not a regular file
// instead of throwing.
bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

Error escapes(const std::string& name) {
  return Error(fmt::format("Zip entry escapes target directory: {}", name));
}

// The deleter for the archive handle: zip_discard closes it without writing anything back, which
// fits an archive opened read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// One entry that passed entry_target: its index in the archive, its resolved path below dest, and
// whether its raw name ends in a slash. The checking pass fills these and the writing pass acts on
// them.
struct PlannedEntry {
  zip_uint64_t index;
  fs::path out;
  bool folder;
};

// Where an entry goes below `dest`, or nothing to skip it; an escape is an error.
Result<std::optional<fs::path>> entry_target(const std::string& slashed, const std::string& top,
                                             const fs::path& dest) {
  // Backslashes are already slashes here, and the shared top folder is stripped first. With top
  // "pkg/", the name "pkg/bin/a.dll" becomes "bin/a.dll" and the entry "pkg/" itself becomes
  // empty.
  std::string rest = slashed;
  if (!top.empty() && rest.compare(0, top.size(), top) == 0) rest.erase(0, top.size());
  // A name left empty or made only of whitespace, such as the top folder's own entry, is skipped
  // and nothing is written for it.
  if (rest.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::optional<fs::path>();
  // Windows reads "C:..." as a drive and "/..." or "//server/share" as rooted: refuse them here too.
  if (rest.front() == '/') return escapes(slashed);
  // Only an ASCII letter followed by a colon counts as a drive, so a name such as "1:x" goes on as
  // an ordinary relative name.
  if (rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    return escapes(slashed);
  }
  // Resolves the name segment by segment. Empty and "." parts drop out, and ".." removes the last
  // kept part. A ".." with nothing left to remove would climb above dest, so it fails. For example
  // "a/./b/../c" keeps a and c, while "a/../../x" fails at the second "..".
  std::vector<std::string> kept;
  size_t pos = 0;
  // The <= reads the last segment after the final slash, or the whole name when there is none. pos
  // then passes size and the loop ends.
  while (pos <= rest.size()) {
    size_t next = rest.find('/', pos);
    if (next == std::string::npos) next = rest.size();
    std::string part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return escapes(slashed);
      kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  // The result is dest joined with the kept plain parts only, so no "." or ".." reaches the
  // returned path.
  fs::path out = dest;
  for (const auto& k : kept) out /= k;
  return std::optional<fs::path>(out);
}

// Streams one entry into out and adds each piece to unpacked. The caller shares that running total
// across all entries of one archive, so max_unpacked bounds the whole archive and not just this
// entry.
Result<void> copy_entry(zip_t* za, zip_uint64_t index, const fs::path& archive, const fs::path& out,
                        uint64_t& unpacked, uint64_t max_unpacked) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return errors::could_not_read(Error(zip_error_strerror(zip_get_error(za))), archive);
  // O_TRUNC replaces any earlier file, and O_NOFOLLOW makes the open fail when out is a symbolic
  // link instead of writing through it. Mode 0755 keeps unpacked programs executable.
  fsutil::Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755));
  if (!fd) {
    // errno is saved before zip_fclose can change it.
    int err = errno;
    zip_fclose(zf);
    return errors::could_not_write(Error::from_errno(err), out);
  }
  std::vector<char> buf(kCopyBufferBytes);
  Result<void> result = ok();
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      result = errors::could_not_read(Error(zip_error_strerror(zip_file_get_error(zf))), archive);
      break;
    }
    if (n == 0) break;
    // Counts the bytes the stream actually yields, since the sizes declared in the archive and
    // checked in unzip need not match them. The piece that crosses the limit is not written.
    unpacked += static_cast<uint64_t>(n);
    if (unpacked > max_unpacked) {
      result = Error(fmt::format("{} unpacks to more than {} bytes", display_path(archive), max_unpacked));
      break;
    }
    result = errors::could_not_write(fsutil::write_fd(fd.fd, std::string_view(buf.data(), static_cast<size_t>(n))), out);
    if (!result.ok()) break;
  }
  // The entry and the file are both closed on every way out of the loop.
  zip_fclose(zf);
  auto closed = fd.close();
  // A close failure replaces the result only when nothing failed before it, so the first error is
  // the one reported.
  if (!closed && result.ok()) result = errors::could_not_write(std::move(closed), out);
  return result;
}

// Builds the new folder completely beside the target and then swaps it in, so an earlier install
// stays in place until unpacking and the record have succeeded.
Result<void> unpack_job(const fs::path& target, const std::vector<fs::path>& zips, const std::string& version,
                        const InstallProgress& progress, uint64_t total, Backend backend, Component component) {
  // A staging folder left over from an interrupted run is removed first, so its files cannot mix
  // with this run's.
  const fs::path staging = downloader::with_suffix(target, ".staging");
  std::error_code ec;
  if (fsutil::exists_or_link(staging)) {
    fs::remove_all(staging, ec);
    if (ec) return errors::could_not_delete(ec, staging);
  }
  TARN_TRY(create_dir_all(staging));
  for (const auto& z : zips) {
    // Extraction has no byte-level progress: each archive reports done equal to total.
    if (progress) progress("extract", total, total);
    TARN_TRY(unzip(z, staging));
  }
  json record;
  record["version"] = version;
  record["backend"] = std::string(folder(backend));
  record["component"] = std::string(key(component));
  // installed.json is what installed_version reads back for is_installed, so a folder that lacks
  // it never counts as installed.
  if (!fsutil::write_file(staging / "installed.json", record.dump())) {
    return errors::could_not_write(std::make_error_code(std::errc::io_error), staging);
  }
  // component_dir puts the chat engine at the backend folder itself, and sd and zell in subfolders
  // of it. Without this move, the remove_all of the target below would delete them.
  if (component == Component::Llama) {
    // The backend folder also holds the other engines; carry them over into the new folder.
    for (const char* sub : {"sd", "zell"}) {
      fs::path from = target / sub;
      // symlink_status means a link named sd or zell is left behind; only a real directory is
      // moved.
      if (fs::is_directory(fs::symlink_status(from, ec))) {
        fs::rename(from, staging / sub, ec);
        if (ec) return errors::could_not_move(ec, from);
      }
    }
  }
  if (fsutil::exists_or_link(target)) {
    fs::remove_all(target, ec);
    if (ec) return errors::could_not_delete(ec, target);
  }
  if (target.has_parent_path()) TARN_TRY(create_dir_all(target.parent_path()));
  fs::rename(staging, target, ec);
  if (ec) return errors::could_not_move_into_place(ec, target);
  // The downloaded archives are deleted only after the swap, and failures to delete them are
  // ignored.
  for (const auto& z : zips) fs::remove(z, ec);
  return ok();
}

}  // namespace

const std::vector<std::string_view> kZellRuntimeFiles = {
    "python/python.exe",
    "python/python311.dll",
    "engine/tarn_bridge.py",
    "engine/zell/kernels.cu",
    "engine/.deps/nvidia/cuda_nvrtc/bin/nvrtc64_120_0.dll",
    "engine/.deps/nvidia/cuda_nvrtc/bin/nvrtc-builtins64_129.dll",
};

// The return after the switch is reached only for a value outside the three enumerators.
std::string_view key(Component c) {
  switch (c) {
    case Component::Llama: return "llama";
    case Component::Sd: return "sd";
    case Component::Zell: return "zell";
  }
  return "llama";
}

Result<Component> parse_component(std::string_view text) {
  for (Component c : {Component::Llama, Component::Sd, Component::Zell}) {
    if (text::equal_ignoring_ascii_case(text, key(c))) return c;
  }
  return Error(fmt::format("Unknown engine component: {}", text));
}

EnginePackages::EnginePackages(Paths home, std::shared_ptr<const downloader::Client> client, SystemPrograms system)
    : home_(std::move(home)), client_(std::move(client)), system_(std::move(system)) {}

Result<std::shared_ptr<EnginePackages>> EnginePackages::create(Paths home,
                                                               std::shared_ptr<const downloader::Client> client,
                                                               std::string_view manifest_text, SystemPrograms system) {
  // Text that fails to parse stops creation. A manifest without a "components" object gives an
  // instance with no versions or packages, so packages then fails for every pair unless system
  // programs are used.
  const json doc = TARN_TRY(json_read::parse(manifest_text));
  auto out = std::make_shared<EnginePackages>(std::move(home), std::move(client), std::move(system));
  const json* components = member(doc, "components");
  if (!components || !components->is_object()) return out;
  for (auto it = components->begin(); it != components->end(); ++it) {
    Component c = TARN_TRY(parse_component(it.key()));
    const json& comp = it.value();
    std::string version = value_as_text(member(comp, "version")).value_or("");
    // The version is recorded even when the component lists no backends, so manifest_version still
    // knows it.
    out->versions_[c] = version;
    const json* backends = member(comp, "backends");
    if (!backends || !backends->is_object()) continue;
    for (auto b = backends->begin(); b != backends->end(); ++b) {
      std::vector<Backend> targets;
      // "any" fills all three backends with the same files. Records are assigned in key order, so
      // a named backend after "any" overwrites its copy, and one before "any" is overwritten by
      // it.
      if (b.key() == "any") {
        targets = {Backend::Cuda, Backend::Vulkan, Backend::Cpu};
      } else {
        targets = {TARN_TRY(parse_backend(b.key()))};
      }
      std::vector<PackageFile> files;
      // A backend value that is not an array gives a record with no files, which install unpacks
      // into a folder holding only its installed.json.
      if (b.value().is_array()) {
        for (const auto& p : b.value()) files.push_back(read_package(p));
      }
      for (Backend t : targets) out->packages_[{c, t}] = PackageRecord{version, files, c, t};
    }
  }
  return out;
}

std::string EnginePackages::manifest_version(Component c) const {
  auto it = versions_.find(c);
  return it == versions_.end() ? "?" : it->second;
}

std::string_view EnginePackages::program_name(Component c) {
  switch (c) {
    case Component::Llama:
      return "llama-server";
    case Component::Sd:
      return "sd-cli";
    case Component::Zell:
      break;
  }
  // Zell falls through to the empty view.
  return {};
}

Error EnginePackages::program_missing(Component c) {
  if (c == Component::Zell) return program_missing_error(kZellWindowsOnly);
  return program_missing_error(fmt::format(
      "{} is not on this computer: put it on PATH or in the folder that TARN_RS_ENGINES names.", program_name(c)));
}

std::optional<fs::path> EnginePackages::system_program(Component c) const {
  // Each call runs the lookup again, so a program added or removed since the last call is noticed.
  if (!system_ || c == Component::Zell) return std::nullopt;
  return system_(program_name(c));
}

Result<PackageRecord> EnginePackages::packages(Component c, Backend b) const {
  if (system_) {
    if (!system_program(c)) return program_missing(c);
    // The record carries the manifest version and no files, so package_bytes of it is 0.
    return PackageRecord{manifest_version(c), {}, c, b};
  }
  auto it = packages_.find({c, b});
  if (it == packages_.end()) return Error(fmt::format("No {} package for backend {}", key(c), folder(b)));
  return it->second;
}

fs::path EnginePackages::component_dir(Component c, Backend b) const {
  fs::path base = home_.runtime_bin_dir(b);
  // The chat engine owns the backend folder itself, while sd and zell sit in a subfolder named by
  // their key, for example runtime_bin_dir(b)/sd.
  return c == Component::Llama ? base : base / std::string(key(c));
}

std::optional<std::string> EnginePackages::installed_version(Component c, Backend b) const {
  // The computer's programs carry no record of a version.
  if (system_) return std::nullopt;
  auto text = fsutil::read_file(component_dir(c, b) / "installed.json");
  if (!text) return std::nullopt;
  // Parses without exceptions: a broken record means not installed rather than an error.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  // Records without "component" come from the chat engine, whose folder is the backend folder.
  std::string component = value_as_text(member(doc, "component")).value_or("llama");
  if (component != key(c)) return std::nullopt;
  return value_as_text(member(doc, "version"));
}

bool EnginePackages::is_installed(Component c, Backend b) const {
  if (system_) return system_program(c).has_value();
  auto v = installed_version(c, b);
  // A record for another version counts as not installed, so install replaces it; is_outdated
  // tells that case apart from having no record at all.
  if (!v || *v != manifest_version(c)) return false;
  // Zell also needs its runtime files, so a folder whose record is still there but whose files
  // were removed counts as not installed.
  if (c == Component::Zell) {
    fs::path dir = component_dir(c, b);
    for (auto f : kZellRuntimeFiles) {
      if (!regular_file_at(dir / f)) return false;
    }
  }
  return true;
}

bool EnginePackages::is_outdated(Component c, Backend b) const {
  auto v = installed_version(c, b);
  // With system programs installed_version is always empty, so this is false.
  return v && *v != manifest_version(c);
}

fs::path EnginePackages::binary(Component c, Backend b, const std::vector<std::string>& candidates) const {
  if (auto found = system_program(c)) return *found;
  fs::path dir = component_dir(c, b);
  for (const auto& name : candidates) {
    if (fsutil::exists_or_link(dir / name)) return dir / name;
  }
  return candidates.empty() ? dir : dir / candidates.front();
}

uint64_t package_bytes(const PackageRecord& record) {
  uint64_t sum = 0;
  // A file of unknown size (0) adds nothing to the sum.
  for (const auto& f : record.files) sum += f.bytes;
  return sum;
}

Result<uint64_t> download_bytes(const EnginePackages& engines, Component c, Backend b) {
  // Once installed this gives 0, even when the manifest has no package for the pair.
  if (engines.is_installed(c, b)) return uint64_t{0};
  return package_bytes(TARN_TRY(engines.packages(c, b)));
}

fs::path EnginePackages::llama_server(Backend b) const {
  if (auto found = system_program(Component::Llama)) return *found;
  // Without system programs this path is returned whether or not the file exists.
  return component_dir(Component::Llama, b) / "llama-server.exe";
}

Result<bool> EnginePackages::install(Component c, Backend b, const InstallProgress& progress,
                                     const rt::CancellationToken& cancel) {
  // One lock per instance serialises installs. An empty guard returns false, the same result as a
  // cancelled download.
  auto guard = rt::lock(install_lock_, cancel);
  if (!guard) return false;
  // Checked again under the lock, so a caller that waited while another installed the same pair
  // returns at once.
  if (is_installed(c, b)) return true;
  // The computer's programs are never downloaded: a missing one fails at once.
  if (system_) return program_missing(c);
  PackageRecord record = TARN_TRY(packages(c, b));
  // A package with neither a digest nor a size could be anything the server sends.
  for (const auto& f : record.files) {
    if ((!f.sha256 || f.sha256->empty()) && f.bytes == 0) {
      return Error(fmt::format("Tarn does not install {}: its SHA-256 digest is not known", f.name));
    }
  }
  // total is the sum of the manifest sizes and goes unchanged into every progress report of both
  // stages.
  const uint64_t total = package_bytes(record);
  const fs::path downloads = home_.runtime_downloads_dir();
  TARN_TRY(create_dir_all(downloads));

  std::vector<fs::path> zips;
  uint64_t done_before = 0;
  for (const auto& f : record.files) {
    fs::path dest = downloads / f.name;
    downloader::ProgressCallback cb;
    // Each file's own count is offset by the bytes of the files before it. With two 100-byte
    // files, progress runs from 0 to 100 and then from 100 to 200, both against a total of 200.
    if (progress) {
      cb = [&progress, done_before, total](uint64_t done, uint64_t) { progress("download", done_before + done, total); };
    }
    downloader::DownloadOutcome outcome;
    if (f.sha256 && !f.sha256->empty()) {
      outcome = TARN_TRY(downloader::download(*client_, f.url, dest, f.sha256, f.bytes, cb, cancel));
    } else {
      // No published digest: HTTPS with a verified peer and the exact size stand in for it.
      auto sized = TARN_TRY(downloader::download_sized(*client_, f.url, dest, f.bytes, cb, cancel));
      outcome = sized.outcome;
      if (outcome != downloader::DownloadOutcome::Cancelled) {
        TARN_INFO(kTarget, "{} has SHA-256 {}", f.name, sized.sha256);
      }
    }
    // A cancelled download ends the install with false before anything is unpacked.
    if (outcome == downloader::DownloadOutcome::Cancelled) return false;
    // A file of unknown size adds the length actually on disk.
    done_before += f.bytes ? f.bytes : downloader::file_len(dest);
    zips.push_back(dest);
  }

  const fs::path target = component_dir(c, b);
  // The job's result is taken right here, so the references the lambda captures (target, zips,
  // record) are still alive while it runs.
  auto job = rt::run_on_blocking_pool([&] { return unpack_job(target, zips, record.version, progress, total, b, c); });
  // An empty optional means the pool task ended without producing a Result.
  if (!job) return Error("the engine install was interrupted: the blocking task ended without a result");
  if (!job->ok()) return std::move(*job).error();
  TARN_INFO(kTarget, "Installed {} {} ({}) into {}", key(c), record.version, folder(b), display_path(target));
  return true;
}

Result<void> unzip(const fs::path& archive, const fs::path& dest, uint64_t max_unpacked_bytes) {
  {
    // Opening the file first turns a missing archive into a plain not-found read error instead of
    // a zip error.
    std::ifstream probe(archive, std::ios::binary);
    if (!probe) return errors::could_not_read(std::make_error_code(std::errc::no_such_file_or_directory), archive);
  }
  int zerr = 0;
  // ZipCloser discards the handle on every return below.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error cause(zip_error_strerror(&e));
    zip_error_fini(&e);
    return errors::not_a_zip_archive(std::move(cause), archive);
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  // Backslashes become slashes, so archives made on Windows split into folders the same way.
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
    if (!n) return errors::could_not_read(Error(zip_error_strerror(zip_get_error(za.get()))), archive);
    std::string s(n);
    std::replace(s.begin(), s.end(), '\\', '/');
    names.push_back(std::move(s));
  }
  std::string top;
  // The top folder is the first name up to and including its first slash, kept only if every name
  // starts with it. With "pkg/a" and "pkg/b/c", top is "pkg/". Any name without a slash, such as
  // "readme", clears it.
  for (size_t i = 0; i < names.size(); ++i) {
    auto slash = names[i].find('/');
    if (slash == std::string::npos) {
      top.clear();
      break;
    }
    std::string first = names[i].substr(0, slash + 1);
    if (i == 0) {
      top = first;
    } else if (first != top) {
      top.clear();
      break;
    }
  }

  // Every entry is checked before anything is written.
  std::vector<PlannedEntry> plan;
  uint64_t declared = 0;
  // Checking pass: target paths, link entries and declared sizes are all validated here, so an
  // archive that fails any check writes nothing to dest.
  for (size_t i = 0; i < names.size(); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    auto out = TARN_TRY(entry_target(names[i], top, dest));
    if (!out) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Unix external attributes keep the file mode in their upper 16 bits. An entry whose mode is a
    // symbolic link is refused, wherever its target would point.
    if (zip_file_get_external_attributes(za.get(), index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        ((attr >> 16) & S_IFMT) == S_IFLNK) {
      return escapes(names[i]);
    }
    const char* raw = zip_get_name(za.get(), index, 0);
    std::string_view rawv(raw ? raw : "");
    // Whether an entry is a folder comes from its raw name, so a trailing backslash counts too.
    bool is_folder = !rawv.empty() && (rawv.back() == '/' || rawv.back() == '\\');
    if (!is_folder) {
      zip_stat_t st;
      zip_stat_init(&st);
      // Declared sizes are summed so that an archive claiming too much fails before writing. An
      // entry whose size is not known adds nothing here and is bounded by copy_entry's count
      // instead.
      if (zip_stat_index(za.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared += st.size;
      if (declared > max_unpacked_bytes) {
        return Error(fmt::format("{} unpacks to more than {} bytes", display_path(archive), max_unpacked_bytes));
      }
    }
    plan.push_back({index, *out, is_folder});
  }

  // Writing pass, in archive order. A failure partway through leaves the entries already written
  // in dest.
  uint64_t unpacked = 0;
  for (const auto& e : plan) {
    if (e.folder) {
      TARN_TRY(create_dir_all(e.out));
      continue;
    }
    // Parent folders are made for each file, since an archive need not contain folder entries.
    TARN_TRY(create_dir_all(e.out.parent_path()));
    TARN_TRY(copy_entry(za.get(), e.index, archive, e.out, unpacked, max_unpacked_bytes));
  }
  return ok();
}

std::function<std::optional<fs::path>()> engine_locator(std::shared_ptr<const EnginePackages> packages) {
  // The lambda holds its own shared_ptr, so the EnginePackages lives as long as the function, and
  // each call checks the install again.
  return [packages]() -> std::optional<fs::path> {
    if (packages->is_installed(Component::Llama, Backend::Vulkan)) return packages->llama_server(Backend::Vulkan);
    return std::nullopt;
  };
}

}  // namespace tarn_core::runtime
