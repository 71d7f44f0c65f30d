// Reading a JSON text through the parser's events, without building its tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarn_core::json_read {

// What every event reader shares. `Reader` derives from it and answers each value and container
// event, with its own rules for repeated keys; a false answer stops the read.
template <class Reader>
class SaxReader {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Binary values come only from the binary formats, never from a JSON text.
  bool binary(binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // Walks `text` as exactly one document: text after the value and comments fail it. False on a
  // syntax error or when the reader refused an event.
  bool read(std::string_view text) {
    return nlohmann::json::sax_parse(text, static_cast<Reader*>(this), nlohmann::json::input_format_t::json, true,
                                     false);
  }
};

}  // namespace tarn_core::json_read
