// Small text helpers: ASCII letter case, trims for the three sets of white space the system reads,
// lines, and decimal numbers. File names, digests and setting texts compare without locale rules.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarn_core::text {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Byte length of the UTF-8 Unicode White_Space character starting at s[i], 0 when there is none.
// The set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
constexpr size_t unicode_space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned char { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// `s` without surrounding Unicode White_Space.
constexpr std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    const size_t w = unicode_space_at(s, start);
    if (w == 0) break;
    start += w;
  }
  // From the end: each multi-byte space starts with a byte that never continues another character,
  // so the trailing run reads the same backwards, without a pass over a long text.
  size_t end = s.size();
  while (end > start) {
    const std::string_view head = s.substr(0, end);
    if (unicode_space_at(head, end - 1) == 1) {
      end -= 1;
    } else if (end - start >= 2 && unicode_space_at(head, end - 2) == 2) {
      end -= 2;
    } else if (end - start >= 3 && unicode_space_at(head, end - 3) == 3) {
      end -= 3;
    } else {
      break;
    }
  }
  return s.substr(start, end - start);
}

// The pieces between runs of Unicode White_Space; none for a blank text.
inline std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const size_t w = unicode_space_at(s, i);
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

// Whether a line feed at the very end of a text ends its last line or starts an empty one after it.
enum class FinalLineFeed { EndsTheLastLine, StartsAnEmptyLine };
// Whether an empty text holds no line or one empty line.
enum class EmptyText { NoLines, OneEmptyLine };

// The lines of `s`, cut at each line feed; a carriage return just before a line feed goes with it,
// one anywhere else stays in its line.
inline std::vector<std::string_view> split_lines(std::string_view s,
                                                 FinalLineFeed final_line_feed = FinalLineFeed::EndsTheLastLine,
                                                 EmptyText empty = EmptyText::NoLines) {
  std::vector<std::string_view> out;
  if (s.empty()) {
    if (empty == EmptyText::OneEmptyLine) out.push_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    std::string_view line = s.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = lf + 1;
    if (start == s.size() && final_line_feed == FinalLineFeed::EndsTheLastLine) break;
  }
  return out;
}

// An id that names a file (pictures, conversations): 1 to 64 bytes, each an ASCII letter, digit or
// "-", so the name can never leave its folder.
constexpr bool is_file_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `s` without surrounding characters of `set`.
constexpr std::string_view trim_set(std::string_view s, std::string_view set) {
  const auto first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(set);
  return s.substr(first, last - first + 1);
}

// The C locale's white space: space, tab, line feed, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
constexpr std::string_view trim_ascii(std::string_view s) { return trim_set(s, kAsciiSpace); }

// Blanks of a line of text: space, tab, carriage return and line feed (no form feed or vertical tab).
inline constexpr std::string_view kLineBlanks = " \t\r\n";
constexpr std::string_view trim_line_blanks(std::string_view s) { return trim_set(s, kLineBlanks); }

// Whether parse_decimal reads a "+" before the digits (never one before a "-").
enum class Plus { Refused, Allowed };

// The whole of `s` as a decimal T: ASCII digits only, after a "-" when T is signed. Nothing for an
// empty text, any other character (white space included) or a value T cannot hold.
template <class T>
constexpr std::optional<T> parse_decimal(std::string_view s, Plus plus = Plus::Refused) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using U = std::make_unsigned_t<T>;
  if (plus == Plus::Allowed && !s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  const bool negative = std::is_signed_v<T> && !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // The magnitude of the lowest value is one more than the highest.
  const U limit = static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + (negative ? 1 : 0));
  U v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<U>(c - '0');
    if (v > static_cast<U>((limit - digit) / 10)) return std::nullopt;
    v = static_cast<U>(v * 10 + digit);
  }
  return negative ? static_cast<T>(static_cast<U>(U{0} - v)) : static_cast<T>(v);
}

}  // namespace tarn_core::text
