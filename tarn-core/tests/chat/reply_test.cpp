/*
 * Tests the chat reply path. EventStream::feed takes raw chunks, joins them into event-stream
 * lines, hands each event to a shared ReplyBuilder and publishes each text piece through a
 * callback; finish_reply then turns the builder into a Reply. The stream helper drives that path
 * chunk by chunk and stops at the first error or at Done. Table tests check published pieces,
 * trimmed content and failure messages. Two tests use parse_chunk on a fully parsed document as
 * the reference the stream must match, and the last tests check tool-call fragment merging and the
 * request body's exact text.
 */
#include "tarn_core/chat/reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarn_core::chat {
namespace {

using nlohmann::ordered_json;

// What one run of stream saw: each published piece in order, the finished reply, the first error's
// full text (empty when there was none) and whether a Done step ended the feed.
struct Streamed {
  std::vector<std::string> published;
  Reply reply;
  std::string error;
  bool done = false;
};

// One EventStream and one ReplyBuilder serve every chunk, so a line split across chunks must be
// joined by the stream itself. On the first failing step it returns at once with a default reply.
// On Done it stops feeding, so later chunks are never read, and then it finishes the reply.
Streamed stream(const std::vector<std::string>& chunks, ReplyLimits limits = {}) {
  Streamed out;
  ReplyBuilder b;
  b.limits = limits;
  EventStream s;
  for (const auto& c : chunks) {
    auto step = s.feed(c, b, [&](std::string_view p) { out.published.emplace_back(p); });
    if (!step.ok()) {
      out.error = step.error().full();
      return out;
    }
    if (*step == EventStream::Step::Done) {
      out.done = true;
      break;
    }
  }
  out.reply = finish_reply(std::move(b), false);
  return out;
}

// Builds one whole event, data: followed by {"choices":[{"delta":{"content":text}}]} and a blank
// line; it is the same shape as the literal in the CR LF case apart from the line ends.
std::string content(const std::string& text) {
  return "data: " + ordered_json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n\n";
}

TEST(ChatStream, LinesEventsAndContent) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> published;
    std::string content;
    bool done;
  };
  const std::string hello = content("Hello");
  // Each case gives the chunks, the pieces expected through the callback, the finished content and
  // whether Done was seen. The cases show that white space before any content publishes nothing,
  // that later blanks are published but trimmed from the content, and that bytes after the last
  // line feed are never parsed.
  const std::vector<Case> cases{
      {"split inside a line", {hello.substr(0, 9), hello.substr(9)}, {"Hello"}, "Hello", false},
      {"split over three chunks, the last with whole lines and the start of another",
       {hello.substr(0, 4), hello.substr(4, 6), hello.substr(10) + content("a") + hello.substr(0, 3), hello.substr(3)},
       {"Hello", "a", "Hello"},
       "HelloaHello",
       false},
      {"CR LF line ends", {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\r\n\r\n"}, {"Hi"}, "Hi", false},
      {"leading line feed and blank publish nothing",
       {content("\n"), content(" "), content(" a"), content(" b")},
       {"a", " b"},
       "a b",
       false},
      {"Unicode white space counts", {content("\u3000\u00a0x")}, {"x"}, "x", false},
      {"trailing blanks published but trimmed", {content("a"), content(" \n ")}, {"a", " \n "}, "a", false},
      {"[DONE] with a blank", {content("a"), "data: [DONE]\n\n", content("b")}, {"a"}, "a", true},
      {"[DONE] without a blank", {content("a"), "data:[DONE]\n", content("b")}, {"a"}, "a", true},
      {"comments, other fields and empty data skipped",
       {": ping\n\nevent: x\nid: 3\ndata:\n\n", content("z")},
       {"z"},
       "z",
       false},
      {"bytes after the last line feed never parsed", {content("a"), "data: {not json"}, {"a"}, "a", false},
      {"invalid UTF-8 replaced", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\xff" "b\"}}]}\n"},
       {"a\xef\xbf\xbd" "b"},
       "a\xef\xbf\xbd" "b",
       false},
      {"a non-object event", {"data: [1,2]\n", "data: 5\n", content("k")}, {"k"}, "k", false},
      {"choices of another type", {"data: {\"choices\":{\"delta\":{\"content\":\"no\"}}}\n"}, {}, "", false},
      {"empty choices with usage", {"data: {\"choices\":[],\"usage\":{\"total_tokens\":3}}\n"}, {}, "", false},
  };
  // No case may fail: comments, other fields, non-object events and odd choices are all skipped
  // quietly.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream(c.chunks);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.published, c.published);
    EXPECT_EQ(s.reply.content, c.content);
    EXPECT_EQ(s.done, c.done);
  }
}

TEST(ChatStream, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    ReplyLimits limits;
    std::string error;
  };
  // Tight limits so each can be crossed in a few bytes. For example, 12345 then 678901 make 11
  // reply bytes, one past 10, and data: plus 60 and 60 x's is 126 bytes with no line feed, so the
  // line limit must trip before any end arrives.
  ReplyLimits small;
  small.max_line_bytes = 100;
  small.max_reply_bytes = 10;
  const std::vector<Case> cases{
      {"not JSON", {"data: {not json\n"}, {}, "Chat's engine sent a malformed event: "},
      {"error with a message",
       {"data: {\"error\":{\"code\":500,\"message\":\"boom\"}}\n"},
       {},
       "Chat's engine failed: boom"},
      {"error without a string message", {"data: {\"error\":{\"code\":5}}\n"}, {}, "Chat's engine failed: {\"code\":5}"},
      {"error that is a text", {"data: {\"error\":\"bad\"}\n"}, {}, "Chat's engine failed: \"bad\""},
      {"tool-call index 10^9",
       {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1000000000}]}}]}\n"},
       {},
       "Chat's engine sent a malformed event: a tool call's index 1000000000 is not below 1024"},
      {"a line that never ends",
       {"data: " + std::string(60, 'x'), std::string(60, 'x')},
       small,
       "Chat's engine sent a malformed event: a line of the event stream is longer than 100 bytes"},
      {"a split line past the limit once its end comes",
       {"data: " + std::string(50, 'x'), std::string(50, 'x') + "\n"},
       small,
       "Chat's engine sent a malformed event: a line of the event stream is longer than 100 bytes"},
      {"a reply past its limit", {content("12345"), content("678901")}, small,
       "Chat's engine sent a malformed event: the reply is longer than 10 bytes"},
      {"a line shaped like the last one, past the line limit",
       {content("a"), content(std::string(100, 'x'))},
       small,
       "Chat's engine sent a malformed event: a line of the event stream is longer than 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Streamed s = stream(c.chunks, c.limits);
    // Only the prefix is compared, because the malformed-JSON case carries the parser's own text
    // after it.
    EXPECT_EQ(s.error.substr(0, c.error.size()), c.error);
    // Makes sure a failure happened at all, rather than a silent skip.
    EXPECT_FALSE(s.error.empty());
  }
}

// The stream reads most events without the JSON reader's document; whatever path an event takes,
// the reply must come out as the document says.
TEST(ChatStream, ReadsEveryEventAsTheDocumentSays) {
  // 200 nested empty arrays: a deep value the event must carry past without changing the reply.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Each event probes one way a reader that skips the full document could go wrong: escaped or
  // tab-bearing keys, repeated keys (the later value wins in the document), content of another
  // type, index numbers in odd forms or past 64 bits, trailing commas or junk, lone surrogates,
  // raw tabs, unterminated strings and a non-object.
  const std::vector<std::string> events{
      R"({"choices":[{"delta":{"content":"a\u0041\n\"\\\/\ud83d\ude00"}}]})",
      R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})",
      R"({"\u0063hoices":[{"delta":{"content":"escaped outer key"}}],"id":"x"})",
      "{\"choi\tces\":[{\"delta\":{\"content\":\"a raw tab in a key\"}}]}",
      R"({"choices)",
      R"({"choices":[{"delta":{"content":"first","content":"last"}}]})",
      R"({"choices":[{"delta":{"content":"x"},"delta":{}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"choices":"none"})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1e0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551615,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":18446744073709551616,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"function":{"name":"f"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"index":"x","function":{"name":"a"},"function":5}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[7,{"id":"k","function":{"name":"n","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"content":"ok"}},{"delta":{"content":"second choice"}}],"x":[1,{"y":null}]})",
      R"({"choices":[{"delta":{"content":"deep"}}],"pad":)" + deep + "}",
      R"({"choices":[{"delta":{"content":"x"}}],"error":null})",
      R"({"choices":[{"delta":{"content":"x",}}]})",
      R"({"choices":[{"delta":{"content":"x"}}]} extra)",
      R"({"choices":[{"delta":{"tool_calls":[{"index":01}]}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      R"({"choices":[{"delta":{"content":"open)",
      R"([true, false, null, 1.5e-3, "s"])",
  };
  // The reference is a non-throwing ordered_json parse followed by parse_chunk on a fresh builder;
  // the stream must give the same error prefix, piece and tool calls.
  for (const std::string& text : events) {
    SCOPED_TRACE(text.substr(0, 120));
    const Streamed streamed = stream({"data: " + text + "\n"});
    ReplyBuilder b;
    std::string want_error;
    std::optional<std::string> want_piece;
    auto doc = ordered_json::parse(text, nullptr, false);
    // A discarded document means the stream must report a malformed event; the parser's message
    // after the prefix is not compared.
    if (doc.is_discarded()) {
      want_error = "Chat's engine sent a malformed event: ";
    } else if (auto piece = parse_chunk(b, doc); !piece.ok()) {
      want_error = piece.error().full();
    } else {
      want_piece = *piece;
    }
    if (!want_error.empty()) {
      EXPECT_EQ(streamed.error.substr(0, want_error.size()), want_error);
      continue;
    }
    EXPECT_EQ(streamed.error, "");
    // A piece is expected only when parse_chunk returned one.
    EXPECT_EQ(streamed.published, want_piece ? std::vector<std::string>{*want_piece} : std::vector<std::string>{});
    // Tool calls are compared after finish_tool_calls, so unfilled entries and generated ids are
    // treated alike on both sides.
    EXPECT_EQ(streamed.reply.tool_calls, finish_tool_calls(b.calls));
  }
}

// An event with the same text around its content as the one before it is read by that string
// alone; every way the new text can differ must still come out as the document says.
TEST(ChatStream, AnEventShapedLikeTheLastReadsAsTheDocumentSays) {
  const std::string head = R"({"choices":[{"finish_reason":null,"index":0,"delta":{"content":")";
  const std::string tail = R"("}}],"created":1,"id":"c"})";
  const std::string first = head + "word " + tail;
  // Some seconds change only the text between head and tail; others put quotes, backslashes or
  // whole new members there, so taking the bytes between the learnt head and tail would give the
  // wrong content. The last four change the prefix, the suffix, or cut the tail or head short.
  const std::vector<std::string> seconds{
      head + "other" + tail,
      head + tail,
      head + R"(a\u0041\n\"\\\/\ud83d\ude00)" + tail,
      head + "\xc3\xa9\xe2\x80\x83" + tail,
      head + "a\xff" "b" + tail,
      head + R"(\ud800)" + tail,
      head + R"(\q)" + tail,
      head + "tab\there" + tail,
      head + R"(a"b)" + tail,
      head + R"(a\)" + tail,
      head + R"(x","content":"y)" + tail,
      head + R"(x"},"delta":{"tool_calls":[{"function":{"name":"f"}}]}}],"z":{"a":")" + tail,
      head + R"(x"}},{"delta":{"content":"second)" + tail,
      head + R"(x"}}],"error":{"message":"boom)" + tail,
      R"({"choices":[{"finish_reason":null,"index":1,"delta":{"content":"other prefix"}}],"created":1,"id":"c"})",
      head + "other suffix" + R"("}}],"created":2,"id":"c"})",
      head + "short" + tail.substr(0, tail.size() - 1),
      head.substr(0, head.size() - 1),
  };
  // An event with two contents teaches the last one's place; one with tool calls teaches nothing.
  const std::vector<std::pair<std::string, std::string>> pairs{
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
       R"({"choices":[{"delta":{"content":"a","content":"c"}}]})"},
      {R"({"choices":[{"delta":{"content":"a","tool_calls":[{"function":{"name":"f"}}]}}]})",
       R"({"choices":[{"delta":{"content":"b","tool_calls":[{"function":{"name":"f"}}]}}]})"},
  };
  // The two special pairs come first, then each second after the common first event.
  std::vector<std::pair<std::string, std::string>> cases = pairs;
  for (const std::string& second : seconds) cases.emplace_back(first, second);

  for (const auto& [learnt, second] : cases) {
    SCOPED_TRACE(second.substr(0, 160));
    // Two events in two chunks, so the second is read with the shape learnt from the first.
    const Streamed streamed = stream({"data: " + learnt + "\n", "data: " + second + "\n\n"});
    ReplyBuilder b;
    std::vector<std::string> want_published;
    std::string want_error;
    for (const std::string& text : {learnt, second}) {
      // The stream replaces invalid UTF-8, as the earlier table shows, so the reference runs
      // lossy_utf8 before parsing to match.
      auto doc = ordered_json::parse(lossy_utf8(text), nullptr, false);
      if (doc.is_discarded()) {
        want_error = "Chat's engine sent a malformed event: ";
        break;
      }
      auto piece = parse_chunk(b, doc);
      if (!piece.ok()) {
        want_error = piece.error().full();
        break;
      }
      // Only events that carried content add a piece.
      if (*piece) want_published.push_back(**piece);
    }
    if (!want_error.empty()) {
      EXPECT_EQ(streamed.error.substr(0, want_error.size()), want_error);
      continue;
    }
    EXPECT_EQ(streamed.error, "");
    EXPECT_EQ(streamed.published, want_published);
    const Reply want = finish_reply(std::move(b), false);
    EXPECT_EQ(streamed.reply.content, want.content);
    EXPECT_EQ(streamed.reply.tool_calls, want.tool_calls);
  }
}

// Fragments with the same index are joined: names and arguments are concatenated, and a missing id
// becomes call_ followed by the index. An entry that never gets filled, such as entry 0 when only
// index 1 came, is dropped. An index that is not a non-negative integer counts as absent and takes
// the next slot.
TEST(ChatParseChunk, ToolCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> deltas;  // each the JSON of one delta's tool_calls
    std::vector<ToolCall> want;
  };
  const std::vector<Case> cases{
      {"fragments by index: id and name first, then arguments",
       {R"([{"index":0,"id":"call_a","function":{"name":"make_","arguments":""}}])",
        R"([{"index":0,"function":{"name":"video","arguments":"{\"p\":"}}])",
        R"([{"index":0,"function":{"arguments":"1}"}}])"},
       {{"call_a", "make_video", "{\"p\":1}"}}},
      {"index 1 first: entry 0 made empty and dropped",
       {R"([{"index":1,"function":{"name":"pic"}}])"},
       {{"call_1", "pic", ""}}},
      {"a name without an id at 0", {R"([{"index":0,"function":{"name":"pic"}}])"}, {{"call_0", "pic", ""}}},
      {"two calls without index", {R"([{"function":{"name":"a"}}])", R"([{"function":{"name":"b"}}])"},
       {{"call_0", "a", ""}, {"call_1", "b", ""}}},
      {"index -1, 1.5 and \"2\" count as absent",
       {R"([{"index":-1,"function":{"name":"a"}}])", R"([{"index":1.5,"function":{"name":"b"}}])",
        R"([{"index":"2","function":{"name":"c"}}])"},
       {{"call_0", "a", ""}, {"call_1", "b", ""}, {"call_2", "c", ""}}},
      {"an empty id keeps the earlier one", {R"([{"index":0,"id":"x","function":{"name":"a"}}])",
                                             R"([{"index":0,"id":""}])"},
       {{"x", "a", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBuilder b;
    for (const auto& d : c.deltas) {
      // Wraps each fragment list into a whole event, so parse_chunk sees it as the engine would
      // send it.
      const auto event = ordered_json::parse(R"({"choices":[{"delta":{"tool_calls":)" + d + "}}]}");
      auto piece = parse_chunk(b, event);
      ASSERT_TRUE(piece.ok()) << piece.error().full();
      // An event with only tool calls publishes no piece.
      EXPECT_FALSE(piece->has_value());
    }
    EXPECT_EQ(finish_tool_calls(b.calls), c.want);
  }
}

TEST(ChatParseChunk, ToolCallsAndContentInOneEvent) {
  ReplyBuilder b;
  auto piece = parse_chunk(
      b, ordered_json::parse(R"({"choices":[{"delta":{"content":"hi","tool_calls":[{"function":{"name":"a"}}]}}]})"));
  ASSERT_TRUE(piece.ok());
  // The content piece is still returned when the same delta also carries a tool call, and the call
  // is recorded.
  EXPECT_EQ(piece->value_or(""), "hi");
  EXPECT_EQ(b.calls.size(), 1u);
}

TEST(ChatRequestBody, KeysInOrderAndToolsOnlyWhenOffered) {
  const auto messages = ordered_json::parse(R"([{"role":"user","content":"hi"}])");
  // The fixed start of every body, in key order, with its sampling settings and thinking turned
  // off.
  const std::string head =
      R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":0.7,"top_p":0.8,"top_k":20,)"
      R"("min_p":0.0,"max_tokens":2048,"chat_template_kwargs":{"enable_thinking":false})";
  struct Case {
    const char* name;
    ordered_json tools;
    std::string tail;
  };
  // The tools key is added only for a non-empty array; an empty array, an object or null leave it
  // out.
  const std::vector<Case> cases{
      {"no tools", ordered_json::array(), "}"},
      {"not an array", ordered_json{{"a", 1}}, "}"},
      {"null", nullptr, "}"},
      {"tools", ordered_json::parse(R"([{"type":"function"}])"), R"(,"tools":[{"type":"function"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole text is compared, so key order and number formatting both matter.
    EXPECT_EQ(request_body(messages, c.tools), head + c.tail);
  }
}

}  // namespace
}  // namespace tarn_core::chat
