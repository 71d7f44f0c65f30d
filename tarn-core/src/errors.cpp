#include "errors.h"

#include <algorithm>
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

std::string lossy_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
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
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A truncated or broken sequence is replaced once for its maximal valid prefix.
    size_t j = 1;
    while (j < len && i + j < n) {
      const auto cc = static_cast<unsigned char>(s[i + j]);
      const unsigned char l = (j == 1) ? lo : 0x80;
      const unsigned char h = (j == 1) ? hi : 0xBF;
      if (cc < l || cc > h) break;
      ++j;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    i += j;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace tarn_core
