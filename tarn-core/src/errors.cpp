#include "tarn_core/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarn_core {

Error Error::from_errno(int err) { return Error(std::generic_category().message(err)); }

Error Error::from_error_code(const std::error_code& ec) { return Error(ec.message()); }

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

Error Error::with_kind(std::string kind) && {
  kinds_.push_back(std::move(kind));
  return std::move(*this);
}

bool Error::is(std::string_view kind) const {
  return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

const std::string& Error::message() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

namespace {

// The length of the valid UTF-8 sequence starting at s[i], 0 when there is none; `prefix` then gets
// the length of its longest valid beginning (at least 1), which a replacement stands for.
size_t utf8_sequence_at(std::string_view s, size_t i, size_t& prefix) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  prefix = 1;
  if (len == 0) return 0;
  size_t j = 1;
  while (j < len && i + j < s.size()) {
    const auto cc = static_cast<unsigned char>(s[i + j]);
    const unsigned char l = (j == 1) ? lo : 0x80;
    const unsigned char h = (j == 1) ? hi : 0xBF;
    if (cc < l || cc > h) break;
    ++j;
  }
  prefix = j;
  return j == len ? len : 0;
}

// Where the run of ASCII bytes starting at s[i] ends, read eight bytes at a time: most text is ASCII.
size_t ascii_run_end(std::string_view s, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Copies `s`, passing each invalid sequence (its maximal valid beginning, at least one byte) to
// `mend`, which writes what stands for it.
template <class Mend>
std::string mended_utf8(std::string_view s, Mend mend) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (const size_t end = ascii_run_end(s, i); end > i) {
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    size_t prefix = 0;
    if (const size_t len = utf8_sequence_at(s, i, prefix)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      mend(out, s.substr(i, prefix));
      i += prefix;
    }
  }
  return out;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  // A truncated or broken sequence is replaced once for its maximal valid prefix.
  return mended_utf8(s, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while ((i = ascii_run_end(s, i)) < s.size()) {
    size_t prefix = 0;
    const size_t len = utf8_sequence_at(s, i, prefix);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escaped_utf8(std::string_view s) {
  return mended_utf8(s, [](std::string& out, std::string_view bad) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : bad) {
      const auto c = static_cast<unsigned char>(ch);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  });
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tarn_core
