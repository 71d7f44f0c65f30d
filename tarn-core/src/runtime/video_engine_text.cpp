/*
 * Provides number parsing, clamping, seeds and text shaping for the sd command line. The integer
 * parsers hand off to text::parse_decimal with a leading plus allowed. parse_real handles the plus
 * itself, because std::from_chars rejects one. The functions stand alone; the only state is
 * random_seed's generator, one per thread.
 */
#include "tarn_core/runtime/video_engine_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "tarn_core/text.h"

namespace tarn_core::runtime {

std::optional<std::uint32_t> parse_video_u32(std::string_view s) {
  return text::parse_decimal<std::uint32_t>(s, text::Plus::Allowed);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  return text::parse_decimal<std::int64_t>(s, text::Plus::Allowed);
}

std::optional<double> parse_real(std::string_view s) {
  // Only one "+" is removed. "+-1" is rejected so a value cannot carry two signs, and a lone "+"
  // becomes empty and is rejected below.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Any trailing character, as in "6.0x", fails the whole value.
  if (p != s.data() + s.size()) return std::nullopt;
  // Out-of-range values read as infinity or zero, as a float parser would give them.
  if (ec == std::errc::result_out_of_range) {
    // strtod gives plus or minus HUGE_VAL, which is infinity, on overflow and a value at or near
    // zero on underflow.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::uint32_t clamp_u32(std::int64_t v) {
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (v < 0) return 0;
  return static_cast<std::uint64_t>(v) > kU32Max ? static_cast<std::uint32_t>(kU32Max)
                                                 : static_cast<std::uint32_t>(v);
}

std::uint64_t random_seed() {
  // Seeded once per thread from random_device, so threads never share generator state.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  auto r = static_cast<std::int64_t>(gen());
  // The signed remainder lies in -1999999999..1999999999, so negating it cannot overflow.
  std::int64_t rem = r % 2000000000;
  return static_cast<std::uint64_t>(rem < 0 ? -rem : rem);
}

std::string join_pieces(const std::vector<std::string_view>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(pieces[i]);
  }
  return out;
}

std::string clean_text(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_space = false;
  size_t i = 0;
  while (i < raw.size()) {
    // Any run of Unicode spaces of any byte width folds to one space; for example `  a\t"b"  `
    // becomes `a 'b'` after the trim.
    size_t w = text::unicode_space_at(raw, i);
    if (w > 0) {
      if (!in_space) out.push_back(' ');
      in_space = true;
      i += w;
      continue;
    }
    in_space = false;
    char c = raw[i++];
    if (c == '"') c = '\'';
    if (c == '\\') c = '/';
    out.push_back(c);
  }
  return std::string(text::trim(out));
}

std::string format_number(double x) {
  // 6 gives "6.0". Whole numbers of 10000000 or more take the to_chars path and get no ".0", so
  // 12345678 gives "12345678".
  if (std::isfinite(x) && std::fabs(x) < 10000000.0 && x == std::trunc(x)) return fmt::format("{:.1f}", x);
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation with the shortest digits that read back as the same number.
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back the same; 400 bytes
  // holds any finite double in fixed form.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, p);
}

}  // namespace tarn_core::runtime
