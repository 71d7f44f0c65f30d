// The text helpers of the sd command line: cleaned prompts, numbers as sd reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::runtime {

// Quotes and backslashes made harmless, white space folded to single spaces, trimmed.
std::string clean_text(std::string_view text);

// "6.0" for whole numbers, else the shortest text that reads back the same; never an exponent.
std::string format_number(double x);

// An optional "+", then ASCII digits only, no overflow.
std::optional<std::uint32_t> parse_video_u32(std::string_view s);

// An optional sign, then ASCII digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view s);
// A decimal number with an optional "+"; out-of-range values read as infinity or zero.
std::optional<double> parse_real(std::string_view s);
// `v` limited to 0..4294967295.
std::uint32_t clamp_u32(std::int64_t v);
// A fresh seed in 0..1999999999 from a thread-local generator.
std::uint64_t random_seed();

// The pieces with `sep` between them.
std::string join_pieces(const std::vector<std::string_view>& pieces, std::string_view sep);

}  // namespace tarn_core::runtime
