#include "runtime/video_engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "logging.h"
#include "paths.h"
#include "process.h"
#include "rt/task.h"
#include "runtime/engine_process.h"

namespace tarn_core::runtime {

namespace {

constexpr const char* kTarget = "tarn_core::runtime::video_engine";
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kEncoderHeadroomBytes = 512ull * 1024 * 1024;

// ---- Unicode white space ---------------------------------------------------------------------

// Byte length of the white-space character starting at s[i], 0 when there is none.
size_t space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t w = space_at(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t w = space_at(s, start);
    if (w == 0) break;
    start += w;
  }
  // Scan forward so multi-byte spaces at the end are found without decoding backwards.
  size_t end = start, i = start;
  while (i < s.size()) {
    size_t w = space_at(s, i);
    if (w > 0) {
      i += w;
    } else {
      ++i;
      end = i;
    }
  }
  return s.substr(start, end - start);
}

std::string join(const std::vector<std::string_view>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

// ---- Numbers ---------------------------------------------------------------------------------

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  bool negative = !plus && !s.empty() && s[0] == '-';
  std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_real(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  // Out-of-range values read as infinity or zero, as a float parser would give them.
  if (ec == std::errc::result_out_of_range) {
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::int64_t int_or(const std::map<std::string, std::string>& d, const char* key, std::int64_t fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  return parse_i64(trim(it->second)).value_or(fallback);
}

double real_or(const std::map<std::string, std::string>& d, const char* key, double fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  return parse_real(trim(it->second)).value_or(fallback);
}

std::optional<std::string> name_or_none(const std::map<std::string, std::string>& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  std::string_view t = trim(it->second);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string text_or(const std::map<std::string, std::string>& d, const char* key, const char* fallback) {
  auto it = d.find(key);
  return it == d.end() ? std::string(fallback) : it->second;
}

std::uint32_t clamp_u32(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint64_t>(v) > kU32Max ? static_cast<std::uint32_t>(kU32Max)
                                                 : static_cast<std::uint32_t>(v);
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                     : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                                                                   : std::numeric_limits<std::int64_t>::max();
  return r;
}

// The nearest multiple of 16, halves going up, at least 16.
std::uint32_t round_side(std::int64_t v) {
  std::int64_t plus = sat_add(v, 8);
  if (plus < 16) return 16;
  return clamp_u32((plus / 16) * 16);
}

// The nearest count of the form 4k + 1, halves going up, at least 5. Single precision on purpose:
// it is the arithmetic the engine's own rounding uses.
std::uint32_t round_frames(std::int64_t v) {
  float x = std::floor(static_cast<float>(sat_add(v, -1)) * 0.25f + 0.5f);
  std::int64_t k;
  if (std::isnan(x)) {
    k = 0;
  } else if (x >= 9223372036854775808.0f) {
    k = std::numeric_limits<std::int64_t>::max();
  } else if (x < -9223372036854775808.0f) {
    k = std::numeric_limits<std::int64_t>::min();
  } else {
    k = static_cast<std::int64_t>(x);
  }
  if (k < 1) k = 1;
  std::int64_t frames = sat_add(sat_mul(k, 4), 1);
  if (frames < 5) frames = 5;
  return clamp_u32(frames);
}

std::uint64_t random_seed() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  auto r = static_cast<std::int64_t>(gen());
  std::int64_t rem = r % 2000000000;
  return static_cast<std::uint64_t>(rem < 0 ? -rem : rem);
}

std::string side_file(const std::filesystem::path& model, const std::string& name) {
  // An absolute name replaces the whole path, as operator/ does.
  return (model.parent_path() / name).string();
}

const RE2& add_on_tag() {
  static const RE2 re("(?i)<lora:[^>]*>");
  return re;
}
const RE2& level_tag() {
  static const RE2 re(R"(^\s*\[[A-Z?]+\s*\]\s*$)");
  return re;
}
const RE2& bar() {
  static const RE2 re(R"(\|([=>#\s-]*)\|\s*(\d+)/(\d+))");
  return re;
}
const RE2& ansi() {
  static const RE2 re("\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}

std::uint32_t u32_or_zero(const std::string& digits) { return parse_u32(digits).value_or(0); }

}  // namespace

// ---- VideoRequest ----------------------------------------------------------------------------

VideoRequest VideoRequest::from_defaults(const std::map<std::string, std::string>& d, std::string prompt) {
  VideoRequest r;
  r.prompt = std::move(prompt);
  r.negative = text_or(d, "negative", "");
  r.width = round_side(int_or(d, "width", 832));
  r.height = round_side(int_or(d, "height", 480));
  r.frames = round_frames(int_or(d, "frames", 33));
  r.fps = clamp_u32(std::max<std::int64_t>(int_or(d, "fps", 16), 1));
  r.steps = clamp_u32(std::max<std::int64_t>(int_or(d, "steps", 20), 0));
  r.cfg = real_or(d, "cfg", 6.0);
  r.flow_shift = real_or(d, "flowShift", 0.0);
  r.sampler = text_or(d, "sampler", "euler");
  r.t5xxl = name_or_none(d, "t5xxl");
  r.vae = name_or_none(d, "vae");
  r.high_noise = name_or_none(d, "highNoise");
  r.flags = text_or(d, "flags", "");
  r.add_on = name_or_none(d, "addOn");
  r.add_on_strength = real_or(d, "addOnStrength", 1.0);
  r.model = std::nullopt;
  r.seed = random_seed();
  return r;
}

std::uint32_t VideoRequest::total_steps() const {
  if (!high_noise) return steps;
  auto pieces = split_ws(flags);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != "--high-noise-steps") continue;
    if (i + 1 >= pieces.size()) return steps;
    auto extra = parse_u32(pieces[i + 1]);
    if (!extra) return steps;
    std::uint64_t sum = std::uint64_t{steps} + *extra;
    return sum > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(sum);
  }
  return steps;
}

std::vector<std::string> VideoRequest::args(const std::filesystem::path& model_path,
                                            const std::filesystem::path& output) const {
  std::string cleaned = clean_text(prompt);
  // Tags are removed after cleaning and the text is not cleaned again.
  RE2::GlobalReplace(&cleaned, add_on_tag(), "");

  std::vector<std::string> a = {
      "-M", "vid_gen",
      "--diffusion-model", model ? *model : model_path.string(),
      "-p", cleaned,
      "-W", std::to_string(width),
      "-H", std::to_string(height),
      "--video-frames", std::to_string(frames),
      "--fps", std::to_string(fps),
      "--steps", std::to_string(steps),
      "--cfg-scale", format_number(cfg),
      "-s", std::to_string(seed),
      "--sampling-method", sampler,
      "-o", output.string(),
  };
  if (flow_shift > 0) {
    a.push_back("--flow-shift");
    a.push_back(format_number(flow_shift));
  }
  // Side files lie beside the model passed in, even when a merged copy replaces it above.
  if (t5xxl) {
    a.push_back("--t5xxl");
    a.push_back(side_file(model_path, *t5xxl));
  }
  if (vae) {
    a.push_back("--vae");
    a.push_back(side_file(model_path, *vae));
  }
  if (high_noise) {
    a.push_back("--high-noise-diffusion-model");
    a.push_back(side_file(model_path, *high_noise));
  }
  for (auto piece : split_ws(flags)) a.emplace_back(piece);
  if (!trim(negative).empty()) {
    a.push_back("-n");
    a.push_back(clean_text(negative));
  }
  return a;
}

std::vector<std::string> command_line(const std::filesystem::path& program, const std::filesystem::path& model,
                                      const VideoRequest& request, const std::filesystem::path& output) {
  std::vector<std::string> line{program.string()};
  auto rest = request.args(model, output);
  line.insert(line.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return line;
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t w = space_at(text, i);
    if (w > 0) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      i += w;
      continue;
    }
    in_space = false;
    char c = text[i++];
    if (c == '"') c = '\'';
    if (c == '\\') c = '/';
    out.push_back(c);
  }
  return std::string(trim(out));
}

std::string format_number(double x) {
  if (std::isfinite(x) && std::fabs(x) < 10000000.0 && x == std::trunc(x)) return fmt::format("{:.1f}", x);
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation with the shortest digits that read back as the same number.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, p);
}

std::string tune_flags(std::string_view flags, std::uint64_t encoder_bytes,
                       const std::optional<std::string>& compute_capability, std::uint64_t budget_bytes,
                       bool cuda) {
  bool room = cuda && encoder_bytes != 0 && encoder_bytes <= std::numeric_limits<std::uint64_t>::max() - kEncoderHeadroomBytes &&
              budget_bytes >= encoder_bytes + kEncoderHeadroomBytes;
  auto pieces = split_ws(flags);
  std::vector<std::string> kept;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (room && pieces[i] == "--backend") {
      if (i + 1 >= pieces.size()) break;
      std::string_view value = pieces[++i];
      std::vector<std::string_view> items;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        bool te_cpu = item.size() == 6;
        for (size_t k = 0; te_cpu && k < 6; ++k)
          te_cpu = std::tolower(static_cast<unsigned char>(item[k])) == "te=cpu"[k];
        if (!te_cpu) items.push_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (!items.empty()) {
        kept.emplace_back("--backend");
        kept.push_back(join(items, ","));
      }
      continue;
    }
    kept.emplace_back(pieces[i]);
  }
  if (cuda && compute_capability) {
    std::string_view cc = trim(*compute_capability);
    auto major = parse_u32(cc.substr(0, cc.find('.')));
    bool has_sage = false;
    for (const auto& k : kept) has_sage = has_sage || k == "--sage-attn";
    if (major && *major > 7 && !has_sage) kept.emplace_back("--sage-attn");
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kept[i]);
  }
  return out;
}

std::string drop_sage_attention(std::string_view flags) {
  std::vector<std::string_view> kept;
  for (auto piece : split_ws(flags))
    if (piece != "--sage-attn") kept.push_back(piece);
  return join(kept, " ");
}

// ---- Output parsing --------------------------------------------------------------------------

std::string strip_ansi(std::string_view line) {
  std::string s(line);
  if (s.find('\x1b') != std::string::npos) RE2::GlobalReplace(&s, ansi(), "");
  return s;
}

ProgressParser::ProgressParser(VideoProgress callback) : callback_(std::move(callback)) {
  if (callback_) callback_(Stage::Loading, 0, 0);
}

void ProgressParser::report(Stage stage, std::uint32_t done, std::uint32_t total) {
  if (callback_) callback_(stage, done, total);
}

void ProgressParser::feed(std::string_view raw) {
  std::string line = strip_ansi(raw);
  std::string bar_text, done_text, total_text;
  if (!RE2::PartialMatch(line, bar(), &bar_text, &done_text, &total_text)) {
    auto has = [&](const char* s) { return line.find(s) != std::string::npos; };
    if (has("get_learned_condition completed")) {
      if (stage_ == Stage::Loading) {
        stage_ = Stage::Sampling;
        report(Stage::Sampling, 0, 0);
      }
    } else if (has("sampling completed") || has("generating latent video completed") ||
               has("latent images completed")) {
      if (stage_ == Stage::Loading || stage_ == Stage::Sampling) {
        stage_ = Stage::Decoding;
        report(Stage::Decoding, 0, 0);
      }
    } else if (has("decode_first_stage completed") || has("generate_video completed")) {
      if (stage_ != Stage::Saving) {
        stage_ = Stage::Saving;
        report(Stage::Saving, 0, 0);
      }
    }
    return;
  }
  std::uint32_t done = u32_or_zero(done_text);
  std::uint32_t total = u32_or_zero(total_text);
  if (bar_text.find('#') != std::string::npos) {
    // A loading bar (model tensors), not a sampling one.
    if (stage_ == Stage::Loading) report(Stage::Loading, done, total);
    return;
  }
  if (stage_ == Stage::Loading) {
    stage_ = Stage::Sampling;
    report(Stage::Sampling, 0, 0);
  }
  if (stage_ == Stage::Sampling) {
    // A finished bar followed by a new one: the second pass counts on from the first.
    if (done < last_done_ && last_done_ >= last_total_ && last_total_ >= 1) {
      std::uint64_t b = std::uint64_t{base_} + last_total_;
      base_ = b > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(b);
    }
    last_done_ = done;
    last_total_ = total;
    auto sat = [](std::uint64_t v) { return v > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(v); };
    std::uint32_t all = std::max(sat(std::uint64_t{base_} + total), expected_);
    report(Stage::Sampling, sat(std::uint64_t{base_} + done), all);
  } else {
    report(stage_, done, total);
  }
}

OutputLines::OutputLines(ProgressParser& parser, std::function<void(std::string_view)> write)
    : parser_(parser), write_(std::move(write)) {}

void OutputLines::end_line(bool by_cr) {
  std::string line = lossy_utf8(buffer_);
  buffer_.clear();
  parser_.feed(line);
  // Bars and tags are recognised without their colours.
  std::string plain = strip_ansi(line);
  if (by_cr && RE2::PartialMatch(plain, bar())) {
    pending_ = std::move(line);
  } else if (RE2::PartialMatch(plain, level_tag())) {
    // a bare level tag: dropped, the pending bar stays
  } else {
    write_(line);
    pending_.reset();
  }
}

void OutputLines::push(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\r' || c == '\n') {
      if (!buffer_.empty()) {
        end_line(c == '\r');
      } else if (c == '\n' && pending_) {
        write_(*pending_);
        pending_.reset();
      }
      continue;
    }
    buffer_.push_back(c);
    if (buffer_.size() >= kMaxLineBytes) end_line(false);
  }
}

void OutputLines::finish() {
  if (!buffer_.empty()) {
    std::string line = lossy_utf8(buffer_);
    buffer_.clear();
    parser_.feed(line);
    if (!RE2::PartialMatch(strip_ansi(line), level_tag())) write_(line);
  }
  pending_.reset();
}

// ---- The run ---------------------------------------------------------------------------------

namespace {

// The output reader owns all it touches: it may run on after render has returned.
struct ReaderJob {
  int pipe = -1;
  std::filesystem::path log;
  ProgressParser parser;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  ReaderJob(int fd, std::filesystem::path log_path, ProgressParser p)
      : pipe(fd), log(std::move(log_path)), parser(std::move(p)) {}
  ~ReaderJob() {
    if (pipe >= 0) ::close(pipe);
  }
};

void write_log_line(int log_fd, std::string_view line) {
  if (log_fd < 0) return;
  std::string text = strip_ansi(line);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(log_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void read_output(const std::shared_ptr<ReaderJob>& job) {
  int log_fd = engine_process::open_log(job->log);
  if (log_fd < 0) {
    int err = errno;
    TARN_DEBUG(kTarget, "Could not open {}: {}", display_path(job->log), Error::from_errno(err).full());
  }
  OutputLines lines(job->parser, [log_fd](std::string_view line) { write_log_line(log_fd, line); });
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(job->pipe, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      TARN_DEBUG(kTarget, "Video engine output closed: {}", Error::from_errno(err).full());
      break;
    }
    if (n == 0) break;
    lines.push(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.finish();
  if (log_fd >= 0) ::close(log_fd);
  ::close(job->pipe);
  job->pipe = -1;
  {
    std::lock_guard lk(job->m);
    job->done = true;
  }
  job->cv.notify_all();
}

void start_reader(std::shared_ptr<ReaderJob> job) {
  if (auto runtime = rt::current()) {
    runtime->spawn([job] { read_output(job); });
  } else {
    std::thread([job] { read_output(job); }).detach();
  }
}

// Creates a folder on the blocking pool when there is one.
Result<void> create_folder(const std::filesystem::path& dir) {
  if (auto runtime = rt::current()) {
    auto handle = runtime->blocking([dir] { return create_dir_all(dir); });
    auto out = handle.join();
    if (!out) return errors::could_not_create(Error("background task failed"), dir);
    return errors::could_not_create(std::move(*out), dir);
  }
  return errors::could_not_create(create_dir_all(dir), dir);
}

// RFC 3339 in UTC with as many fractional digits as the sub-second part needs (0, 3, 6 or 9).
std::string utc_now_text() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  return out + "Z";
}

int exit_code(const process::ExitStatus& st) {
  if (st.code) return *st.code;
  // Ended by a signal: the shell's convention, so a crash never reads as success.
  return 128 + st.signal.value_or(0);
}

}  // namespace

std::string timed_out_message(std::chrono::steady_clock::duration limit) {
  return fmt::format("Video generation timed out after {} minutes.",
                     std::chrono::duration_cast<std::chrono::minutes>(limit).count());
}

Result<RenderResult> SdEngine::render(const std::filesystem::path& model, const VideoRequest& request,
                                      const std::filesystem::path& output, VideoProgress progress,
                                      const rt::CancellationToken& cancel) const {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(program_, ec)) || ec) {
    return Error(fmt::format("Video engine binary missing: {}", display_path(program_)));
  }
  if (output.has_parent_path()) TARN_TRY(create_folder(output.parent_path()));
  TARN_TRY(create_folder(logs_));

  // An old clip at the output path must never pass for this run's result.
  ec.clear();
  if (!std::filesystem::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return errors::could_not_delete(ec, output);
  }

  std::filesystem::path log = logs_ / "sd-video.log";
  std::vector<std::string> line = command_line(program_, model, request, output);
  std::string joined;
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0) joined.push_back(' ');
    joined += line[i];
  }
  engine_process::append_log(log, fmt::format("\n=== {} {}\n", utc_now_text(), joined));
  auto started = std::chrono::steady_clock::now();

  int log_fd = engine_process::open_log(log);
  if (log_fd < 0) return errors::could_not_open(Error::from_errno(errno), log);

  process::Command cmd = engine_process::engine_command(line.front());
  cmd.args.assign(line.begin() + 1, line.end());
  cmd.stdout_mode = process::Stdio::Pipe;
  cmd.stderr_fd = log_fd;
  if (program_.has_parent_path()) cmd.cwd = program_.parent_path();

  auto spawned = process::spawn(cmd);
  ::close(log_fd);  // the child has its own copy
  if (!spawned) {
    return Error(fmt::format("Could not start the video engine {}: {}", display_path(program_),
                             spawned.error().full()));
  }
  process::Child child = std::move(spawned).value();

  ProgressParser parser(std::move(progress));
  if (request.high_noise) parser.set_expected(request.total_steps());
  auto job = std::make_shared<ReaderJob>(child.take_stdout(), log, std::move(parser));
  start_reader(job);

  auto status = child.wait(cancel, time_limit_);
  if (!status) {
    engine_process::kill(child);
    (void)child.wait(rt::CancellationToken::none(), kKillWait);
    std::filesystem::remove(output, ec);
    if (cancel.is_cancelled()) return stopped();
    return Error(timed_out_message(time_limit_));
  }

  {
    std::unique_lock lk(job->m);
    job->cv.wait_for(lk, kReaderGrace, [&] { return job->done; });
  }

  int code = exit_code(*status);
  if (code != 0 || !std::filesystem::exists(output, ec)) {
    return Error(fmt::format("Video engine failed (exit {}). {}", code, engine_process::log_tail(log, 15)));
  }
  auto elapsed = std::chrono::steady_clock::now() - started;
  TARN_INFO(kTarget, "Video {} rendered in {} s ({}x{}, {} frames, {} steps)", display_path(output.filename()),
            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), request.width, request.height,
            request.frames, request.steps);
  return RenderResult{output, request,
                      static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())};
}

}  // namespace tarn_core::runtime
