// The training setup's six steps, its uv runs and the growth watch of uv's cache.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/gpu_inventory_posix.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"
#include "tarn_core/train/setup.h"

namespace tarn_core::train::setup {

namespace fs = std::filesystem;
namespace dl = runtime::downloader;
namespace ep = runtime::engine_process;
using json = nlohmann::ordered_json;

namespace {

// run_uv's error text keeps at most this many of the log's last lines.
constexpr size_t kUvErrorLines = 6;
// It prints one JSON line with the torch version and whether CUDA is available; check_card reads
// the first line that parses.
constexpr std::string_view kCheckProgram =
    "import json, torch; print(json.dumps({'torch': torch.__version__, 'cuda': torch.cuda.is_available()}))";
// The check has no limit of its own: it ends, or the setup is stopped.
constexpr auto kCheckLimit = std::chrono::hours(24 * 365);
// `uv --version` answers at once; one that hangs leaves the version unknown.
constexpr auto kVersionLimit = std::chrono::seconds(30);

using fsutil::Fd;

// Same rule as in setup.cpp: any error reads as not a file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec));
}

// Every run_uv call appends to this one log in the training folder.
fs::path setup_log(const fs::path& train) { return train / "setup.log"; }

// Lines ended by "\n" or "\r\n"; a final line end opens no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A '\r' is dropped only before a '\n': "a\r\nb\r" gives "a" and "b\r", and "a\n\nb" gives
    // "a", "" and "b".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The last lines of the whole log; the empty text when it cannot be read or is not UTF-8.
std::string last_log_lines(const fs::path& log, size_t count) {
  // The whole log is read, so its tail can hold lines from earlier uv runs as well as this one.
  auto bytes = fsutil::read_file(log);
  if (!bytes || !is_utf8(*bytes)) return {};
  auto lines = lines_of(*bytes);
  // With 10 lines and a count of 6, the first 4 are erased.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined.append(lines[i]);
  }
  // The trim drops blank lines and spaces around the kept tail.
  return std::string(text::trim(joined));
}

// Runs f on the blocking pool and waits for it; when the pool gives no result, its failure text
// becomes the error. f must return a Result that can be built from an Error.
template <class F>
auto on_blocking_pool(F f) -> decltype(f()) {
  std::string failure;
  auto out = rt::run_on_blocking_pool(std::move(f), &failure);
  if (!out) return Error(failure);
  return std::move(*out);
}

// A cancelled download becomes kSetupStopped, the same error every other stopped step gives.
Result<void> downloaded(Result<dl::DownloadOutcome> outcome) {
  if (!outcome.ok()) return std::move(outcome).error();
  if (outcome.value() == dl::DownloadOutcome::Cancelled) return Error(std::string(kSetupStopped));
  return ok();
}

Result<void> create_folders(const fs::path& train, const ToolLayout& tools) {
  // Only these five are made here; env-video and python are left for uv to create.
  for (const char* name : {"tools", "cache", "runs", "bases", "vision"}) {
    // The system layout downloads no uv, so it gets no tools folder.
    if (tools.from_system && std::string_view(name) == "tools") continue;
    std::error_code ec;
    fs::create_directories(train / name, ec);
    if (ec) return errors::could_not_create(ec, train / name);
  }
  return ok();
}

// The uv the setup runs, and the version its record names.
struct UvProgram {
  fs::path program;
  // UV_VERSION for the downloaded uv; for the computer's uv, what --version printed, or "?".
  std::string version;
};

std::string system_uv_version(const fs::path& train, const fs::path& uv, const rt::CancellationToken& token) {
  process::Command cmd(uv);
  cmd.arg("--version");
  uv_env(train, cmd);
  auto ran = runtime::gpu_inventory::run_probe(std::move(cmd), kVersionLimit, token);
  // A probe that fails or gives no status yields "?" instead of an error, since the version only
  // labels the record.
  if (!ran.ok() || !ran.value().status) return "?";
  return uv_version_of(lossy_utf8(ran.value().out));
}

Result<void> download_uv(const fs::path& train, const ProgressFn& report, const dl::Client& client,
                         const Sources& sources, const rt::CancellationToken& token) {
  // An existing uv.exe skips the download without any version check, so a second setup fetches
  // nothing here.
  if (is_file(uv_exe(train))) return ok();
  report(SetupStep::Uv, 0, step_size(SetupStep::Uv));
  const fs::path archive = train / "tools" / "uv.zip";
  TARN_TRY(downloaded(dl::download(
      client, sources.uv_url(), archive, sources.uv.sha256, sources.uv.bytes,
      [&](uint64_t done, uint64_t total) { report(SetupStep::Uv, done, total); }, token)));
  // The unzip blocks, so it runs on the blocking pool.
  TARN_TRY(on_blocking_pool([&] { return runtime::unzip(archive, train / "tools"); }));
  std::error_code ec;
  // A leftover archive does not fail the step; its removal error is ignored.
  fs::remove(archive, ec);
  // The archive must hold uv.exe at its top level, since it is unpacked straight into tools.
  if (!is_file(uv_exe(train))) return Error("The uv download held no uv.exe.");
  return ok();
}

// The computer's uv is taken as it is: nothing is downloaded, and a missing one ends the setup here.
Result<UvProgram> get_uv(const fs::path& train, const ProgressFn& report, const dl::Client& client,
                         const Sources& sources, const ToolLayout& tools, const rt::CancellationToken& token) {
  if (!tools.from_system) {
    TARN_TRY(download_uv(train, report, client, sources, token));
    return UvProgram{uv_exe(train), std::string(UV_VERSION)};
  }
  auto found = tools.system_program("uv");
  // A missing uv ends the setup before anything is downloaded for it.
  if (!found) return runtime::program_missing_error(runtime::kUvMissing);
  return UvProgram{*found, system_uv_version(train, *found, token)};
}

// The look runs write their captions with the computer's llama-server, which Tarn cannot install:
// without it, nothing of the tool chain is worth a download.
Result<void> need_caption_server(const ToolLayout& tools) {
  // The Windows layout needs no computer program here; the system layout must find llama-server
  // before anything is fetched.
  if (!tools.from_system) return ok();
  if (tools.system_program(runtime::EnginePackages::program_name(runtime::Component::Llama))) return ok();
  return runtime::program_missing_error(runtime::kCaptionEngineMissing);
}

Result<void> get_python(const fs::path& train, const UvProgram& uv, const ToolLayout& tools, const ProgressFn& report,
                        const rt::CancellationToken& token) {
  const uint64_t size = step_size(SetupStep::Python);
  report(SetupStep::Python, 0, size);
  // An existing environment Python skips the uv run, and the step still reports complete.
  if (!is_file(tools.python_exe(train))) {
    auto made = run_uv(uv.program, train,
                       {"venv", "--python", "3.12", "--allow-existing", (train / "env-video").string()}, token);
    if (!made.ok()) return std::move(made).error().context("Python did not install");
  }
  report(SetupStep::Python, size, size);
  return ok();
}

// A marker must hold exactly the wanted commit, after trimming, and the trainer script must be
// there. Changing musubi_commit in the sources therefore forces a new download.
bool trainer_in_place(const fs::path& musubi, std::string_view commit) {
  auto text = fsutil::read_file(musubi / "tarn-commit.txt");
  const bool same = text && is_utf8(*text) && text::trim(*text) == commit;
  return same && is_file(musubi / "wan_train_network.py");
}

Result<void> write_commit(const fs::path& file, std::string_view commit) {
  // O_TRUNC overwrites a marker left by an older commit.
  Fd fd{::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (!fd) return Error::from_errno(errno);
  return fsutil::write_fd(fd.fd, commit);
}

Result<void> get_trainer(const fs::path& train, const ProgressFn& report, const dl::Client& client,
                         const Sources& sources, const rt::CancellationToken& token) {
  const fs::path musubi = train / "musubi-tuner";
  const uint64_t size = step_size(SetupStep::Trainer);
  if (!trainer_in_place(musubi, sources.musubi_commit)) {
    report(SetupStep::Trainer, 0, size);
    // The archive is named by its commit, so archives of different commits never share a file
    // name.
    const fs::path archive = train / "cache" / ("musubi-tuner-" + sources.musubi_commit + ".zip");
    TARN_TRY(downloaded(dl::download_https(
        client, sources.musubi_url(), archive, sources.musubi_bytes,
        [&](uint64_t done, uint64_t total) { report(SetupStep::Trainer, done, total ? total : size); }, token)));
    TARN_TRY(on_blocking_pool([&]() -> Result<void> {
      std::error_code ec;
      // symlink_status makes a link at that path, even a dangling one, count as present and be
      // removed itself instead of followed. Emptying first keeps files of an older commit out of
      // the new tree.
      if (fs::exists(fs::symlink_status(musubi, ec))) {
        fs::remove_all(musubi, ec);
        if (ec) return errors::could_not_empty(ec, musubi);
      }
      return runtime::unzip(archive, musubi);
    }));
    std::error_code ec;
    fs::remove(archive, ec);
    // The marker is written last, so an unzip that fails leaves none and the next setup fetches
    // again.
    TARN_TRY(write_commit(musubi / "tarn-commit.txt", sources.musubi_commit));
  }
  report(SetupStep::Trainer, size, size);
  return ok();
}

Result<void> get_torch(const fs::path& train, const UvProgram& uv, const ToolLayout& tools, const ProgressFn& report,
                       std::chrono::milliseconds growth_interval, const rt::CancellationToken& token) {
  const uint64_t size = step_size(SetupStep::Torch);
  report(SetupStep::Torch, 0, size);
  // The watcher has its own token so it ends when uv ends, not only when the setup is stopped.
  rt::CancellationToken stop_watch;
  std::optional<rt::JoinHandle<void>> watcher;
  // Outside a task runtime there is no watcher, and progress jumps from 0 straight to the full
  // size.
  if (auto tasks = rt::current()) {
    // The lambda copies the ProgressFn, so the watcher owns its own callback.
    watcher = tasks->spawn([dir = train / "cache", report, growth_interval, stop_watch, size] {
      watch_growth(dir, SetupStep::Torch, size, report, growth_interval, stop_watch);
    });
  }
  // One uv run installs torch, torchvision, the trainer from its unpacked folder and gguf at its
  // pinned version.
  auto installed = run_uv(uv.program, train,
                          {"pip", "install", "--python", tools.python_exe(train).string(), "torch", "torchvision", "-e",
                           (train / "musubi-tuner").string(), "gguf==0.19.0", "--torch-backend", "auto"},
                          token);
  // The watcher is stopped and joined before the final report, so none of its capped reports can
  // come after that report.
  stop_watch.cancel();
  if (watcher) watcher->join();
  if (!installed.ok()) return std::move(installed).error().context("PyTorch and the video trainer did not install");
  report(SetupStep::Torch, size, size);
  return ok();
}

Result<void> get_vision(const fs::path& train, const ProgressFn& report, const dl::Client& client,
                        const Sources& sources, const rt::CancellationToken& token) {
  const uint64_t size = step_size(SetupStep::Vision);
  // before sums the bytes of finished files. With the built-in table, 100 bytes into the second
  // file reports 1929901056 + 100 of 2774658784.
  uint64_t before = 0;
  for (const auto& row : sources.vision) {
    TARN_TRY(downloaded(dl::download(
        client, sources.vision_url(row), train / "vision" / row.file, row.sha256, row.bytes,
        [&](uint64_t done, uint64_t) { report(SetupStep::Vision, before + done, size); }, token)));
    before += row.bytes;
  }
  return ok();
}

struct CheckResult {
  std::string torch;
  bool cuda = false;
};

Result<CheckResult> check_card(const fs::path& python, const ProgressFn& report, const rt::CancellationToken& token) {
  // The check step has no size, so it reports 0 of 0.
  report(SetupStep::Check, 0, 0);
  process::Command cmd(python);
  // -I runs Python isolated, so PYTHONPATH and the user's site folder cannot change which torch is
  // found.
  cmd.arg("-I").arg("-c").arg(std::string(kCheckProgram));
  cmd.no_window = true;
  auto ran = runtime::gpu_inventory::run_probe(std::move(cmd), kCheckLimit, token);
  if (!ran.ok()) return std::move(ran).error().context("Python did not start");
  // A probe with no status is taken as the setup being stopped.
  if (!ran.value().status) return Error(std::string(kSetupStopped));
  const std::string out = lossy_utf8(ran.value().out);
  // The first line that parses as JSON decides the result. A missing or non-text "torch" gives
  // "?", and anything but a boolean true leaves cuda false.
  for (std::string_view line : lines_of(out)) {
    auto parsed = json_read::parse(line);
    if (!parsed.ok()) continue;
    const json& doc = parsed.value();
    CheckResult out;
    const json* torch = json_read::member(doc, "torch");
    out.torch = torch && torch->is_string() ? torch->get<std::string>() : "?";
    const json* cuda = json_read::member(doc, "cuda");
    out.cuda = cuda && cuda->is_boolean() && cuda->get<bool>();
    return out;
  }
  // With no JSON line at all, the error carries Python's trimmed stderr.
  return Error("PyTorch did not start: " + std::string(text::trim(lossy_utf8(ran.value().err))));
}

}  // namespace

void uv_env(const fs::path& train, process::Command& cmd) {
  const std::pair<const char*, std::string> vars[] = {
      {"UV_CACHE_DIR", (train / "cache").string()},
      {"UV_PYTHON_INSTALL_DIR", (train / "python").string()},
      {"UV_PYTHON_PREFERENCE", "only-managed"},
      {"UV_NO_PROGRESS", "1"},
      {"UV_NO_CONFIG", "1"},
  };
  // These values overwrite anything the caller already set for the same names.
  for (const auto& [name, value] : vars) cmd.env_set[name] = value;
  for (const char* name :
       {"VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONPATH", "PYTHONHOME", "UV_INDEX_URL", "UV_EXTRA_INDEX_URL", "PIP_INDEX_URL"}) {
    // Erasing from env_set first keeps a name from being both set and removed when a caller set
    // one of these earlier.
    cmd.env_set.erase(name);
    cmd.env_remove.emplace_back(name);
  }
}

// Only the first line counts: "uv 0.13.0\n" gives "0.13.0", while "uv\n" trims to "uv", lacks "uv
// ", and gives "?".
std::string uv_version_of(std::string_view output) {
  const auto lines = lines_of(output);
  if (lines.empty()) return "?";
  const std::string_view line = text::trim(lines.front());
  if (!line.starts_with("uv ")) return "?";
  std::string_view rest = text::trim(line.substr(3));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  return rest.empty() ? "?" : std::string(rest);
}

Result<void> run_uv(const fs::path& uv, const fs::path& train, const std::vector<std::string>& words,
                    const rt::CancellationToken& token) {
  const fs::path log = setup_log(train);
  Fd err{ep::open_log(log)};
  if (err.fd < 0) return errors::could_not_write(Error::from_errno(errno), log);
  // stdout gets a duplicate of the log's descriptor, so both streams append to one file. CLOEXEC
  // keeps the copy out of other children, and each Fd closes its own descriptor.
  Fd out{::fcntl(err.fd, F_DUPFD_CLOEXEC, 0)};
  if (out.fd < 0) return errors::could_not_write(Error::from_errno(errno), log);
  process::Command cmd(uv);
  for (const auto& w : words) cmd.arg(w);
  // With stdin null, uv cannot block waiting for input.
  cmd.stdin_mode = process::Stdio::Null;
  cmd.stdout_fd = out.fd;
  cmd.stderr_fd = err.fd;
  cmd.no_window = true;
  cmd.kill_on_drop = true;
  uv_env(train, cmd);
  auto started = process::spawn(cmd);
  if (!started.ok()) return std::move(started).error().context("uv did not start");
  process::Child child = std::move(started).value();
  // The wait gives no status when the token fires; the child is then killed and waited for again
  // without cancellation, so it is reaped before returning.
  const auto status = child.wait(token);
  if (!status) {
    ep::kill(child);
    child.wait(rt::CancellationToken::none());
    return Error(std::string(kSetupStopped));
  }
  if (ep::exit_code(*status) == 0) return ok();
  // A non-zero exit reports the log's tail, which is empty when the log cannot be read or is not
  // UTF-8.
  return Error(last_log_lines(log, kUvErrorLines));
}

uint64_t walk_size(const fs::path& dir, const std::function<void(const fs::path&)>& opening) {
  uint64_t sum = 0;
  // Subfolders wait here as paths and each folder is closed before the next is opened, so however
  // deep the tree, one folder is open at a time.
  std::vector<fs::path> pending{dir};
  // Folders come off a stack, so the walk is depth first; links are neither followed nor counted.
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    if (opening) opening(folder);
    // uv removes folders of its own while it installs: one that is gone, or cannot be read to its
    // end, adds what was read of it, and the walk goes on with the rest.
    std::error_code ec;
    // skip_permission_denied makes a folder that cannot be opened give no entries instead of an
    // error.
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      const auto st = it->symlink_status(entry_ec);
      if (entry_ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        pending.push_back(it->path());
        continue;
      }
      // Entries whose size cannot be read, such as sockets or files removed meanwhile, add
      // nothing.
      const auto len = it->file_size(entry_ec);
      if (!entry_ec) sum += len;
    }
  }
  return sum;
}

uint64_t folder_size(const fs::path& dir) {
  // A failure on the pool counts as size 0.
  return rt::run_on_blocking_pool([dir] { return walk_size(dir); }).value_or(0);
}

void watch_growth(const fs::path& dir, SetupStep step, uint64_t total, const ProgressFn& progress,
                  std::chrono::milliseconds interval, const rt::CancellationToken& stop) {
  // The starting size is taken once, so only growth after the call is reported.
  const uint64_t base = folder_size(dir);
  // sleep_for returns false once stop fires, so each report comes only after a full interval.
  while (rt::sleep_for(interval, stop)) {
    const uint64_t size = folder_size(dir);
    // A folder that shrinks below its start reports 0 instead of wrapping around.
    const uint64_t grown = size > base ? size - base : 0;
    // For total 3400000000 the cap is 3366000000; get_torch's own final report brings the step to
    // full.
    progress(step, std::min(grown, total * 99 / 100), total);
  }
}

Result<VideoInstalled> install(const fs::path& train, const ProgressFn& progress, const dl::Client& client,
                               const Sources& sources, const ToolLayout& tools,
                               std::chrono::milliseconds growth_interval, const rt::CancellationToken& token) {
  // Steps run in a fixed order: folders, the caption-server check before any download, uv, then
  // Python through uv. Next come the trainer, which the torch step installs from its folder,
  // torch, the vision files and the check.
  TARN_TRY(create_folders(train, tools));
  TARN_TRY(need_caption_server(tools));
  const UvProgram uv = TARN_TRY(get_uv(train, progress, client, sources, tools, token));
  TARN_TRY(get_python(train, uv, tools, progress, token));
  TARN_TRY(get_trainer(train, progress, client, sources, token));
  TARN_TRY(get_torch(train, uv, tools, progress, growth_interval, token));
  TARN_TRY(get_vision(train, progress, client, sources, token));
  const CheckResult check = TARN_TRY(check_card(tools.python_exe(train), progress, token));
  VideoInstalled record{uv.version, sources.musubi_commit, check.torch, check.cuda,
                        time_text::format_rfc3339(time_text::now())};
  // The record is written only after every step has passed, so a setup that fails partway leaves
  // no record for installed to find.
  auto written = fsutil::write_file(installed_file(train), to_record_text(record));
  if (!written.ok()) return errors::could_not_write(std::move(written).error(), installed_file(train));
  return record;
}

}  // namespace tarn_core::train::setup
