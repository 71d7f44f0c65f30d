#include "runtime/video_engine_text.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "text.h"

namespace tarn_core::runtime {

std::optional<std::uint32_t> parse_video_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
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
  if (std::isfinite(x) && std::fabs(x) < 10000000.0 && x == std::trunc(x)) return fmt::format("{:.1f}", x);
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Fixed notation with the shortest digits that read back as the same number.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", x);
  return std::string(buf, p);
}

}  // namespace tarn_core::runtime
