// The event scanner: one event's text read the way the JSON reader would, without its document.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/chat/reply_internal.h"
#include "tarn_core/errors.h"

namespace tarn_core::chat {

namespace {

// Most of a stream is ASCII, and every line is checked before anything else: eight bytes at a time.
bool ascii(std::string_view s) {
  // Each byte's top bit: if it is set anywhere in the OR of all words, some byte is non-ASCII.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  // Short inputs are ORed byte by byte. For example, "hi" gives 0x68 | 0x69 = 0x69, which is below
  // 0x80, so the input is ASCII.
  if (n < 8) {
    // A piece is a few bytes: no word loop for it.
    unsigned char b = 0;
    for (size_t i = 0; i < n; ++i) b |= static_cast<unsigned char>(p[i]);
    return b < 0x80;
  }
  uint64_t any = 0;
  // memcpy reads unaligned words with no alignment or aliasing concerns. The loop takes 32 bytes a
  // round, then single words, then the last 0 to 7 bytes one at a time, with no early exit.
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w[4];
    std::memcpy(w, p, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    any |= w;
  }
  for (; n > 0; ++p, --n) any |= static_cast<unsigned char>(*p);
  return (any & kHighBits) == 0;
}

// One event's text, read from its start; scan_event says what it gives.
class EventScanner {
 public:
  enum class Outcome { Read, NeedDocument };

  explicit EventScanner(std::string_view text) : s_(text) {}

  using Span = ContentSpan;
  std::optional<Span> content_span() const { return content_span_; }

  // The string whose opening quote is at `open`, when it is valid and ends with the quote at `close`.
  bool string_between(size_t open, size_t close, std::string& out) {
    // Succeeds only if a well-formed string starts at open and its closing quote sits exactly at
    // close, so a string that ends earlier or later fails.
    p_ = open;
    return at('"') && string(&out) && p_ == close + 1;
  }

  Outcome read(EventDelta& out) {
    // For a top-level object, "choices" is read and every other key is only validated. An "error"
    // key stops the scan at once. A top-level non-object is validated and leaves out empty.
    ws();
    bool ok;
    if (at('{')) {
      ok = object([&](std::string_view key) {
        if (key == "error") {
          need_document_ = true;
          return false;
        }
        if (key == "choices") return choices(out);
        return skip();
      });
    } else {
      ok = skip();
    }
    if (!ok) return Outcome::NeedDocument;
    ws();
    // Text after the value, as in `{} x`, sends the event to the JSON reader instead of being
    // ignored.
    return p_ == s_.size() ? Outcome::Read : Outcome::NeedDocument;
  }

 private:
  // Deeper documents go to the JSON reader, which does not recurse.
  static constexpr int kMaxDepth = 128;

  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  // Only the four JSON whitespace characters count.
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  void clear(EventDelta& out) {
    // Resets the span together with the parts read, so a span never points at a string from a
    // replaced "choices" or "delta".
    out = EventDelta{};
    content_span_.reset();
  }

  // Only the array's first element is read, and only its "delta" object within it. A "choices"
  // that is not an array is still validated but leaves out empty.
  bool choices(EventDelta& out) {
    // A later "choices" replaces an earlier one, as in the document.
    clear(out);
    if (!at('[')) return skip();
    return array([&](size_t i) {
      if (i != 0 || !at('{')) return skip();
      return object([&](std::string_view key) {
        if (key != "delta") return skip();
        // A repeated "delta" key replaces whatever an earlier one gave.
        clear(out);
        if (!at('{')) return skip();
        return object([&](std::string_view k) {
          if (k == "content") {
            const size_t open = p_;
            // A null or non-string content leaves both the content and its span empty.
            content_span_.reset();
            if (!optional_string(out.content)) return false;
            // After string(), p_ is one past the closing quote. For `{"content":"hi"}`, open is 11
            // and close is 14.
            if (out.content) content_span_ = Span{open, p_ - 1};
            return true;
          }
          if (k == "tool_calls") {
            // A non-array tool_calls leaves calls absent, while an empty array gives an empty
            // list.
            out.calls.reset();
            if (!at('[')) return skip();
            out.calls.emplace();
            return array([&](size_t) {
              out.calls->emplace_back();
              return call(out.calls->back());
            });
          }
          return skip();
        });
      });
    });
  }

  bool call(CallPiece& piece) {
    // The element was already appended before this call, so a non-object element still yields a
    // CallPiece with every part empty.
    if (!at('{')) return skip();
    return object([&](std::string_view key) {
      if (key == "index") {
        piece.index.reset();
        // Only a token that starts like a number goes to number(), which sets index for a whole,
        // unsigned value that fits 64 bits. "3" gives 3, while -1, 2.0, 1e3 and
        // 18446744073709551616 leave it empty. Strings and null are skipped.
        if (p_ < s_.size() && (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9'))) return number(&piece.index);
        return skip();
      }
      if (key == "id") return optional_string(piece.id);
      if (key == "function") {
        // A repeated "function" key clears name and arguments before the new object is read.
        piece.name.reset();
        piece.arguments.reset();
        if (!at('{')) return skip();
        return object([&](std::string_view k) {
          if (k == "name") return optional_string(piece.name);
          if (k == "arguments") return optional_string(piece.arguments);
          return skip();
        });
      }
      return skip();
    });
  }

  // Any non-string value, null included, is validated and leaves into empty; only a malformed
  // string fails.
  bool optional_string(std::optional<std::string>& into) {
    into.reset();
    if (!at('"')) return skip();
    std::string v;
    if (!string(&v)) return false;
    into = std::move(v);
    return true;
  }

  template <class OnKey>
  bool object(OnKey on_key) {
    // depth_ counts the open objects and arrays. Beyond kMaxDepth the scan fails, so deep nesting
    // goes to the JSON reader. Every false ends the whole read, so depth_ is not unwound on
    // failure.
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    ws();
    if (at('}')) {
      ++p_;
      --depth_;
      return true;
    }
    for (;;) {
      ws();
      // After a comma a key must follow, so a trailing comma as in `{"a":1,}` fails here.
      if (!at('"')) return false;
      std::string escaped;
      std::string_view key;
      // escaped holds a decoded key that key may view, so it must outlive key for the whole
      // member.
      if (!key_at(escaped, key)) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!on_key(key)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at('}')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  template <class OnElement>
  bool array(OnElement on_element) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    ws();
    if (at(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (size_t i = 0;; ++i) {
      ws();
      // i counts elements from 0, which choices uses to read the first one only. A trailing comma
      // as in `[1,]` fails here, because skip tries ']' as a number.
      if (!on_element(i)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (!at(']')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // Validates a value of any kind without keeping it. A character that opens no other kind is
  // tried as a number, so stray text fails there.
  bool skip() {
    if (p_ >= s_.size()) return false;
    switch (s_[p_]) {
      case '{':
        return object([&](std::string_view) { return skip(); });
      case '[':
        return array([&](size_t) { return skip(); });
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal and
    // fails.
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A JSON number; `unsigned_value` gets it when it is a whole number without sign that fits 64 bits.
  bool number(std::optional<uint64_t>* unsigned_value) {
    const size_t n = s_.size();
    auto digit = [&](size_t i) { return i < n && s_[i] >= '0' && s_[i] <= '9'; };
    bool whole = true, negative = false, overflow = false;
    uint64_t v = 0;
    if (at('-')) {
      negative = true;
      ++p_;
    }
    if (!digit(p_)) return false;
    // A leading zero ends the integer part: "01" reads as 0, and the following 1 then fails in the
    // enclosing object or array.
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (digit(p_)) {
        const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
        // The test runs before the multiply. With v at 1844674407370955161, digit 5 still fits
        // (giving UINT64_MAX), while digit 6 sets overflow. The digits are still consumed so the
        // number is validated.
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
        ++p_;
      }
    }
    if (at('.')) {
      whole = false;
      ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
    }
    if (at('e') || at('E')) {
      whole = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit(p_)) return false;
      while (digit(p_)) ++p_;
    }
    if (unsigned_value && whole && !negative && !overflow) *unsigned_value = v;
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& cp) {
    // Exactly four hex digits of either case are required; fewer remaining bytes fail.
    if (p_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(s_[p_ + static_cast<size_t>(i)]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }
  // Encodes in one to four bytes, covering code points up to 0x10FFFF, the most a surrogate pair
  // can give.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A key at its opening quote: most have no escapes and are read where they stand; the others
  // are decoded into `escaped`.
  bool key_at(std::string& escaped, std::string_view& key) {
    // If a closing quote comes before any backslash or control byte, the key is a view into the
    // text with no copy. A control byte falls through to string(), which rejects it.
    for (size_t i = p_ + 1; i < s_.size(); ++i) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        key = s_.substr(p_ + 1, i - p_ - 1);
        p_ = i + 1;
        return true;
      }
      if (c == '\\' || c < 0x20) break;
    }
    if (!string(&escaped)) return false;
    key = escaped;
    return true;
  }

  // At the opening quote; the decoded text goes to `out` when given.
  bool string(std::string* out) {
    ++p_;
    // run marks the start of the current unescaped stretch. It is appended whole before each
    // escape and at the closing quote, so plain text is copied in pieces, not byte by byte.
    size_t run = p_;
    const size_t n = s_.size();
    while (p_ < n) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (out) out->append(s_.substr(run, p_ - run));
        ++p_;
        return true;
      }
      // Raw control bytes are invalid inside JSON strings. Bytes at 0x80 and above are copied as
      // they stand, not checked here.
      if (c < 0x20) return false;
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (out) out->append(s_.substr(run, p_ - run));
      if (++p_ >= n) return false;
      const char e = s_[p_++];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (s_.substr(p_, 2) != "\\u") return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain && out) out->push_back(plain);
      run = p_;
    }
    // Text that ends before the closing quote fails.
    return false;
  }

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  bool need_document_ = false;
  std::optional<Span> content_span_;
};

}  // namespace

// is_utf8 runs only when some byte has its top bit set.
bool valid_utf8(std::string_view s) { return ascii(s) || is_utf8(s); }

bool scan_event(std::string_view text, EventDelta& out, std::optional<ContentSpan>& content) {
  EventScanner scanner(text);
  const bool read = scanner.read(out) == EventScanner::Outcome::Read;
  // The span is copied out whatever the outcome, so after a failed read it reflects only how far
  // the scan got.
  content = scanner.content_span();
  return read;
}

bool scan_string(std::string_view text, size_t open, size_t close, std::string& out) {
  // Each call builds a fresh scanner, so position and depth start at zero.
  return EventScanner(text).string_between(open, close, out);
}

}  // namespace tarn_core::chat
