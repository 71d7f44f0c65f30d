#include "chat/reply.h"

#include <nlohmann/json.hpp>

#include "json_read.h"
#include "text.h"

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

Result<std::optional<std::string>> parse_chunk(ReplyBuilder& reply, const ordered_json& event) {
  if (event.is_object() && event.contains("error")) {
    const ordered_json& error = event["error"];
    const std::string* message = string_member(error, "message");
    return Error("Chat's engine failed: " +
                 (message ? *message : error.dump(-1, ' ', false, ordered_json::error_handler_t::replace)));
  }
  const ordered_json* delta = first_delta(event);
  if (!delta) return std::optional<std::string>();

  if (const ordered_json* calls = json_read::member(*delta, "tool_calls"); calls && calls->is_array()) {
    for (const ordered_json& call : *calls) {
      std::optional<uint64_t> given;
      if (const ordered_json* index = json_read::member(call, "index"); index && index->is_number_unsigned()) {
        given = index->get<uint64_t>();
      }
      if (given && *given >= reply.limits.max_tool_index) {
        return malformed("a tool call's index " + std::to_string(*given) + " is not below " +
                         std::to_string(reply.limits.max_tool_index));
      }
      const size_t i = given ? static_cast<size_t>(*given) : reply.calls.size();
      if (i >= reply.limits.max_tool_index) {
        return malformed("more than " + std::to_string(reply.limits.max_tool_index) + " tool calls");
      }
      if (reply.calls.size() <= i) reply.calls.resize(i + 1);
      ToolCall& entry = reply.calls[i];
      if (const std::string* id = string_member(call, "id"); id && !id->empty()) {
        TARN_TRY(count(reply, id->size()));
        entry.id = *id;
      }
      if (const ordered_json* fn = json_read::member(call, "function")) {
        if (const std::string* name = string_member(*fn, "name")) {
          TARN_TRY(count(reply, name->size()));
          entry.name += *name;
        }
        if (const std::string* args = string_member(*fn, "arguments")) {
          TARN_TRY(count(reply, args->size()));
          entry.arguments += *args;
        }
      }
    }
  }

  const std::string* content = string_member(*delta, "content");
  if (!content || content->empty()) return std::optional<std::string>();
  std::string_view piece(*content);
  if (reply.content.empty()) {
    // Leading white space goes only while nothing has been said yet.
    size_t skip = 0;
    while (const size_t w = text::unicode_space_at(piece, skip)) skip += w;
    piece.remove_prefix(skip);
    if (piece.empty()) return std::optional<std::string>();
  }
  TARN_TRY(count(reply, piece.size()));
  reply.content.append(piece);
  return std::optional<std::string>(std::string(piece));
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
  out.content = reply.content.substr(0, kept.empty() ? 0 : static_cast<size_t>(kept.data() - reply.content.data()) +
                                                               kept.size());
  out.tool_calls = finish_tool_calls(std::move(reply.calls));
  out.stopped = stopped;
  return out;
}

Result<EventStream::Step> EventStream::feed(std::string_view bytes, ReplyBuilder& reply, const Publish& publish) {
  buffer_.append(bytes);
  size_t start = 0;
  Step step = Step::More;
  for (;;) {
    const size_t lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    if (lf - start > reply.limits.max_line_bytes) {
      return malformed("a line of the event stream is longer than " + size_text(reply.limits.max_line_bytes));
    }
    auto done = line(std::string_view(buffer_).substr(start, lf - start), reply, publish);
    if (!done.ok()) return std::move(done).error();
    start = lf + 1;
    if (*done == Step::Done) {
      step = Step::Done;
      break;
    }
  }
  buffer_.erase(0, start);
  if (step == Step::More && buffer_.size() > reply.limits.max_line_bytes) {
    return malformed("a line of the event stream is longer than " + size_text(reply.limits.max_line_bytes));
  }
  return step;
}

Result<EventStream::Step> EventStream::line(std::string_view raw, ReplyBuilder& reply, const Publish& publish) {
  const std::string decoded = lossy_utf8(raw);
  const std::string_view line = text::trim(decoded);
  constexpr std::string_view kData = "data:";
  if (!line.starts_with(kData)) return Step::More;
  const std::string_view rest = text::trim(line.substr(kData.size()));
  if (rest.empty()) return Step::More;
  if (rest == "[DONE]") return Step::Done;
  auto event = json_read::parse(rest);
  if (!event.ok()) return std::move(event).error().context(kMalformed);
  auto piece = TARN_TRY(parse_chunk(reply, *event));
  if (piece) publish(*piece);
  return Step::More;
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
