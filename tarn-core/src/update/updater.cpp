/*
 * Keeps one offered release and carries it from check to installer launch. A schedule or a caller
 * runs check, which asks the source for a build on the current channel and records it in state_
 * under state_mutex_. start marks the state as downloading, stamps a new generation into slot_ and
 * spawns install, which downloads into staging_ through download_file, verifies the file on disk,
 * and then either runs the installer or, for a dev take while something is busy, leaves a waiting
 * note. Only the task whose generation is still in slot_ may change state or remove files. State
 * changes end in publish, which sends the whole status with no lock held, except progress steps
 * below kPublishStep.
 */
#include "tarn_core/update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/text.h"
#include "tarn_core/ui_events.h"
#include "tarn_core/update/install.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace tarn_core::update::updater {

namespace {

constexpr const char* kTarget = "tarn_core::update::updater";
constexpr const char* kNoRuntime = "Update: no async runtime to run on";
// Size of each read when copying from a file: URL; the buffer is allocated once per download.
constexpr size_t kCopyPiece = 64 * 1024;
// Progress moves the status at most once per tenth of a percent.
constexpr float kPublishStep = 0.001f;

// A 32-bit progress written as its shortest decimal, so 0.1 reads 0.1 and not 0.10000000149.
double shortest(float value) { return std::strtod(fmt::format("{}", value).c_str(), nullptr); }

// `reason` is the first busy check's text, placed verbatim after "for now".
std::string waiting_note(const source::Release& release, const std::string& reason) {
  return fmt::format("Tarn {} installs once nothing is running; for now {}.", release.title(), reason);
}

// Uses the error_code overload, so a missing file or a failed removal is ignored instead of
// throwing.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Keys keep a fixed order through ordered_json, and absent optionals are written as null rather
// than left out, so the page always sees every key.
void to_json(ordered_json& out, const UpdateStatus& s) {
  out = ordered_json::object();
  out["enabled"] = s.enabled;
  out["currentVersion"] = s.current_version;
  out["buildLabel"] = s.build_label;
  out["channel"] = s.channel;
  out["isUpdateAvailable"] = s.is_update_available;
  out["latestVersionInfo"] = s.latest_version_info ? s.latest_version_info->serialize() : ordered_json(nullptr);
  out["checking"] = s.checking;
  out["isDownloading"] = s.is_downloading;
  out["downloadProgress"] = shortest(s.download_progress);
  // The three optional texts share one rule: the text when set, otherwise null.
  for (const auto& [key, value] : {std::pair<const char*, const std::optional<std::string>&>{"updateError", s.update_error},
                                   {"lastCheckError", s.last_check_error},
                                   {"waitingNote", s.waiting_note}}) {
    out[key] = value ? ordered_json(*value) : ordered_json(nullptr);
  }
  out["snoozed"] = s.snoozed;
}

// Example: "builds/v2/tarn-0.5.exe" is cut after the last '/', giving "tarn-0.5.exe", while "dir/"
// leaves an empty name and falls back. The name has no separator left, so the manifest's file
// cannot place dest outside staging_.
std::string installer_name(std::string_view file) {
  const size_t cut = file.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? file : file.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return "tarn-update.exe";
  return std::string(name);
}

// The updater must be owned by a shared_ptr, because check_now, start and spawn_schedule use
// shared_from_this or weak_from_this.
std::shared_ptr<Updater> Updater::create(std::shared_ptr<source::UpdateSource> source, fs::path staging,
                                         UpdaterOptions options) {
  return std::make_shared<Updater>(std::move(source), std::move(staging), std::move(options));
}

// Missing hooks get defaults here, so later code calls now_ms, sleep, exit_process and verify
// without null checks. The busy registry is the application's when options give one.
Updater::Updater(std::shared_ptr<source::UpdateSource> source, fs::path staging, UpdaterOptions options)
    : source_(std::move(source)),
      staging_(std::move(staging)),
      options_(std::move(options)),
      client_(options_.client),
      busy_(options_.busy ? options_.busy : std::make_shared<BusyRegistry>()),
      launcher_(std::make_shared<const Launcher>([](const fs::path& installer) { return install::launch(installer); })) {
  if (!options_.now_ms) {
    options_.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds d, const rt::CancellationToken& token) { return rt::sleep_for(d, token); };
  }
  // Logs are flushed first because _exit skips destructors and atexit handlers.
  if (!options_.exit_process) {
    options_.exit_process = [](int code) {
      logging::flush();
      ::_exit(code);
    };
  }
  if (!options_.verify) options_.verify = source::verify_download;
  // With no runtime in the options, the runtime the constructor runs on is kept, so check_now from
  // a plain thread still has a place to spawn.
  runtime_ = options_.runtime;
  if (!runtime_ && rt::on_runtime_thread()) runtime_ = rt::current();
}

void Updater::register_check(std::string name, std::shared_ptr<BusyCheck> check) {
  busy_->register_check(std::move(name), std::move(check));
}

// The hook is held through a shared_ptr so that run_installer can copy it under a shared lock and
// call it after the lock is released.
void Updater::set_quit(std::function<void()> quit) {
  auto hook = std::make_shared<const std::function<void()>>(std::move(quit));
  std::unique_lock lk(quit_mutex_);
  quit_ = std::move(hook);
}

// Same pattern as set_quit: a task that already copied the old launcher keeps using it.
void Updater::set_launcher(Launcher launcher) {
  auto l = std::make_shared<const Launcher>(std::move(launcher));
  std::unique_lock lk(launcher_mutex_);
  launcher_ = std::move(l);
}

// Prefers the runtime the caller is running on; off a runtime thread it falls back to the stored
// one, which may be null.
std::shared_ptr<rt::Runtime> Updater::runtime_for_spawn() const {
  if (rt::on_runtime_thread()) {
    if (auto runtime = rt::current()) return runtime;
  }
  std::lock_guard lk(runtime_mutex_);
  return runtime_;
}

// The current runtime is stored so that later spawns from threads outside the runtime use it. The
// task locks its weak pointer once at start and does nothing if the updater is already gone.
std::optional<rt::JoinHandle<void>> Updater::spawn_schedule() {
  auto runtime = rt::current();
  if (!runtime) return std::nullopt;
  {
    std::lock_guard lk(runtime_mutex_);
    runtime_ = runtime;
  }
  return runtime->spawn([weak = weak_from_this()](const rt::CancellationToken& token) {
    if (auto self = weak.lock()) self->run_schedule(token);
  });
}

// A false from sleep means the token fired, which ends the loop. Example with defaults: the first
// check comes about 90 s in, and each later check about 60 s after the previous one ended.
void Updater::run_schedule(const rt::CancellationToken& token) {
  // Each wait counts from the end of the step before it, not on a fixed grid.
  if (!options_.sleep(options_.first_check, token)) return;
  for (;;) {
    if (is_check_due()) check(token);
    if (!options_.sleep(options_.check_every, token)) return;
  }
}

// The dev channel and file: feeds are checked on every tick; others only when check_due_after_ms
// has passed since last_check_ms_. Example: a stable check stamped at t=0 is skipped at each tick
// until now_ms reaches 900000. The file: prefix test ignores case, so "FILE:" counts too.
bool Updater::is_check_due() const {
  if (source_->channel() == "dev") return true;
  const std::string& base = source_->feed_base();
  if (base.size() >= 5 && text::equal_ignoring_ascii_case(std::string_view(base).substr(0, 5), "file:")) return true;
  return options_.now_ms() - last_check_ms_.load() >= options_.check_due_after_ms;
}

// Does nothing when the source is disabled; a missing runtime is only logged.
void Updater::check_now() {
  if (!source_->enabled()) return;
  auto runtime = runtime_for_spawn();
  if (!runtime) {
    TARN_WARN(kTarget, "{}", kNoRuntime);
    return;
  }
  // The application's shutdown ends a check it has not waited for.
  runtime->spawn([self = shared_from_this()] { self->check(self->options_.shutdown); });
}

void Updater::check(const rt::CancellationToken& token) {
  if (!source_->enabled()) return;
  // Stamped at the start, so a slow or failed check still counts toward is_check_due.
  last_check_ms_.store(options_.now_ms());
  // A counter rather than a flag, so overlapping checks from the schedule and check_now keep
  // status().checking true until the last one ends.
  checking_.fetch_add(1);
  publish();
  // Read once, so the dev decision and the channel filter below use the same value even if
  // set_channel runs meanwhile.
  const std::string channel = source_->channel();
  source::CheckResult found = source_->check(channel, token);

  // The dev channel takes a found build by itself once nothing is busy; the busy checks are asked
  // with no lock held.
  bool take = false;
  std::optional<std::string> busy_reason;
  if (found.release && channel == "dev") {
    bool downloading;
    {
      std::lock_guard lk(state_mutex_);
      // The flag is read under a short lock that is released before first_busy_reason; a start
      // that begins in between is caught by start's own downloading test.
      downloading = state_.downloading;
    }
    if (!downloading) {
      take = true;
      busy_reason = first_busy_reason();
    }
  }
  std::optional<std::string> new_note;
  {
    std::lock_guard lk(state_mutex_);
    State& s = state_;
    // Overwritten on every check, so a successful check clears an older error.
    s.last_check_error = found.error;
    if (found.release) {
      // A snooze lasts while offers follow one another without a gap.
      if (!s.update_available) s.snoozed = false;
      s.offer = *found.release;
      s.update_available = true;
    } else if (!found.error && !s.downloading) {
      s.offer.reset();
      s.update_available = false;
    }
    // Drops an offer left over from another channel, compared without regard to case, for example
    // a dev build still held after a switch to stable whose check failed.
    if (s.offer && !text::equal_ignoring_ascii_case(s.offer->channel, channel)) {
      s.offer.reset();
      s.update_available = false;
    }
    // Only a dev take that found a busy reason sets the note; every other outcome clears it.
    // new_note is set only when the text changed, so a note repeated on every tick is logged once.
    if (take && busy_reason) {
      std::string note = waiting_note(*found.release, *busy_reason);
      if (note != s.waiting_note) new_note = note;
      s.waiting_note = std::move(note);
    } else {
      s.waiting_note.reset();
    }
  }
  if (new_note) TARN_INFO(kTarget, "Dev channel: {}", *new_note);
  // Lowered before the second publish, so that publish shows the check as ended.
  checking_.fetch_sub(1);
  publish();
  // Called after publish and outside every lock; start still returns nothing if the offer was
  // dropped or a download began meanwhile.
  if (take && !busy_reason) {
    TARN_INFO(kTarget, "Dev channel: taking {} now", found.release->title());
    (void)start(true);
  }
}

// The offer is copied and downloading is set in the same locked step, so of two concurrent starts
// only one begins; the other sees downloading and returns none. dev_take makes install ask the
// busy checks again before launching.
std::optional<rt::JoinHandle<void>> Updater::start(bool dev_take) {
  source::Release offer;
  {
    std::lock_guard lk(state_mutex_);
    if (!state_.offer || state_.downloading) return std::nullopt;
    offer = *state_.offer;
    state_.downloading = true;
    state_.download_progress = 0;
    state_.update_error.reset();
  }
  publish();
  // fetch_add returns the old value, so the first start gets generation 1.
  const uint64_t generation = generation_.fetch_add(1) + 1;
  // The child fires when options_.shutdown does, and cancel fires it on its own.
  rt::CancellationToken token = options_.shutdown.child();
  {
    // An older download's token is dropped, not cancelled: that task is simply no longer current.
    std::lock_guard lk(slot_mutex_);
    slot_ = Slot{token, generation};
  }
  auto runtime = runtime_for_spawn();
  // Without a runtime the start is undone: the slot is emptied, downloading is cleared, and the
  // change is published.
  if (!runtime) {
    TARN_WARN(kTarget, "{}", kNoRuntime);
    {
      std::lock_guard lk(slot_mutex_);
      slot_.reset();
    }
    {
      std::lock_guard lk(state_mutex_);
      state_.downloading = false;
    }
    publish();
    return std::nullopt;
  }
  // The task holds a strong reference, so the updater lives until install returns.
  return runtime->spawn([self = shared_from_this(), generation, offer = std::move(offer), dev_take, token]() mutable {
    self->install(generation, std::move(offer), dev_take, std::move(token));
  });
}

// downloading is cleared at once, so the page updates before the task stops. A start made before
// the old task ends takes the slot with a new generation, and from then on the old task changes
// nothing.
void Updater::cancel() {
  {
    // The token stays in the slot, so the cancelled task is still current and cleans up after itself.
    std::lock_guard lk(slot_mutex_);
    if (slot_) slot_->token.cancel();
  }
  {
    std::lock_guard lk(state_mutex_);
    state_.downloading = false;
  }
  publish();
}

// snoozed stays true until a check finds a release after a state that had none available.
void Updater::snooze() {
  {
    std::lock_guard lk(state_mutex_);
    state_.snoozed = true;
  }
  publish();
}

// Only "dev" in any case and exactly three characters long selects dev: "DEV" gives dev, and
// "beta" gives stable. A failure to store returns before any state changes; otherwise the offer is
// dropped at once and a fresh check is spawned.
Result<void> Updater::set_channel(std::string_view text) {
  // Not trimmed: "dev " is stable.
  const std::string channel = text.size() == 3 && text::equal_ignoring_ascii_case(text, "dev") ? "dev" : "stable";
  if (const auto& store = source_->store()) TARN_TRY(store->set(channel));
  {
    std::lock_guard lk(state_mutex_);
    state_.offer.reset();
    state_.update_available = false;
  }
  publish();
  check_now();
  return ok();
}

// The source fields and checking are read without state_mutex_; the rest is copied under one lock,
// so those fields agree with each other.
UpdateStatus Updater::status() const {
  UpdateStatus out;
  out.enabled = source_->enabled();
  out.current_version = source_->build().version;
  out.build_label = source_->build().label();
  out.channel = source_->channel();
  out.checking = checking_.load() > 0;
  std::lock_guard lk(state_mutex_);
  out.is_update_available = state_.update_available;
  out.latest_version_info = state_.offer;
  out.is_downloading = state_.downloading;
  out.download_progress = state_.download_progress;
  out.update_error = state_.update_error;
  out.last_check_error = state_.last_check_error;
  out.waiting_note = state_.waiting_note;
  out.snoozed = state_.snoozed;
  return out;
}

void Updater::publish() const { ui_events::publish("update", status()); }

void Updater::set_waiting(std::string note) {
  {
    std::lock_guard lk(state_mutex_);
    state_.downloading = false;
    state_.waiting_note = std::move(note);
  }
  publish();
}

// The error's full text gets a prefix; downloading is cleared while the last progress value is
// kept.
void Updater::fail(const Error& error) {
  {
    std::lock_guard lk(state_mutex_);
    state_.downloading = false;
    state_.update_error = "Update failed: " + error.full();
  }
  publish();
}

// True only while slot_ holds this generation; a later start or the task's own final reset makes
// it false.
bool Updater::is_current(uint64_t generation) const {
  std::lock_guard lk(slot_mutex_);
  return slot_ && slot_->generation == generation;
}

void Updater::end_stopped(const fs::path& dest) {
  remove_quietly(dest);
  {
    std::lock_guard lk(state_mutex_);
    state_.downloading = false;
    state_.download_progress = 0;
  }
  publish();
}

// Progress is done over total; an unknown total of 0 reports nothing. Example: for 10,000,000
// bytes and a step of 0.001, a publish follows about every 10,000 bytes, and reaching 1 always
// publishes. A task that is no longer current changes nothing. Between publishes the value is
// still stored, so the next status read shows it.
void Updater::report_progress(uint64_t generation, uint64_t done, uint64_t total, float& last_published) {
  if (total == 0) return;
  const float p = static_cast<float>(done) / static_cast<float>(total);
  if (!is_current(generation)) return;
  const bool publish_now = p >= 1.0f || p - last_published >= kPublishStep;
  {
    std::lock_guard lk(state_mutex_);
    state_.download_progress = p;
  }
  if (publish_now) {
    last_published = p;
    publish();
  }
}

// dest is the same path for any release with the same file name, so only the current task cleans
// it up.
void Updater::install(uint64_t generation, source::Release release, bool dev_take, rt::CancellationToken token) {
  const fs::path dest = staging_ / installer_name(release.file);
  auto run = [&]() -> Result<Downloaded> {
    std::error_code ec;
    fs::create_directories(staging_, ec);
    // The task fails early when staging_ cannot be created.
    if (ec) return Error(fmt::format("could not create {}: {}", display_path(staging_), ec.message()));
    // Only the file about to be downloaded is removed; the staging folder is never swept.
    (void)rt::run_on_blocking_pool([&dest] {
      std::error_code e;
      if (fs::exists(dest, e)) fs::remove(dest, e);
      return 0;
    });
    float last_published = 0;
    // release.size is the byte ceiling: with a manifest size of 0, any byte fails the download.
    const Downloaded got = TARN_TRY(download_file(*this, release.url, dest, token, generation, last_published, release.size));
    // A stopped download skips verification.
    if (got == Downloaded::Stopped) return got;
    // What is checked is the file as it lies on disk, the one the script will run.
    auto verified = rt::run_on_blocking_pool([this, &dest, &release] { return options_.verify(dest, release); });
    // An empty result from the blocking pool counts as a failure.
    if (!verified) return Error("the verification of the download did not finish");
    TARN_TRY(std::move(*verified));
    return got;
  };
  Result<Downloaded> outcome = run();
  // Currency is read once, after all the work is done. Each branch below changes state or removes
  // files only for a current task.
  const bool current = is_current(generation);
  if (!outcome) {
    TARN_WARN(kTarget, "Update {} not installed: {}", release.title(), outcome.error().full());
    if (current) {
      remove_quietly(dest);
      fail(outcome.error());
    }
  } else if (*outcome == Downloaded::Stopped || token.is_cancelled()) {
    // A cancel seen after the verification still keeps the installer from starting.
    if (current) end_stopped(dest);
  } else if (current) {
    // A dev take asks the busy checks again, since work may have started during the download. A
    // busy reason deletes the verified file and leaves the waiting note, and the build is taken on
    // a later check.
    std::optional<std::string> reason = dev_take ? first_busy_reason() : std::nullopt;
    if (reason) {
      remove_quietly(dest);
      std::string note = waiting_note(release, *reason);
      TARN_INFO(kTarget, "Dev channel: {}", note);
      set_waiting(std::move(note));
    } else {
      TARN_INFO(kTarget, "Update {} downloaded and verified; running the installer", release.title());
      run_installer(dest);
    }
  }
  // Empties the slot only if it still holds this generation, so a newer start's slot stays in
  // place.
  std::lock_guard lk(slot_mutex_);
  if (slot_ && slot_->generation == generation) slot_.reset();
}

// The launcher is copied under a shared lock and called without it. A launch failure sets
// update_error and clears downloading; on success downloading stays set while the process ends.
// The quit hook, when set and not empty, takes over ending the process; otherwise a detached
// thread calls exit_process(0) after exit_delay.
void Updater::run_installer(const fs::path& installer) {
  std::shared_ptr<const Launcher> launcher;
  {
    std::shared_lock lk(launcher_mutex_);
    launcher = launcher_;
  }
  if (auto r = (*launcher)(installer); !r) {
    TARN_WARN(kTarget, "Update: the installer did not start: {}", r.error().full());
    {
      std::lock_guard lk(state_mutex_);
      state_.update_error = "Failed to launch installer: " + r.error().full();
      state_.downloading = false;
    }
    publish();
    return;
  }
  std::shared_ptr<const std::function<void()>> quit;
  {
    std::shared_lock lk(quit_mutex_);
    quit = quit_;
  }
  if (quit && *quit) {
    (*quit)();
    return;
  }
  std::thread([delay = options_.exit_delay, exit_process = options_.exit_process] {
    std::this_thread::sleep_for(delay);
    exit_process(0);
  }).detach();
}

Result<Downloaded> download_file(Updater& updater, std::string_view url, const fs::path& dest,
                                 const rt::CancellationToken& token, uint64_t generation, float& last_published,
                                 uint64_t size_limit) {
  auto parsed = parse_url(url);
  if (!parsed) return Error(fmt::format("bad URL {}: {}", url, parsed.error().full()));
  // O_TRUNC empties an existing file, and mode 0600 makes a new one readable and writable only by
  // its owner.
  fsutil::Fd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    const int e = errno;
    return Error(fmt::format("could not write {}: {}", display_path(dest), Error::from_errno(e).full()));
  }
  uint64_t done = 0;
  // Adds one piece; fails once the file would hold more than the manifest's size.
  auto add = [&](std::string_view piece, uint64_t total) -> Result<void> {
    if (done + piece.size() > size_limit) {
      return Error(fmt::format("the download is {} bytes, the manifest says {}; refused", done + piece.size(), size_limit));
    }
    TARN_TRY(fsutil::write_fd(fd.fd, piece));
    done += piece.size();
    updater.report_progress(generation, done, total, last_published);
    return ok();
  };

  // file: URLs are copied with read; total is the source size, or 0 when that cannot be read,
  // which turns progress reporting off.
  if (parsed->scheme == "file") {
    auto path = file_url_path(*parsed);
    if (!path) return Error(fmt::format("bad URL {}", url));
    const fsutil::Fd in(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) {
      const int e = errno;
      return Error(fmt::format("{}: {}", display_path(*path), Error::from_errno(e).full()));
    }
    std::error_code ec;
    const uint64_t total = [&] {
      const auto n = fs::file_size(*path, ec);
      return ec ? uint64_t{0} : static_cast<uint64_t>(n);
    }();
    std::vector<char> buf(kCopyPiece);
    for (;;) {
      // Cancellation is checked before each read, so a cancel takes effect within one piece.
      if (token.is_cancelled()) return Downloaded::Stopped;
      const ssize_t n = ::read(in.fd, buf.data(), buf.size());
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::from_errno(errno);
      if (n == 0) break;
      TARN_TRY(add(std::string_view(buf.data(), static_cast<size_t>(n)), total));
    }
  } else {
    uint64_t total = 0;
    std::optional<Error> failure;
    auto end = updater.client_.get(
        url,
        [&](const HttpClient::Head& head) {
          // Any status but 200 stops the transfer with a recorded failure; the head's length
          // becomes total, or 0 when it is absent.
          if (head.status != 200) {
            failure = Error(fmt::format("Server returned HTTP {}", head.status));
            return false;
          }
          total = head.length.value_or(0);
          return true;
        },
        [&](std::string_view piece) {
          // Returning false from a callback stops the transfer. A plain cancel records no failure,
          // so the checks below report Stopped for it.
          if (token.is_cancelled()) return false;
          if (auto r = add(piece, total); !r) {
            failure = std::move(r).error();
            return false;
          }
          return true;
        },
        token);
    // Order matters: a transport error first, then a failure a callback recorded, then any end
    // other than Complete, such as a cancel, counts as Stopped.
    if (!end) return std::move(end).error();
    if (failure) return *failure;
    if (*end != HttpClient::End::Complete) return Downloaded::Stopped;
  }
  // A close error is returned, so a failed final write is not taken for a complete file.
  TARN_TRY(fd.close());
  return Downloaded::Complete;
}

}  // namespace tarn_core::update::updater
