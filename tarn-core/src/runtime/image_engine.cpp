/*
 * Turns saved settings and a prompt into an ImageRequest, turns that into an img_gen command line
 * for the picture engine, and runs it once per picture. render checks that the program can be
 * looked up, clears any old output and logs the command line. It then runs the engine with both
 * outputs written to sd-image.log and waits under the time limit and the cancel token. A picture
 * counts as made only when the engine exits 0 and the output file exists; otherwise the log's last
 * lines go into the error.
 */
#include "tarn_core/runtime/image_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/logging.h"
#include "tarn_core/process.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/video_engine_stage.h"
#include "tarn_core/runtime/video_engine_text.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "tarn_core::runtime::image_engine";
// How many of the log's last lines a failure message carries.
constexpr size_t kLogTailLines = 15;
constexpr std::uint32_t kSideStep = 64;

// The view points into the map's own string, so it is valid only while the map and that entry
// live.
std::optional<std::string_view> value_of(const std::map<std::string, std::string>& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::string text_or(const std::map<std::string, std::string>& d, const char* key, const char* fallback) {
  auto v = value_of(d, key);
  return v ? std::string(*v) : std::string(fallback);
}

// Blank or whitespace-only values count as absent, so args never builds a path from an empty name.
std::optional<std::string> name_or_none(const std::map<std::string, std::string>& d, const char* key) {
  auto v = value_of(d, key);
  if (!v) return std::nullopt;
  std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The nearest multiple of 64, halves going up, at least 64; the largest one that fits near the top.
std::uint32_t round_side(std::uint32_t n) {
  // Worked in 64 bits so rounding near the top cannot wrap: 1000 gives (1000 + 32) / 64 * 64 =
  // 1024, 10 gives 0 and is raised to 64, and 4294967295 rounds to 4294967296 and is held to
  // 4294967232.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max() / kSideStep * kSideStep;
  const std::uint64_t rounded = (std::uint64_t{n} + kSideStep / 2) / kSideStep * kSideStep;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(rounded, kSideStep, kLargest));
}

// A missing, unparseable, infinite or NaN cfg all fall back to 1.0.
double cfg_or_one(const std::map<std::string, std::string>& d) {
  auto v = value_of(d, "cfg");
  if (!v) return 1.0;
  auto x = parse_real(text::trim(*v));
  return x && std::isfinite(*x) ? *x : 1.0;
}

// duration_cast truncates, so a 90-second limit reads as 1 minute.
std::string minutes_message(std::chrono::steady_clock::duration limit) {
  return fmt::format("The picture took longer than {} minutes and was stopped.",
                     std::chrono::duration_cast<std::chrono::minutes>(limit).count());
}

}  // namespace

// A fresh random seed is drawn on every call; width and height default to 1024 before rounding,
// and a steps value of 0 is raised to 1.
ImageRequest ImageRequest::from_defaults(const std::map<std::string, std::string>& d, std::string_view prompt) {
  ImageRequest r;
  r.prompt = std::string(text::trim(prompt));
  r.negative = text_or(d, "negative", "");
  r.sampler = text_or(d, "sampler", "euler");
  r.weight_type = text_or(d, "weightType", "");
  r.loader = text_or(d, "loader", "checkpoint");
  r.flags = text_or(d, "flags", "");
  r.vae = name_or_none(d, "vae");
  r.llm = name_or_none(d, "llm");
  r.cfg = cfg_or_one(d);
  r.seed = random_seed();
  r.width = round_side(image_engine::number_or(value_of(d, "width"), 1024));
  r.height = round_side(image_engine::number_or(value_of(d, "height"), 1024));
  r.steps = std::max<std::uint32_t>(1, image_engine::number_or(value_of(d, "steps"), 8));
  return r;
}

nlohmann::ordered_json to_json(const Picture& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["prompt"] = p.prompt;
  j["file"] = display_path(p.file);
  j["width"] = p.width;
  j["height"] = p.height;
  j["elapsedMs"] = p.elapsed_ms;
  return j;
}

namespace image_engine {

// Text that does not parse as an integer yields the fallback; a parsed number goes through
// clamp_u32.
std::uint32_t number_or(std::optional<std::string_view> text, std::uint32_t fallback) {
  if (!text) return fallback;
  auto n = parse_i64(text::trim(*text));
  return n ? clamp_u32(*n) : fallback;
}

// The first element is the program itself; render runs it and passes the rest as arguments. The
// loader "diffusion", in any case, selects --diffusion-model, and any other loader selects -m.
std::vector<std::string> args(const ImageEngine& engine, const fs::path& model, const ImageRequest& r,
                              const fs::path& output) {
  std::vector<std::string> a = {
      display_path(engine.program()),
      "-M", "img_gen",
      text::equal_ignoring_ascii_case(r.loader, "diffusion") ? "--diffusion-model" : "-m", model.string(),
      "-p", r.prompt,
      "-W", std::to_string(r.width),
      "-H", std::to_string(r.height),
      "--steps", std::to_string(r.steps),
      "--cfg-scale", format_number(r.cfg),
      "-s", std::to_string(r.seed),
      "--sampling-method", r.sampler,
      "-o", output.string(),
  };
  if (!text::trim(r.weight_type).empty()) {
    a.push_back("--type");
    a.push_back(r.weight_type);
  }
  if (r.vae) {
    a.push_back("--vae");
    // The vae and llm files sit beside the model: for model /m/x and vae "ae", the argument is
    // /m/ae.
    a.push_back(fs::path(model).replace_filename(*r.vae).string());
  }
  if (r.llm) {
    a.push_back("--llm");
    a.push_back(fs::path(model).replace_filename(*r.llm).string());
  }
  // Flags are split on whitespace with no quoting, so a single flag value cannot contain a space.
  for (auto piece : text::split_unicode_space(r.flags)) a.emplace_back(piece);
  if (!text::trim(r.negative).empty()) {
    a.push_back("-n");
    a.push_back(r.negative);
  }
  return a;
}

}  // namespace image_engine

Result<RenderedPicture> ImageEngine::render(const ImageRequest& request, const fs::path& model, const fs::path& output,
                                            const rt::CancellationToken& cancel) const {
  // Any failure to stat the program is reported as a missing binary, before folders or logs are
  // touched.
  std::error_code ec;
  (void)fs::status(program_, ec);
  if (ec) return Error(fmt::format("Picture engine binary missing: {}", display_path(program_)));
  if (output.has_parent_path()) TARN_TRY(engine_process::create_folder(output.parent_path()));
  TARN_TRY(engine_process::create_folder(logs_));

  // Success is "exit 0 and the file exists": an older picture at a reused id must not pass for it.
  if (!fs::remove(output, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    // A missing file is fine; any other failure to delete stops the render before the engine runs.
    return errors::could_not_delete(ec, output);
  }

  const fs::path log = logs_ / "sd-image.log";
  const std::vector<std::string> line = image_engine::args(*this, model, request, output);
  // Written before the spawn, so a failed start still leaves its command line in the log.
  engine_process::append_log(log, engine_process::log_header(line));
  const auto started = std::chrono::steady_clock::now();

  process::Command cmd = engine_process::engine_command(line.front());
  cmd.args.assign(line.begin() + 1, line.end());
  // The engine runs in its own folder when the program path has one.
  if (program_.has_parent_path()) cmd.cwd = program_.parent_path();
  const auto streams = TARN_TRY(engine_process::open_log_streams(log));
  cmd.stdout_fd = streams.out.fd;
  cmd.stderr_fd = streams.err.fd;
  auto spawned = process::spawn(cmd);
  if (!spawned) {
    return Error(fmt::format("Could not start the picture engine {}: {}", display_path(program_),
                             spawned.error().full()));
  }
  process::Child child = std::move(spawned).value();

  // An empty status means the wait ended without an exit: by cancellation if the token fired, else
  // by the time limit.
  auto status = engine_process::await_exit(child, cancel, time_limit_, kill_wait_);
  if (!status) {
    if (cancel.is_cancelled()) {
      (void)rt::run_on_blocking_pool([output] {
        std::error_code ignored;
        fs::remove(output, ignored);
        return true;
      });
      return stopped();
    }
    // A picture cut short may still be worth a look, so it stays.
    return Error(minutes_message(time_limit_));
  }
  const int code = engine_process::exit_code(*status);
  // The exit check alone is not enough, because the engine's exit code is not taken as proof that
  // the file was written.
  if (code != 0 || !fs::exists(output, ec)) {
    return Error(fmt::format("Picture engine failed (exit {}). {}", code, engine_process::log_tail(log, kLogTailLines)));
  }
  // Measured from just before the log streams were opened and the engine was started.
  const auto elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  TARN_INFO(kTarget, "Picture {} rendered in {} ms ({}x{}, {} steps)", display_path(output.filename()), elapsed_ms,
            request.width, request.height, request.steps);
  // The seed used is returned with the picture, since from_defaults draws it at random.
  return RenderedPicture{output, request.seed, request.width, request.height, elapsed_ms};
}

}  // namespace tarn_core::runtime
