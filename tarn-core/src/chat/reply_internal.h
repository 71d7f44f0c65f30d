// What the reply's own files share: the parts of an event a reply reads, the scanner that reads
// them without a document, and the UTF-8 check every line and piece passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_core::chat {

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

// Whether `s` is valid UTF-8; ASCII, which most of a stream is, is told eight bytes at a time.
bool valid_utf8(std::string_view s);

// Where the text of the content an event gave stands in it: from its opening quote to its closing
// one.
struct ContentSpan {
  size_t open = 0;
  size_t close = 0;
};

// Reads one event's text the way the JSON reader would, without building its document: it checks
// the whole text and keeps only what a reply reads. False for anything it does not handle itself (an
// error event, deep nesting, text it finds invalid): that goes to the JSON reader, whose verdict and
// message stand. `content` is where the content stands when it was a string.
bool scan_event(std::string_view text, EventDelta& out, std::optional<ContentSpan>& content);

// The string whose opening quote is at `open` in `text`, when it is valid and ends with the quote
// at `close`.
bool scan_string(std::string_view text, size_t open, size_t close, std::string& out);

}  // namespace tarn_core::chat
