// One model reply as it streams in: the event stream split into lines, each event taken into the
// reply being built, and the reply with its tool calls at the end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::chat {

struct ToolCall {
  std::string id;
  std::string name;
  // The JSON text the model wrote, not parsed here.
  std::string arguments;
  bool operator==(const ToolCall&) const = default;
};

struct Reply {
  std::string content;
  std::vector<ToolCall> tool_calls;
  bool stopped = false;
};
// {"id", "name", "arguments"} and {"content", "toolCalls", "stopped"}.
nlohmann::ordered_json to_json(const ToolCall& call);
nlohmann::ordered_json to_json(const Reply& reply);

// What an engine may send before the reply counts as malformed: the stream could otherwise grow
// memory without bound (a huge tool-call index pads the list, a line may never end, a reply may
// never stop).
struct ReplyLimits {
  size_t max_tool_index = 1024;
  size_t max_line_bytes = size_t{16} << 20;
  size_t max_reply_bytes = size_t{64} << 20;
};

// The reply while it is being built.
struct ReplyBuilder {
  std::string content;
  std::vector<ToolCall> calls;
  ReplyLimits limits;
  // Bytes of content and tool calls gathered so far.
  size_t bytes = 0;
};

// Takes one parsed event into the reply. Gives the text piece to publish, if any.
Result<std::optional<std::string>> parse_chunk(ReplyBuilder& reply, const nlohmann::ordered_json& event);

// Drops calls without a name and names the ones without an id by their position.
std::vector<ToolCall> finish_tool_calls(std::vector<ToolCall> calls);

// The reply as it is returned: trailing white space trimmed from the content.
Reply finish_reply(ReplyBuilder&& reply, bool stopped);

// Splits the event stream at line feeds across chunks and hands each "data:" event on.
class EventStream {
 public:
  enum class Step { More, Done };
  using Publish = std::function<void(std::string_view piece)>;

  // Takes the complete lines of `bytes` (after what earlier chunks left); Done once "[DONE]" came.
  // Bytes after the last line feed wait for the next chunk.
  Result<Step> feed(std::string_view bytes, ReplyBuilder& reply, const Publish& publish);

 private:
  Result<Step> line(std::string_view raw, ReplyBuilder& reply, const Publish& publish);

  // The last line read whose content is a string, kept so that the next one, which an engine
  // sends with the same text around another piece, is read by its content string alone.
  struct Shape {
    std::string text;
    size_t open = 0;         // the content's opening quote
    size_t after_close = 0;  // bytes from its closing quote to the end
    void learn(std::string_view line, size_t open_quote, size_t close_quote);
    // Whether `line` has the same text before the content's opening quote and from its closing quote on.
    bool matches(std::string_view line) const;
    // When `bytes` starts with such a line whose content is plain text (valid UTF-8 without an
    // escape, quote or control character), its length up to the line feed, with that text in
    // `inner`; else 0.
    size_t plain_line(std::string_view bytes, std::string_view& inner) const;
  };

  std::string buffer_;
  Shape shape_;
};

// The payload published for one piece: {"kind": "delta", "requestId", "text"}.
ui_events::Payload delta_payload(std::string_view request_id, std::string_view piece);

// The request body: compact JSON, its keys in a fixed order; `tools` only when it is a non-empty array.
std::string request_body(const nlohmann::ordered_json& messages, const nlohmann::ordered_json& tools);

}  // namespace tarn_core::chat
