/*
 * Runs a Python training bridge as a child process and turns the JSON lines it appends to an
 * events file into updates of a training run. run_bridge builds the command, sends the child's
 * stdout and stderr to the run log, spawns it and loops on a timed wait. Between waits and once
 * after exit, follow_events reads only the bytes past a saved offset, parses whole lines with
 * BridgeEvent::parse, and passes them to Run::apply through Trainer::update_run. Run::apply keeps
 * the step, epoch, losses and a seconds-left estimate, and explain_failure turns the run log into
 * a short message.
 */
#include "tarn_core/train/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/logging.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/text.h"
#include "tarn_core/train/setup.h"
#include "tarn_core/train/trainer.h"

namespace tarn_core::train {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kLog = "tarn_core::train";

// Any JSON number as an unsigned value of `T`: the fraction dropped, negatives 0, too large the largest.
template <class T>
std::optional<T> to_unsigned(const json* v) {
  // Worked cases: -3 gives 0, 2.9 gives 2, and 1e30 read as uint32_t gives its largest value.
  if (!v || !v->is_number()) return std::nullopt;
  constexpr T top = std::numeric_limits<T>::max();
  if (v->is_number_unsigned()) return static_cast<T>(std::min<uint64_t>(v->get<uint64_t>(), top));
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    return i <= 0 ? T{0} : static_cast<T>(std::min<uint64_t>(static_cast<uint64_t>(i), top));
  }
  const double d = v->get<double>();
  if (!(d > 0.0)) return T{0};  // NaN too
  if (d >= static_cast<double>(top)) return top;
  return static_cast<T>(d);
}

std::optional<double> to_double(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A missing or non-number code counts as 1, a nonzero code; a NaN counts as 0. Other values are
// clamped into the int32_t range, so 1e12 gives its largest value.
int32_t to_exit_code(const json* v) {
  if (!v || !v->is_number()) return 1;
  constexpr int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  if (v->is_number_unsigned()) return static_cast<int32_t>(std::min<uint64_t>(v->get<uint64_t>(), hi));
  if (v->is_number_integer()) return static_cast<int32_t>(std::clamp<int64_t>(v->get<int64_t>(), lo, hi));
  const double d = v->get<double>();
  if (std::isnan(d)) return 0;
  if (d <= lo) return lo;
  if (d >= hi) return hi;
  return static_cast<int32_t>(d);
}

// A value JSON cannot hold would make run.json unreadable: it counts as missing.
std::optional<double> finite(std::optional<double> v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// The frame characters of boxed tracebacks.
constexpr std::string_view kFrames[] = {"\u2502", "\u2503", "|",      "\u256D", "\u256E", "\u2570", "\u256F",
                                        "\u250C", "\u2510", "\u2514", "\u2518", "\u2500", "\u2501"};

// The first matching frame in kFrames is taken, and only one is removed per call; trim_frames
// repeats the call.
size_t frame_at_start(std::string_view s) {
  for (auto f : kFrames) {
    if (s.starts_with(f)) return f.size();
  }
  return 0;
}

size_t frame_at_end(std::string_view s) {
  for (auto f : kFrames) {
    if (s.ends_with(f)) return f.size();
  }
  return 0;
}

// Trimming and removing one frame at each end repeat until a pass changes nothing. For example, "│
// │ text │" loses its first and last frames, then the blanks and the inner frame, and ends as
// "text".
std::string_view trim_frames(std::string_view s) {
  while (true) {
    const std::string_view before = s;
    s = text::trim(s);
    if (size_t n = frame_at_start(s)) s.remove_prefix(n);
    if (size_t n = frame_at_end(s)) s.remove_suffix(n);
    if (s == before) return s;
  }
}

struct Known {
  std::string_view found;
  std::string_view message;
};

constexpr std::string_view kOutOfMemory =
    "The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or close what "
    "else uses the card.";
constexpr std::string_view kNoModel = "Hugging Face has no model by that name.";
constexpr std::string_view kDiskFull = "The disk is full.";
// explain_failure checks these in this order over the whole log and the first match wins, so an
// out-of-memory line beats a later full-disk line.
constexpr Known kKnown[] = {
    {"CUDA out of memory", kOutOfMemory},
    {"OutOfMemoryError", kOutOfMemory},
    {"gated repo", "That model is gated on Hugging Face: it needs signing in there, which Tarn does not do. Pick another."},
    {"401 Client Error", "Hugging Face refused that model: it is private or gated. Pick another."},
    {"404 Client Error", kNoModel},
    {"RepositoryNotFoundError", kNoModel},
    {"No space left on device", kDiskFull},
    {"There is not enough space on the disk", kDiskFull},
};

// explain_failure keeps at most the last 12 non-blank lines and, after joining, the last 1200
// characters.
constexpr size_t kExplainLines = 12;
constexpr size_t kExplainChars = 1200;

// Where the last `count` characters of valid UTF-8 `s` begin.
size_t last_chars_start(std::string_view s, size_t count) {
  // Only bytes that are not UTF-8 continuation bytes are counted. For example, count 1 on "aé"
  // (three bytes) stops at index 1, before "é"; a text shorter than count gives 0.
  size_t i = s.size();
  while (i > 0 && count > 0) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) --count;
  }
  return i;
}

}  // namespace

std::optional<BridgeEvent> BridgeEvent::parse(std::string_view line) {
  // Surrounding white space is trimmed first. A non-object, a missing or non-string "kind", or an
  // unknown kind gives none.
  auto parsed = json_read::parse(text::trim(line));
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  const json& obj = parsed.value();
  const json* kind = json_read::member(obj, "kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const std::string& k = kind->get_ref<const std::string&>();
  auto m = [&](const char* key) { return json_read::member(obj, key); };
  BridgeEvent e;
  if (k == "fetch") {
    e.kind = Kind::Fetch;
    // Each kind needs one field ("done" here, "step", or "text" for notes and errors); the others
    // fall back to 0 or none.
    auto done = to_unsigned<uint64_t>(m("done"));
    if (!done) return std::nullopt;
    e.done = *done;
    e.total = to_unsigned<uint64_t>(m("total")).value_or(0);
  } else if (k == "start") {
    e.kind = Kind::Start;
    e.total = to_unsigned<uint32_t>(m("total")).value_or(0);
  } else if (k == "step") {
    e.kind = Kind::Step;
    auto step = to_unsigned<uint32_t>(m("step"));
    if (!step) return std::nullopt;
    e.step = *step;
    e.epoch = to_double(m("epoch"));
    e.loss = to_double(m("loss"));
    if (const json* g = m("gpuMem"); g && g->is_string()) e.gpu_mem = g->get<std::string>();
    e.at = to_double(m("at")).value_or(0.0);
  } else if (k == "note" || k == "error") {
    e.kind = k == "note" ? Kind::Note : Kind::Error;
    const json* t = m("text");
    if (!t || !t->is_string()) return std::nullopt;
    e.text = t->get<std::string>();
  } else if (k == "exit") {
    e.kind = Kind::Exit;
    e.code = to_exit_code(m("code"));
  } else {
    return std::nullopt;
  }
  return e;
}

// Fetch and start events update their own fields and return; note, error and exit change nothing;
// only a step event goes past the switch.
void Run::apply(const BridgeEvent& event) {
  using Kind = BridgeEvent::Kind;
  switch (event.kind) {
    case Kind::Fetch:
      fetch_done = event.done;
      // The fetch total only grows, so a later event with a smaller or missing total keeps the
      // larger one.
      fetch_total = std::max(fetch_total, event.total);
      return;
    case Kind::Start:
      total_steps = static_cast<uint32_t>(std::min<uint64_t>(event.total, std::numeric_limits<uint32_t>::max()));
      status = RunStatus::Training;
      return;
    case Kind::Step:
      break;
    case Kind::Note:
    case Kind::Error:
    case Kind::Exit:
      return;
  }
  status = RunStatus::Training;
  // The step never goes backward when events arrive out of order.
  step = std::max(step, event.step);
  if (auto e = finite(event.epoch)) epoch = *e;
  if (auto loss = finite(event.loss)) {
    // Losses store their step as a double; reading it back through to_unsigned lets a repeated
    // step replace its loss rather than add a second point.
    json last_step = losses.empty() ? json() : json(losses.back().first);
    if (!losses.empty() && to_unsigned<uint32_t>(&last_step) == event.step) {
      losses.back().second = *loss;
    } else {
      losses.emplace_back(static_cast<double>(event.step), *loss);
    }
  }
  if (event.gpu_mem) gpu_mem = event.gpu_mem;
  const double at = finite(event.at).value_or(0.0);
  // The first step event fixes the pacing origin, and no estimate is made from it alone.
  if (!paced_from) {
    paced_from = std::pair{at, event.step};
    return;
  }
  const auto [at0, step0] = *paced_from;
  // An estimate needs a later step at a later time; otherwise seconds_left keeps its last value.
  if (event.step <= step0 || !(at > at0)) return;
  const double left = total_steps > event.step ? static_cast<double>(total_steps - event.step) : 0.0;
  // For example, origin (at 10, step 0), an event at 70 for step 20, and 100 total steps leave 80
  // steps: 80 × 60 / 20 gives 240 seconds.
  const double secs = std::round(left * (at - at0) / static_cast<double>(event.step - step0));
  constexpr double top = static_cast<double>(std::numeric_limits<uint64_t>::max());
  // The estimate is held within 0 and the largest uint64_t, so the conversion cannot overflow.
  seconds_left = !(secs < top) ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(std::max(secs, 0.0));
}

// The Hugging Face cache, the home folders and a profile folder are all placed under the training
// folder. Progress bars, color and telemetry are turned off, and Python is told to use UTF-8 and
// unbuffered output.
void bridge_env(const fs::path& train_folder, process::Command& cmd) {
  const fs::path profile = train_folder / "profile";
  std::error_code ec;
  fs::create_directories(profile, ec);  // Python copes without it
  const std::pair<const char*, std::string> vars[] = {
      {"HF_HOME", (train_folder / "hf").string()},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
      {"HF_HUB_DISABLE_PROGRESS_BARS", "1"},
      {"HF_HUB_DISABLE_SYMLINKS_WARNING", "1"},
      {"TQDM_DISABLE", "1"},
      {"USERPROFILE", profile.string()},
      {"HOME", profile.string()},
      {"PYTHONUTF8", "1"},
      {"PYTHONIOENCODING", "utf-8"},
      {"PYTHONUNBUFFERED", "1"},
      {"NO_COLOR", "1"},
      {"TERM", "dumb"},
      {"COLUMNS", "160"},
  };
  for (const auto& [name, value] : vars) cmd.env_set[name] = value;
  // The caption verb's llama-server would take LLAMA_API_KEY as its key, and its requests carry none.
  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "CONDA_PREFIX", "LLAMA_API_KEY"}) {
    // These names are erased from env_set too, so a value set earlier on cmd is not passed on
    // despite the removal.
    cmd.env_set.erase(name);
    cmd.env_remove.emplace_back(name);
  }
}

// A missing file, a failed seek, a read error or no new bytes give no events and leave offset
// unchanged. Otherwise offset advances by every byte read, even when no line is complete yet.
std::vector<BridgeEvent> read_new_events(const fs::path& events, uint64_t& offset, std::string& pending) {
  std::ifstream in(events, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || bytes.empty()) return {};
  offset += bytes.size();
  // Bytes wait raw until their line is complete, so a character split across two reads stays whole.
  pending += bytes;
  // Everything up to the last line feed is taken at once; the unfinished tail stays in pending for
  // the next call.
  const size_t nl = pending.rfind('\n');
  if (nl == std::string::npos) return {};
  const std::string taken = lossy_utf8(std::string_view(pending).substr(0, nl + 1));
  pending.erase(0, nl + 1);
  std::vector<BridgeEvent> out;
  for (std::string_view line : text::split_lines(taken)) {
    // Lines that are not valid events are dropped silently.
    if (auto e = BridgeEvent::parse(line)) out.push_back(std::move(*e));
  }
  return out;
}

// Notes and errors only go to the log. update_run runs only when there is at least one fetch,
// start or step event, and then every event goes through apply, which ignores the rest.
void follow_events(Trainer& trainer, const std::string& run_id, const fs::path& events, uint64_t& offset,
                   std::string& pending) {
  const std::vector<BridgeEvent> got = read_new_events(events, offset, pending);
  bool progress = false;
  for (const auto& e : got) {
    using Kind = BridgeEvent::Kind;
    if (e.kind == Kind::Note || e.kind == Kind::Error) TARN_INFO(kLog, "Training run {}: {}", run_id, e.text);
    if (e.kind == Kind::Fetch || e.kind == Kind::Start || e.kind == Kind::Step) progress = true;
  }
  if (!progress) return;
  trainer.update_run(run_id, [&](Run& run) {
    for (const auto& e : got) run.apply(e);
  });
}

std::string explain_failure(std::string_view log) {
  std::vector<std::string_view> kept;
  for (std::string_view line : text::split_lines(log)) {
    if (!text::trim(line).empty()) kept.push_back(line);
  }
  if (kept.size() > kExplainLines) kept.erase(kept.begin(), kept.end() - kExplainLines);
  for (const auto& k : kKnown) {
    if (log.find(k.found) != std::string_view::npos) return std::string(k.message);
  }
  std::string joined;
  for (std::string_view line : kept) {
    line = trim_frames(line);
    // A line that is only "Error" after trimming says nothing, so it is dropped.
    if (line.empty() || line == "Error") continue;
    if (!joined.empty()) joined += '\n';
    joined.append(line);
  }
  joined.erase(0, last_chars_start(joined, kExplainChars));
  // A log that is blank, or only frames and "Error" lines, gives this fixed text.
  if (text::trim(joined).empty()) return "It stopped without saying why.";
  return joined;
}

using fsutil::Fd;

Result<int> Trainer::run_bridge(const std::string& run_id, const fs::path& python, const fs::path& train_folder,
                                const fs::path& run_folder, const std::vector<std::string>& words,
                                const rt::CancellationToken& token) {
  const fs::path log = run_log_path(run_folder);
  Fd err{runtime::engine_process::open_log(log)};
  if (err.fd < 0) return errors::could_not_write(Error::from_errno(errno), log);
  const fs::path events = run_events_path(run_folder);
  std::error_code ec;
  const auto size = fs::file_size(events, ec);
  // Starting at the file's current size skips events already in it; a missing file starts at 0.
  uint64_t offset = ec ? 0 : size;
  std::string pending;

  process::Command cmd(python);
  // -E and -s make Python ignore PYTHON* variables and the user's site packages, -P keeps the
  // script's folder off the import path, -u turns off buffering and -X utf8 forces UTF-8 mode.
  for (const char* a : {"-E", "-s", "-P", "-u", "-X", "utf8"}) cmd.arg(a);
  cmd.arg(setup::bridge_script(train_folder).string());
  cmd.arg(events.string());
  for (const auto& w : words) cmd.arg(w);
  cmd.cwd = run_folder;
  // A close-on-exec duplicate of the log descriptor, so stdout and stderr both reach the log while
  // each Fd closes its own copy.
  Fd out{::fcntl(err.fd, F_DUPFD_CLOEXEC, 0)};
  if (out.fd < 0) return Error::from_errno(errno);
  cmd.stdout_fd = out.fd;
  cmd.stderr_fd = err.fd;
  cmd.stdin_mode = process::Stdio::Null;
  cmd.no_window = true;
  bridge_env(train_folder, cmd);

  auto started = process::spawn(cmd);
  if (!started.ok()) return std::move(started).error().context("Python did not start");
  process::Child child = std::move(started).value();
  while (true) {
    // An empty status means the child is still running: cancellation is checked next, then events
    // are followed and the wait resumes.
    const auto status = child.wait(token, options_.follow_interval);
    if (status) {
      // A last read after exit catches lines written just before the child ended.
      follow_events(*this, run_id, events, offset, pending);
      // A child killed by signal 9 gives 137; with neither a code nor a signal the result is 128.
      return status->code ? *status->code : 128 + status->signal.value_or(0);
    }
    if (token.is_cancelled()) {
      runtime::engine_process::kill(child);
      // The run's token is already cancelled, so the wait after the kill uses a different token
      // and lets the killed child be reaped before returning.
      child.wait(rt::CancellationToken::none());
      return Error(std::string(kTrainingStopped));
    }
    follow_events(*this, run_id, events, offset, pending);
  }
}

}  // namespace tarn_core::train
