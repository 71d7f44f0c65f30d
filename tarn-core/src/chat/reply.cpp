#include "tarn_core/chat/reply.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tarn_core/chat/reply_internal.h"
#include "tarn_core/json_read.h"
#include "tarn_core/text.h"

namespace tarn_core::chat {

using nlohmann::ordered_json;

namespace {

constexpr const char* kMalformed = "Chat's engine sent a malformed event";

Error malformed(std::string cause) { return Error(std::move(cause)).context(kMalformed); }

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

// A long reply's text grows by four times its room at a step instead of the string's own two: each
// step moves the whole text to new memory, where the first touch of a page can cost more than the
// copy; the fewer, larger steps touch fewer new pages in all.
void append_text(std::string& content, std::string_view piece) {
  if (content.capacity() - content.size() < piece.size()) {
    content.reserve(std::max(content.size() + piece.size(), 4 * content.capacity()));
  }
  content.append(piece);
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
  append_text(reply.content, piece);
  return std::optional<std::string>(std::move(piece));
}

Error engine_failed(const ordered_json& error) {
  const std::string* message = string_member(error, "message");
  return Error("Chat's engine failed: " +
               (message ? *message : error.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
}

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
  append_text(reply.content, piece);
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
    // A line shaped like the last one, around plain text, is found without a search for its end.
    std::string_view inner;
    if (const size_t n = shape_.plain_line(bytes.substr(start), inner)) {
      if (n > max) return too_long();
      TARN_TRY(append_content(reply, inner, publish));
      start += n + 1;
      while (start < bytes.size() && bytes[start] == '\n') ++start;
      continue;
    }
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
      if (scan_string(raw, shape_.open, close, piece)) {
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
  std::optional<ContentSpan> span;
  if (scan_event(rest, delta, span)) {
    if (span && !delta.calls && decoded.empty()) {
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

size_t EventStream::Shape::plain_line(std::string_view s, std::string_view& inner) const {
  const size_t head = open + 1;
  if (text.empty() || s.size() <= head + after_close) return 0;
  if (std::memcmp(s.data(), text.data(), head) != 0) return 0;
  // The first quote ends the text; before it, anything that would need decoding sends the line the
  // long way.
  size_t close = head;
  bool ascii = true;
  for (;; ++close) {
    if (close == s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[close]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return 0;
    if (c >= 0x80) ascii = false;
  }
  const size_t end = close + after_close;
  if (end >= s.size() || s[end] != '\n') return 0;
  if (std::memcmp(s.data() + close, text.data() + text.size() - after_close, after_close) != 0) return 0;
  inner = s.substr(head, close - head);
  if (!ascii && !valid_utf8(inner)) return 0;
  return end;
}

bool EventStream::Shape::matches(std::string_view event) const {
  if (text.empty() || event.size() < open + 1 + after_close) return false;
  const std::string_view t = text;
  return event.substr(0, open + 1) == t.substr(0, open + 1) &&
         event.substr(event.size() - after_close) == t.substr(t.size() - after_close);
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
