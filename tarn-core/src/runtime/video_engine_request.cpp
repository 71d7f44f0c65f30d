/*
 * Builds a VideoRequest from a model's defaults map of strings and counts the steps of a two-pass
 * run. Each numeric default is trimmed and parsed, and the built-in value is used when the key is
 * absent or unreadable. The value is then rounded or clamped into what the engine accepts: sides
 * to multiples of 16, frames to 4k + 1, fps at least 1. Arithmetic saturates in 64 bits before
 * clamp_u32 narrows to 32 bits, so huge entries land at the limits instead of wrapping.
 */
#include "tarn_core/runtime/video_engine_request.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "tarn_core/runtime/video_engine_text.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::int64_t int_or(const std::map<std::string, std::string>& d, const char* key, std::int64_t fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  // A value that is present but cannot be read, such as "wide", gives the fallback, just like a
  // missing key.
  return parse_i64(text::trim(it->second)).value_or(fallback);
}

double real_or(const std::map<std::string, std::string>& d, const char* key, double fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  return parse_real(text::trim(it->second)).value_or(fallback);
}

std::optional<std::string> name_or_none(const std::map<std::string, std::string>& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  std::string_view t = text::trim(it->second);
  // Empty or all-space names count as absent.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string text_or(const std::map<std::string, std::string>& d, const char* key, const char* fallback) {
  auto it = d.find(key);
  // Unlike the numbers and names, this text is kept untrimmed.
  return it == d.end() ? std::string(fallback) : it->second;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Overflow needs both operands to have the same sign, so the sign of b picks the limit.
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
  // Adding 8 and then truncating to a multiple of 16 rounds to the nearest one: 838 gives 832, 840
  // gives 848, and anything below 8 gives 16.
  std::int64_t plus = sat_add(v, 8);
  if (plus < 16) return 16;
  return clamp_u32((plus / 16) * 16);
}

// The nearest count of the form 4k + 1, halves going up, at least 5. Single precision on purpose:
// it is the arithmetic the engine's own rounding uses.
std::uint32_t round_frames(std::int64_t v) {
  // Example: 33 gives floor(8.5) = 8, so 33 frames; 35 gives 9, so 37; 34 gives 8.75, floored to
  // 8, so 33; 0 gives k = 0, raised below to 1, so 5.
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

}  // namespace

VideoRequest VideoRequest::from_defaults(const std::map<std::string, std::string>& d, std::string prompt) {
  VideoRequest r;
  r.prompt = std::move(prompt);
  r.negative = text_or(d, "negative", "");
  r.width = round_side(int_or(d, "width", 832));
  r.height = round_side(int_or(d, "height", 480));
  r.frames = round_frames(int_or(d, "frames", 33));
  // An fps below 1 becomes 1 and negative steps become 0 before narrowing.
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
  // Each call draws a new seed, so two requests built from the same defaults differ in seed and
  // compare unequal.
  r.seed = random_seed();
  return r;
}

std::uint32_t VideoRequest::total_steps() const {
  if (!high_noise) return steps;
  // The flags are split on any Unicode space, and the first "--high-noise-steps" token decides the
  // result.
  auto pieces = text::split_unicode_space(flags);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != "--high-noise-steps") continue;
    // When the flag comes last, or its value is not a plain number, only the base steps count.
    if (i + 1 >= pieces.size()) return steps;
    auto extra = parse_video_u32(pieces[i + 1]);
    if (!extra) return steps;
    // Example: 20 steps with "--high-noise-steps 10" gives 30; the sum saturates at the 32-bit
    // maximum.
    std::uint64_t sum = std::uint64_t{steps} + *extra;
    return sum > kU32Max ? static_cast<std::uint32_t>(kU32Max) : static_cast<std::uint32_t>(sum);
  }
  return steps;
}

}  // namespace tarn_core::runtime
