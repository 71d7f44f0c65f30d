/*
 * Turns sd's output lines into stage and step reports whose stage only moves forward: Loading,
 * Sampling, Decoding, then Saving. feed strips terminal escapes and then either matches a bar of
 * the form "|...| done/total" or looks for completion phrases that advance the stage. Sampling
 * bars from several passes are joined into one count through base_, last_done_ and last_total_.
 * The reported total is raised to expected_ whenever set_expected gave a larger number.
 */
#include "tarn_core/runtime/video_engine_progress.h"

#include <algorithm>
#include <limits>

#include <re2/re2.h>

#include "tarn_core/runtime/video_engine_text.h"

namespace tarn_core::runtime {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const RE2& bar() {
  static const RE2 re(R"(\|([=>#\s-]*)\|\s*(\d+)/(\d+))");
  return re;
}
const RE2& ansi() {
  static const RE2 re("\x1b\\[[0-9;]*[A-Za-z]");
  return re;
}

std::uint32_t u32_or_zero(const std::string& digits) { return parse_video_u32(digits).value_or(0); }

}  // namespace

std::string strip_ansi(std::string_view line) {
  std::string s(line);
  // The regex runs only when an escape byte is present, so a plain line costs one scan.
  if (s.find('\x1b') != std::string::npos) RE2::GlobalReplace(&s, ansi(), "");
  return s;
}

bool is_progress_bar(std::string_view plain_line) { return RE2::PartialMatch(plain_line, bar()); }

ProgressParser::ProgressParser(VideoProgress callback) : callback_(std::move(callback)) {
  // A Loading 0/0 report goes out at construction, before any line has been fed.
  if (callback_) callback_(Stage::Loading, 0, 0);
}

void ProgressParser::report(Stage stage, std::uint32_t done, std::uint32_t total) {
  if (callback_) callback_(stage, done, total);
}

void ProgressParser::feed(std::string_view raw) {
  std::string line = strip_ansi(raw);
  std::string bar_text, done_text, total_text;
  // Lines without a bar can only move the stage forward, through the phrases below; they never
  // report steps.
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
      // Any of these phrases jumps straight to Saving, even from Loading, and reports it only
      // once.
      if (stage_ != Stage::Saving) {
        stage_ = Stage::Saving;
        report(Stage::Saving, 0, 0);
      }
    }
    return;
  }
  // Digit runs too long for 32 bits read as 0.
  std::uint32_t done = u32_or_zero(done_text);
  std::uint32_t total = u32_or_zero(total_text);
  if (bar_text.find('#') != std::string::npos) {
    // A loading bar (model tensors), not a sampling one.
    if (stage_ == Stage::Loading) report(Stage::Loading, done, total);
    return;
  }
  // A plain bar seen while still loading means sampling has begun, even if the conditioning phrase
  // never appeared.
  if (stage_ == Stage::Loading) {
    stage_ = Stage::Sampling;
    report(Stage::Sampling, 0, 0);
  }
  if (stage_ == Stage::Sampling) {
    // A finished bar followed by a new one: the second pass counts on from the first.
    if (done < last_done_ && last_done_ >= last_total_ && last_total_ >= 1) {
      // Example: the first pass reached 10/10 and the next bar shows 1/10, so base_ becomes 10 and
      // the report is 11 of 20; the sum saturates at the 32-bit maximum.
      std::uint64_t b = std::uint64_t{base_} + last_total_;
      base_ = b > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(b);
    }
    last_done_ = done;
    last_total_ = total;
    auto sat = [](std::uint64_t v) { return v > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(v); };
    // Example: with expected_ at 30 and the first pass at 3/10, the report is 3 of 30.
    std::uint32_t all = std::max(sat(std::uint64_t{base_} + total), expected_);
    report(Stage::Sampling, sat(std::uint64_t{base_} + done), all);
  } else {
    // Bars after sampling, for decoding or saving, are passed on unchanged under the current
    // stage.
    report(stage_, done, total);
  }
}

}  // namespace tarn_core::runtime
