/*
 * Runs Zell's Python bridge for one native clip and turns its output into log lines and progress
 * reports. render checks the runtime and its inputs, writes a JSON request into a hidden file
 * beside the output, and spawns the interpreter on the bridge script with that file. It then waits
 * for the bridge to end, be cancelled or reach the time limit. Meanwhile an OutputReader drains
 * standard output through BridgeLines, which logs each line and passes it to parse_progress, where
 * ProgressSax reads one progress value from parser events. The request file is removed when render
 * returns, and a failed run leaves no output file behind.
 */
#include "tarn_core/runtime/zell_engine.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/json_read_sax.h"
#include "tarn_core/logging.h"
#include "tarn_core/paths.h"
#include "tarn_core/process.h"
#include "tarn_core/runtime/engine_process.h"

namespace tarn_core::runtime::zell_engine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::zell_engine";
constexpr const char* kImageCheckpoint = "zell-nature-image-v2.npz";
// Appended before each run so runs can be told apart in the shared log.
constexpr const char* kHeader = "\n=== Zell native 64x64, 8 frames, 768 MiB tensor budget\n";
constexpr const char* kTimedOut = "Zell generation timed out after five minutes.";
constexpr size_t kLogTailLines = 12;
// A longer line is ended where it stands, so a bridge printing one endless line cannot exhaust memory.
constexpr size_t kMaxLineBytes = 64 * 1024;
// After this many random names that all exist, create gives up with EEXIST.
constexpr int kRequestNameTries = 16;

// A missing, unreadable or folder path all count as absent.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Text counts as UTF-8 when the lossy conversion changes nothing.
bool is_utf8(std::string_view text) { return lossy_utf8(text) == text; }

// Reads one progress value through the parser's events, so no document is ever built.
class ProgressSax : public json_read::SaxReader<ProgressSax> {
 public:
  // Accepts either an object with "stage", "done" and "total" in any order, where other keys and
  // anything nested under them are skipped, or an array of exactly [stage, done, total]; each of
  // the three must appear once. Example: {"stage":"SAMPLING","done":3,"total":20,"eta":{}} is
  // accepted, while ["SAMPLING",3] fails at end_array.
  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(number_integer_t) { return other(); }
  bool number_float(number_float_t, const string_t&) { return other(); }
  // Only non-negative integers up to the 32-bit maximum fit done or total. Negative numbers and
  // floats arrive through the other callbacks and reject the line unless they are skipped.
  bool number_unsigned(number_unsigned_t v) {
    if (ignoring()) return true;
    if (v > UINT32_MAX) return false;
    return take_number(static_cast<std::uint32_t>(v));
  }
  bool string(string_t& s) {
    if (ignoring()) return true;
    // A top-level string, or a string in the done or total slot, rejects the line. Stage names
    // must be spelled as stage_name gives them, such as "SAMPLING".
    if (depth_ == 0 || slot() != Slot::Stage) return false;
    auto st = stage_from_name(s);
    if (!st) return false;
    got_.stage = *st;
    return mark(Slot::Stage);
  }
  bool start_object(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(true); }
  bool end_array() {
    // A top-level array must close after exactly three accepted values.
    if (depth_ == 1 && array_ && index_ != 3) return false;
    return close();
  }
  bool key(string_t& k) {
    // Keys of nested objects leave current_ alone, so the enclosing key stays in force until the
    // container closes.
    if (depth_ != 1) return true;
    if (k == "stage") {
      current_ = Slot::Stage;
    } else if (k == "done") {
      current_ = Slot::Done;
    } else if (k == "total") {
      current_ = Slot::Total;
    } else {
      current_ = Slot::Other;
    }
    return true;
  }
  std::optional<Progress> result() const {
    // One bit each for stage, done and total; if any is missing there is no result.
    if (seen_ != 0b111) return std::nullopt;
    return got_;
  }

 private:
  enum class Slot { Stage, Done, Total, Other };

  // Values nested below another key of the object are skipped.
  bool ignoring() const { return depth_ > 1 || (depth_ == 1 && !array_ && current_ == Slot::Other); }
  Slot slot() const {
    if (!array_) return current_;
    switch (index_) {
      case 0: return Slot::Stage;
      case 1: return Slot::Done;
      case 2: return Slot::Total;
      default: return Slot::Other;
    }
  }
  // Nulls, booleans, signed numbers and floats are accepted only where they are skipped.
  bool other() { return ignoring(); }
  bool take_number(std::uint32_t v) {
    if (depth_ == 0) return false;
    const Slot s = slot();
    if (s == Slot::Done) {
      got_.done = v;
    } else if (s == Slot::Total) {
      got_.total = v;
    } else {
      return false;
    }
    return mark(s);
  }
  bool mark(Slot s) {
    // The bit follows the Slot order: Stage is 1, Done is 2 and Total is 4, so all three together
    // make 0b111.
    const unsigned bit = 1u << static_cast<unsigned>(s);
    if (seen_ & bit) return false;  // a repeated key
    seen_ |= bit;
    // In an array, each accepted value moves the position on to the next slot.
    if (array_) ++index_;
    return true;
  }
  bool open(bool array) {
    if (depth_ == 0) {
      array_ = array;
      depth_ = 1;
      return true;
    }
    // A container where one of the three values belongs is no progress line.
    if (depth_ == 1 && (array_ || current_ != Slot::Other)) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool array_ = false;
  Slot current_ = Slot::Other;
  int index_ = 0;
  unsigned seen_ = 0;
  Progress got_;
};

// The bridge's output: each line to the log, then to the progress parser.
class BridgeLines final : public engine_process::OutputReader::Lines {
 public:
  explicit BridgeLines(VideoProgress progress) : progress_(std::move(progress)) {}

  void push(std::string_view bytes) override {
    for (const char c : bytes) {
      // A CR left before the LF is removed in end_line, so CRLF lines parse as well.
      if (c == '\n') {
        end_line();
        continue;
      }
      line_.push_back(c);
      // An endless line is cut into pieces of kMaxLineBytes, and each piece is logged and parsed
      // on its own.
      if (line_.size() >= kMaxLineBytes) end_line();
    }
  }
  void finish(const std::optional<Error>&) override {
    // A last line with no line break is still logged and parsed.
    if (!line_.empty()) end_line();
  }

 private:
  void end_line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    // After bytes that are not UTF-8 nothing more is read as progress, but the pipe is still
    // drained so the bridge never blocks on it.
    if (parsing_ && !is_utf8(line_)) parsing_ = false;
    // While parsing, lines are moved as they are; once parsing has stopped, invalid bytes are
    // replaced before logging.
    std::string kept = parsing_ ? std::move(line_) : lossy_utf8(line_);
    line_.clear();
    kept.push_back('\n');
    write_log(kept);
    if (!parsing_ || !progress_) return;
    kept.pop_back();
    // done is capped at total, so a value that overshoots never reports more than the total.
    if (auto p = parse_progress(kept)) progress_(p->stage, std::min(p->done, p->total), p->total);
  }

  VideoProgress progress_;
  std::string line_;
  bool parsing_ = true;
};

// The request file, removed with this object whatever the run's outcome.
class RequestFile {
 public:
  RequestFile() = default;
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  // path_ is set as soon as the file exists, so the file is removed even if writing to it failed.
  ~RequestFile() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }

  // Creates ".zell-XXXXXX.json" as a new file in `folder` and writes `text` into it.
  Result<void> create(const fs::path& folder, std::string_view text) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
    fsutil::Fd fd;
    // O_EXCL makes open fail with EEXIST when the name is taken, so the file is always a new one;
    // any other error stops the loop at once.
    for (int attempt = 0; attempt < kRequestNameTries && !fd; ++attempt) {
      std::string name = ".zell-";
      for (int i = 0; i < 6; ++i) name.push_back(kChars[pick(gen)]);
      name += ".json";
      const fs::path p = folder / name;
      fd = fsutil::Fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (fd) path_ = p;
      if (!fd && errno != EEXIST) return Error::from_errno(errno);
    }
    if (!fd) return Error::from_errno(EEXIST);
    // On a write failure the early return still leaves the removal to the destructor.
    TARN_TRY(fsutil::write_fd(fd.fd, text));
    return fd.close();
  }

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The run's text fields must be UTF-8 to go into the request file.
std::optional<Error> not_utf8(const fs::path& model, const fs::path& output, const VideoRequest& request) {
  // The raw native bytes of the path are checked, not a converted form of them.
  if (!is_utf8(model.native())) {
    return Error(fmt::format("Zell cannot be given the model path {}: it is not UTF-8 text", display_path(model)));
  }
  if (!is_utf8(output.native())) {
    return Error(fmt::format("Zell cannot be given the output path {}: it is not UTF-8 text", display_path(output)));
  }
  if (!is_utf8(request.prompt)) return Error("Zell cannot be given the prompt: it is not UTF-8 text");
  return std::nullopt;
}

}  // namespace

fs::path bridge_script(const fs::path& python) {
  // A bare interpreter name such as "python3" gives "./../engine/tarn_bridge.py".
  const fs::path folder = python.has_parent_path() ? python.parent_path() : fs::path(".");
  return folder / "../engine/tarn_bridge.py";
}

std::optional<std::string> check_runtime(const ZellEngine& engine, const fs::path& model) {
  if (!is_file(engine.python) || !is_file(bridge_script(engine.python))) {
    return "Zell's runtime is missing. Download Zell to install it.";
  }
  // The image checkpoint must sit beside the model file; replace_filename works on a copy.
  if (!is_file(fs::path(model).replace_filename(kImageCheckpoint))) {
    return "Zell's image checkpoint is missing. Download Zell again.";
  }
  return std::nullopt;
}

VideoRequest native_request(std::string prompt) {
  // With empty defaults every field takes its built-in value before the native overrides below;
  // the seed is still drawn at random.
  VideoRequest r = VideoRequest::from_defaults({}, std::move(prompt));
  r.width = 64;
  r.height = 64;
  r.frames = 8;
  r.fps = 8;
  r.steps = 50;
  r.cfg = 1.0;
  r.sampler = "zell-heun";
  return r;
}

std::optional<Progress> parse_progress(std::string_view line) {
  ProgressSax sax;
  // Invalid JSON or a rejected value gives no result, and so does a well-formed line that lacks
  // any of the three fields.
  if (!sax.read(line)) return std::nullopt;
  return sax.result();
}

Result<RenderResult> render(const ZellEngine& engine, const fs::path& model, const VideoRequest& request,
                            const fs::path& output, VideoProgress progress, const rt::CancellationToken& cancel) {
  // Checked first, so a render that is already cancelled does no work at all.
  if (cancel.is_cancelled()) return stopped();
  if (auto problem = check_runtime(engine, model)) return Error(*problem);
  if (!output.has_parent_path()) return Error("Zell output has no parent directory");
  if (auto bad = not_utf8(model, output, request)) return std::move(*bad);
  TARN_TRY(create_dir_all(output.parent_path()));
  TARN_TRY(create_dir_all(engine.logs));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model.string();
  body["out"] = output.string();
  body["prompt"] = request.prompt;
  body["seed"] = request.seed;
  RequestFile request_file;
  // The request file goes into the output's folder, which is why that folder is created first.
  TARN_TRY(request_file.create(output.parent_path(), body.dump()));

  // An older clip at the path must never pass for this run's.
  std::error_code ec;
  // A missing file is fine; any other failure to delete stops the run before the bridge starts.
  if (!fs::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return errors::could_not_delete(ec, output);
  }

  const fs::path log = engine.logs / "zell-video.log";
  engine_process::append_log(log, kHeader);
  fsutil::Fd log_fd = engine_process::open_log(log);
  // The errno set by the failed open becomes the error.
  if (!log_fd) return Error::from_errno(errno);

  process::Command cmd = engine_process::engine_command(engine.python);
  // -u keeps the bridge's output unbuffered, so progress lines reach the pipe as they are printed.
  cmd.args = {"-I", "-u", bridge_script(engine.python).string(), "--request", request_file.path().string()};
  cmd.stdout_mode = process::Stdio::Pipe;
  // The bridge's standard error goes straight to the log, not through the reader.
  cmd.stderr_fd = log_fd.fd;

  const auto started = std::chrono::steady_clock::now();
  auto spawned = process::spawn(cmd);
  (void)log_fd.close();  // the child has its own copy
  if (!spawned) return std::move(spawned).error().context("Could not start Zell");
  process::Child child = std::move(spawned).value();
  // The reader drains standard output during the wait, so the bridge never blocks on a full pipe.
  auto reader = engine_process::OutputReader::start(child.take_stdout(), log,
                                                    std::make_unique<BridgeLines>(std::move(progress)), kTarget);

  std::optional<Error> outcome;
  std::optional<process::ExitStatus> status;
  // In the else branch the bridge is still running because it was cancelled or ran out of time;
  // the token tells which.
  if (child.wait_ended(cancel, engine.time_limit)) {
    // A helper the bridge left behind could hold its output open, and with it this run and the
    // card; the group goes while the unreaped bridge still owns its id.
    child.kill_group();
    // An empty status, from a wait that failed, is reported as a failed process.
    status = child.wait(rt::CancellationToken::none(), engine.kill_wait);
    if (!status) outcome = Error("Zell process failed");
  } else {
    engine_process::kill(child);
    (void)child.wait(rt::CancellationToken::none(), engine.kill_wait);
    // Cancellation takes precedence over the timeout when the error is chosen.
    outcome = cancel.is_cancelled() ? stopped() : Error(kTimedOut);
  }
  // Waited on so the last lines reach the log and the progress callback before the log tail is
  // read or render returns.
  reader->wait(engine.reader_wait);

  // Success needs no error, exit code 0 and an output file that exists.
  if (!outcome && engine_process::exit_code(*status) == 0 && fs::exists(output, ec)) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    return RenderResult{output, request,
                        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
  }
  // Any partial output is removed; the error from removing it is ignored.
  fs::remove(output, ec);
  if (outcome) return std::move(*outcome);
  // The last lines of the log become the detail of the error.
  return Error("Zell failed. " + engine_process::log_tail(log, kLogTailLines));
}

}  // namespace tarn_core::runtime::zell_engine
