#include "chat/reply.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "text.h"

namespace tarn_core::chat {

using nlohmann::ordered_json;

namespace {

constexpr const char* kMalformed = "Chat's engine sent a malformed event";

Error malformed(std::string cause) { return Error(std::move(cause)).context(kMalformed); }

// Most of a stream is ASCII, and every line is checked before anything else: eight bytes at a time.
bool ascii(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = s.data();
  size_t n = s.size();
  if (n < 8) {
    // A piece is a few bytes: no word loop for it.
    unsigned char b = 0;
    for (size_t i = 0; i < n; ++i) b |= static_cast<unsigned char>(p[i]);
    return b < 0x80;
  }
  uint64_t any = 0;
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

bool valid_utf8(std::string_view s) { return ascii(s) || is_utf8(s); }

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// The delta of the first choice; null when there is none to read.
const ordered_json* first_delta(const ordered_json& event) {
  const ordered_json* choices = json_read::member(event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const ordered_json* delta = json_read::member(choices->front(), "delta");
  return delta && delta->is_object() ? delta : nullptr;
}

const std::string* string_member(const ordered_json& v, const char* key) {
  const ordered_json* m = json_read::member(v, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

Result<void> count(ReplyBuilder& reply, size_t added) {
  reply.bytes += added;
  if (reply.bytes > reply.limits.max_reply_bytes) {
    return malformed("the reply is longer than " + size_text(reply.limits.max_reply_bytes));
  }
  return ok();
}

}  // namespace

ordered_json to_json(const ToolCall& call) {
  return ordered_json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

ordered_json to_json(const Reply& reply) {
  ordered_json calls = ordered_json::array();
  for (const auto& c : reply.tool_calls) calls.push_back(to_json(c));
  return ordered_json{{"content", reply.content}, {"toolCalls", std::move(calls)}, {"stopped", reply.stopped}};
}

namespace {

// The parts of one event a reply reads; the same whether the event was read as a document or by
// the stream's own scanner.
struct CallPiece {
  std::optional<uint64_t> index;  // only a non-negative integer counts
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};
struct EventDelta {
  std::optional<std::string> content;
  std::optional<std::vector<CallPiece>> calls;
};

std::optional<std::string> string_of(const ordered_json* v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

EventDelta delta_of(const ordered_json& delta) {
  EventDelta out;
  out.content = string_of(json_read::member(delta, "content"));
  if (const ordered_json* calls = json_read::member(delta, "tool_calls"); calls && calls->is_array()) {
    out.calls.emplace();
    for (const ordered_json& call : *calls) {
      CallPiece piece;
      if (const ordered_json* index = json_read::member(call, "index"); index && index->is_number_unsigned()) {
        piece.index = index->get<uint64_t>();
      }
      piece.id = string_of(json_read::member(call, "id"));
      if (const ordered_json* fn = json_read::member(call, "function")) {
        piece.name = string_of(json_read::member(*fn, "name"));
        piece.arguments = string_of(json_read::member(*fn, "arguments"));
      }
      out.calls->push_back(std::move(piece));
    }
  }
  return out;
}

Result<std::optional<std::string>> apply(ReplyBuilder& reply, EventDelta&& delta) {
  if (delta.calls) {
    for (CallPiece& call : *delta.calls) {
      if (call.index && *call.index >= reply.limits.max_tool_index) {
        return malformed("a tool call's index " + std::to_string(*call.index) + " is not below " +
                         std::to_string(reply.limits.max_tool_index));
      }
      const size_t i = call.index ? static_cast<size_t>(*call.index) : reply.calls.size();
      if (i >= reply.limits.max_tool_index) {
        return malformed("more than " + std::to_string(reply.limits.max_tool_index) + " tool calls");
      }
      if (reply.calls.size() <= i) reply.calls.resize(i + 1);
      ToolCall& entry = reply.calls[i];
      if (call.id && !call.id->empty()) {
        TARN_TRY(count(reply, call.id->size()));
        entry.id = std::move(*call.id);
      }
      if (call.name) {
        TARN_TRY(count(reply, call.name->size()));
        entry.name += *call.name;
      }
      if (call.arguments) {
        TARN_TRY(count(reply, call.arguments->size()));
        entry.arguments += *call.arguments;
      }
    }
  }

  if (!delta.content || delta.content->empty()) return std::optional<std::string>();
  std::string piece = std::move(*delta.content);
  if (reply.content.empty()) {
    // Leading white space goes only while nothing has been said yet.
    size_t skip = 0;
    while (const size_t w = text::unicode_space_at(piece, skip)) skip += w;
    piece.erase(0, skip);
    if (piece.empty()) return std::optional<std::string>();
  }
  TARN_TRY(count(reply, piece.size()));
  reply.content.append(piece);
  return std::optional<std::string>(std::move(piece));
}

Error engine_failed(const ordered_json& error) {
  const std::string* message = string_member(error, "message");
  return Error("Chat's engine failed: " +
               (message ? *message : error.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
}

// Reads one event's text the way the JSON reader would, without building its document: it checks
// the whole text and keeps only what a reply reads. Anything it does not handle itself (an error
// event, deep nesting, text it finds invalid) goes to the JSON reader, whose verdict and message
// stand.
class EventScanner {
 public:
  enum class Outcome { Read, NeedDocument };

  explicit EventScanner(std::string_view text) : s_(text) {}

  // Where the text of the content `read` gave stands in the event: from its opening quote to its
  // closing one. None when the content was not a string.
  struct Span {
    size_t open = 0;
    size_t close = 0;
  };
  std::optional<Span> content_span() const { return content_span_; }

  // The string whose opening quote is at `open`, when it is valid and ends with the quote at `close`.
  bool string_between(size_t open, size_t close, std::string& out) {
    p_ = open;
    return at('"') && string(&out) && p_ == close + 1;
  }

  Outcome read(EventDelta& out) {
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
    return p_ == s_.size() ? Outcome::Read : Outcome::NeedDocument;
  }

 private:
  // Deeper documents go to the JSON reader, which does not recurse.
  static constexpr int kMaxDepth = 128;

  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }

  void clear(EventDelta& out) {
    out = EventDelta{};
    content_span_.reset();
  }

  bool choices(EventDelta& out) {
    // A later "choices" replaces an earlier one, as in the document.
    clear(out);
    if (!at('[')) return skip();
    return array([&](size_t i) {
      if (i != 0 || !at('{')) return skip();
      return object([&](std::string_view key) {
        if (key != "delta") return skip();
        clear(out);
        if (!at('{')) return skip();
        return object([&](std::string_view k) {
          if (k == "content") {
            const size_t open = p_;
            content_span_.reset();
            if (!optional_string(out.content)) return false;
            if (out.content) content_span_ = Span{open, p_ - 1};
            return true;
          }
          if (k == "tool_calls") {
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
    if (!at('{')) return skip();
    return object([&](std::string_view key) {
      if (key == "index") {
        piece.index.reset();
        if (p_ < s_.size() && (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9'))) return number(&piece.index);
        return skip();
      }
      if (key == "id") return optional_string(piece.id);
      if (key == "function") {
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
      if (!at('"')) return false;
      std::string escaped;
      std::string_view key;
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
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (digit(p_)) {
        const uint64_t d = static_cast<uint64_t>(s_[p_] - '0');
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
    size_t run = p_;
    const size_t n = s_.size();
    while (p_ < n) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (out) out->append(s_.substr(run, p_ - run));
        ++p_;
        return true;
      }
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
    return false;
  }

  std::string_view s_;
  size_t p_ = 0;
  int depth_ = 0;
  bool need_document_ = false;
  std::optional<Span> content_span_;
};

// Unicode White_Space off both ends; a line that ends in a visible ASCII byte needs no forward scan.
std::string_view trim_line(std::string_view s) {
  size_t start = 0;
  while (const size_t w = text::unicode_space_at(s, start)) start += w;
  s.remove_prefix(start);
  while (!s.empty()) {
    const auto last = static_cast<unsigned char>(s.back());
    if (last >= 0x80) return text::trim(s);
    if (last != ' ' && (last < 0x09 || last > 0x0D)) return s;
    s.remove_suffix(1);
  }
  return s;
}

// A JSON string's text that reads as it stands: no escape, no quote, no control character.
bool plain_string(std::string_view s) {
  for (const char c : s) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Takes a piece of content that is already decoded, the way `apply` takes a content-only event,
// and publishes it from where it now stands in the reply.
Result<void> append_content(ReplyBuilder& reply, std::string_view piece, const EventStream::Publish& publish) {
  if (reply.content.empty()) {
    size_t skip = 0;
    while (const size_t w = text::unicode_space_at(piece, skip)) skip += w;
    piece.remove_prefix(skip);
  }
  if (piece.empty()) return ok();
  TARN_TRY(count(reply, piece.size()));
  const size_t at = reply.content.size();
  reply.content.append(piece);
  publish(std::string_view(reply.content).substr(at));
  return ok();
}

}  // namespace

Result<std::optional<std::string>> parse_chunk(ReplyBuilder& reply, const ordered_json& event) {
  if (event.is_object() && event.contains("error")) return engine_failed(event["error"]);
  const ordered_json* delta = first_delta(event);
  if (!delta) return std::optional<std::string>();
  return apply(reply, delta_of(*delta));
}

std::vector<ToolCall> finish_tool_calls(std::vector<ToolCall> calls) {
  std::vector<ToolCall> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].name.empty()) continue;
    if (calls[i].id.empty()) calls[i].id = "call_" + std::to_string(i);
    out.push_back(std::move(calls[i]));
  }
  return out;
}

Reply finish_reply(ReplyBuilder&& reply, bool stopped) {
  Reply out;
  // The content starts with no white space, so the trimmed view ends where the trailing run begins.
  const std::string_view kept = text::trim(reply.content);
  const size_t keep = kept.empty() ? 0 : static_cast<size_t>(kept.data() - reply.content.data()) + kept.size();
  out.content = std::move(reply.content);
  out.content.resize(keep);
  out.tool_calls = finish_tool_calls(std::move(reply.calls));
  out.stopped = stopped;
  return out;
}

Result<EventStream::Step> EventStream::feed(std::string_view bytes, ReplyBuilder& reply, const Publish& publish) {
  const size_t max = reply.limits.max_line_bytes;
  auto too_long = [&] { return malformed("a line of the event stream is longer than " + size_text(max)); };
  // Only a line split across chunks is gathered in the buffer; the lines wholly inside this chunk
  // are read where they are, without a copy.
  if (!buffer_.empty()) {
    const size_t lf = bytes.find('\n');
    const size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    if (buffer_.size() + take > max) return too_long();
    buffer_.append(bytes.substr(0, take));
    if (lf == std::string_view::npos) return Step::More;
    auto done = line(buffer_, reply, publish);
    buffer_.clear();
    if (!done.ok()) return std::move(done).error();
    if (*done == Step::Done) return Step::Done;
    bytes.remove_prefix(lf + 1);
  }
  size_t start = 0;
  for (;;) {
    const size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) break;
    if (lf - start > max) return too_long();
    if (lf > start) {
      auto done = line(bytes.substr(start, lf - start), reply, publish);
      if (!done.ok()) return std::move(done).error();
      if (*done == Step::Done) return Step::Done;
    }
    start = lf + 1;
    // Every event ends with a blank line, which says nothing.
    while (start < bytes.size() && bytes[start] == '\n') ++start;
  }
  if (bytes.size() - start > max) return too_long();
  buffer_.assign(bytes.substr(start));
  return Step::More;
}

Result<EventStream::Step> EventStream::line(std::string_view raw, ReplyBuilder& reply, const Publish& publish) {
  if (shape_.matches(raw)) {
    // The line is the last one read with other text in its content: the same event, but for that
    // string. When the string is plain text, it is the piece as it stands.
    const size_t close = raw.size() - shape_.after_close;
    const std::string_view inner = raw.substr(shape_.open + 1, close - shape_.open - 1);
    if (valid_utf8(inner)) {
      if (plain_string(inner)) {
        TARN_TRY(append_content(reply, inner, publish));
        return Step::More;
      }
      // Escapes are decoded by the scanner; anything it refuses goes to the whole reading below.
      std::string piece;
      if (EventScanner(raw).string_between(shape_.open, close, piece)) {
        TARN_TRY(append_content(reply, piece, publish));
        return Step::More;
      }
    }
  }
  std::string decoded;
  std::string_view text = raw;
  // Most lines are valid UTF-8 and need no copy.
  if (!valid_utf8(raw)) {
    decoded = lossy_utf8(raw);
    text = decoded;
  }
  const std::string_view line = trim_line(text);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return Step::More;
  const std::string_view rest = trim_line(line.substr(kData.size()));
  if (rest.empty()) return Step::More;
  if (rest == "[DONE]") return Step::Done;
  std::optional<std::string> piece;
  EventDelta delta;
  EventScanner scanner(rest);
  if (scanner.read(delta) == EventScanner::Outcome::Read) {
    if (const auto span = scanner.content_span(); span && !delta.calls && decoded.empty()) {
      const size_t at = static_cast<size_t>(rest.data() - raw.data());
      shape_.learn(raw, at + span->open, at + span->close);
    }
    piece = TARN_TRY(apply(reply, std::move(delta)));
  } else {
    auto event = json_read::parse(rest);
    if (!event.ok()) return std::move(event).error().context(kMalformed);
    piece = TARN_TRY(parse_chunk(reply, *event));
  }
  if (piece) publish(*piece);
  return Step::More;
}

void EventStream::Shape::learn(std::string_view event, size_t open_quote, size_t close_quote) {
  text.assign(event);
  open = open_quote;
  after_close = event.size() - close_quote;
}

bool EventStream::Shape::matches(std::string_view event) const {
  if (text.empty() || event.size() < open + 1 + after_close) return false;
  const std::string_view t = text;
  return event.substr(0, open + 1) == t.substr(0, open + 1) &&
         event.substr(event.size() - after_close) == t.substr(t.size() - after_close);
}

namespace {

// A delta's payload, kept for a later piece once its last reader lets it go. A long reply would
// otherwise pay six allocations a piece, most of them freed on the bus reader's thread, where each
// free contends with the reply thread's next allocation for the allocator's lock.
struct PooledDelta {
  PooledDelta() : json(ordered_json::object()) {
    auto& members = json.get_ref<ordered_json::object_t&>();
    members.reserve(3);
    members.emplace_back("kind", "delta");
    members.emplace_back("requestId", "");
    members.emplace_back("text", "");
    // The members never move: the object gets no other member, and each text has a place of its own.
    request_id_ = &members.begin()[1].second.get_ref<std::string&>();
    text_ = &members.begin()[2].second.get_ref<std::string&>();
  }
  std::string& request_id() { return *request_id_; }
  std::string& text() { return *text_; }

  ordered_json json;
  std::string* request_id_ = nullptr;
  std::string* text_ = nullptr;
  // Room for the shared pointer's control block, so that needs no allocation either.
  alignas(std::max_align_t) unsigned char block[64];
  PooledDelta* next = nullptr;
};

class DeltaPool;
DeltaPool& pool();

// What one thread holds of the pool. Plain data, so it can still be used while the thread ends.
struct LocalDeltas {
  PooledDelta* taking = nullptr;
  PooledDelta* giving = nullptr;
  PooledDelta* giving_last = nullptr;
  size_t given = 0;
  bool gone = false;
};
thread_local LocalDeltas t_deltas;

// Payloads come back on whichever thread lets them go last. Each thread gathers what it lets go in
// a batch of its own and pushes whole batches onto one shared list; a thread that makes payloads
// reuses its own batch first, then takes the whole shared list at once. Nothing is ever popped
// from the shared list by two threads, and the threads touch it once a batch, not once a piece.
class DeltaPool {
 public:
  // Payloads alive beyond this are freed when let go, not kept.
  static constexpr size_t kMaxAlive = 4096;
  static constexpr size_t kBatch = 32;
  // A text that grew past this is not kept for the next piece.
  static constexpr size_t kMaxKeptText = 4096;

  PooledDelta* take() {
    LocalDeltas& local = local_list();
    if (!local.gone) {
      if (!local.taking) {
        local.taking = local.giving;
        local.giving = nullptr;
        local.given = 0;
      }
      if (!local.taking) local.taking = returned_.exchange(nullptr, std::memory_order_acquire);
      if (PooledDelta* d = local.taking) {
        local.taking = d->next;
        return d;
      }
    }
    alive_.fetch_add(1, std::memory_order_relaxed);
    return new PooledDelta();
  }

  void give_back(PooledDelta* d) noexcept {
    if (alive_.load(std::memory_order_relaxed) > kMaxAlive) {
      alive_.fetch_sub(1, std::memory_order_relaxed);
      delete d;
      return;
    }
    if (d->request_id().capacity() > kMaxKeptText) std::string().swap(d->request_id());
    if (d->text().capacity() > kMaxKeptText) std::string().swap(d->text());
    LocalDeltas& local = local_list();
    if (local.gone) {
      push(d, d);
      return;
    }
    if (!local.giving) local.giving_last = d;
    d->next = local.giving;
    local.giving = d;
    if (++local.given < kBatch) return;
    push(local.giving, local.giving_last);
    local.giving = nullptr;
    local.given = 0;
  }

 private:
  // Hands back what a thread still holds when it ends; payloads let go after that go straight to
  // the shared list.
  struct Flush {
    ~Flush() {
      LocalDeltas& local = t_deltas;
      if (local.giving) pool().push(local.giving, local.giving_last);
      if (local.taking) {
        PooledDelta* last = local.taking;
        while (last->next) last = last->next;
        pool().push(local.taking, last);
      }
      local = LocalDeltas{};
      local.gone = true;
    }
  };
  static LocalDeltas& local_list() {
    thread_local Flush flush;
    (void)flush;
    return t_deltas;
  }

  void push(PooledDelta* first, PooledDelta* last) noexcept {
    PooledDelta* head = returned_.load(std::memory_order_relaxed);
    do {
      last->next = head;
    } while (!returned_.compare_exchange_weak(head, first, std::memory_order_release, std::memory_order_relaxed));
  }

  std::atomic<PooledDelta*> returned_{nullptr};
  std::atomic<size_t> alive_{0};
};

DeltaPool& pool() {
  // Never destroyed: payloads may be let go during static destruction.
  static DeltaPool* p = new DeltaPool();
  return *p;
}

// Places the shared pointer's control block in the payload's own room and hands the payload back
// to the pool when the block goes.
template <class T>
struct DeltaBlock {
  using value_type = T;
  PooledDelta* node;
  explicit DeltaBlock(PooledDelta* n) noexcept : node(n) {}
  template <class U>
  DeltaBlock(const DeltaBlock<U>& other) noexcept : node(other.node) {}

  T* allocate(size_t n) {
    if (sizeof(T) * n <= sizeof(node->block) && alignof(T) <= alignof(std::max_align_t)) {
      return reinterpret_cast<T*>(node->block);
    }
    return static_cast<T*>(::operator new(sizeof(T) * n));
  }
  void deallocate(T* p, size_t) noexcept {
    if (reinterpret_cast<unsigned char*>(p) != node->block) ::operator delete(p);
    pool().give_back(node);
  }
  template <class U>
  bool operator==(const DeltaBlock<U>& other) const noexcept {
    return node == other.node;
  }
};

struct Anchor {};

}  // namespace

ui_events::Payload delta_payload(std::string_view request_id, std::string_view piece) {
  // Pieces come from lines already made valid UTF-8, so the bus's own repair is rarely needed.
  auto repaired = [&] {
    return ui_events::make_payload(ordered_json{{"kind", "delta"}, {"requestId", request_id}, {"text", piece}});
  };
  if (!valid_utf8(piece)) return repaired();
  PooledDelta* node = pool().take();
  try {
    // A reply's pieces share one id: the pooled text usually holds it already, checked when it came.
    if (node->request_id() != request_id) {
      if (!valid_utf8(request_id)) {
        pool().give_back(node);
        return repaired();
      }
      node->request_id().assign(request_id);
    }
    node->text().assign(piece);
  } catch (...) {
    pool().give_back(node);
    throw;
  }
  // From here the block owns the node: a failure to place it hands the node back itself.
  auto owner = std::allocate_shared<Anchor>(DeltaBlock<Anchor>(node));
  return ui_events::Payload(std::move(owner), &node->json);
}

std::string request_body(const ordered_json& messages, const ordered_json& tools) {
  ordered_json body;
  body["messages"] = messages;
  body["stream"] = true;
  body["temperature"] = 0.7;
  body["top_p"] = 0.8;
  body["top_k"] = 20;
  body["min_p"] = 0.0;
  body["max_tokens"] = 2048;
  body["chat_template_kwargs"] = ordered_json{{"enable_thinking", false}};
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace tarn_core::chat
