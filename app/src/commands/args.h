// The arguments of one request, read by key into typed values.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_lib::commands {

// Every reader's error is the whole message the page gets:
// "invalid args `{key}` for command `{command}`: {detail}".
class Args {
 public:
  // `body` as the page sent it; empty is an empty object. A body that is not JSON or has a
  // repeated key fails only when a key is read, so commands without arguments ignore it.
  Args(std::string command, std::string_view body);
  ~Args();
  Args(Args&&) noexcept;
  Args& operator=(Args&&) noexcept;

  tarn_core::Result<std::string> string(std::string_view key) const;
  // Missing and null are both none.
  tarn_core::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  tarn_core::Result<bool> boolean(std::string_view key) const;
  // A whole number that fits in 64 bits; 2.0 is not one.
  tarn_core::Result<int64_t> integer(std::string_view key) const;
  // Any JSON number.
  tarn_core::Result<double> number(std::string_view key) const;
  tarn_core::Result<std::vector<std::string>> strings(std::string_view key) const;
  // Any JSON value, null included; only a missing key fails.
  tarn_core::Result<nlohmann::ordered_json> value(std::string_view key) const;

  // A value read by the reader beside its type,
  //   tarn_core::Result<T> from_json(const nlohmann::ordered_json&, std::type_identity<T>);
  // whose error message becomes the detail.
  template <class T>
  tarn_core::Result<T> object(std::string_view key) const {
    const nlohmann::ordered_json* v = TARN_TRY(lookup(key, true));
    auto read = from_json(*v, std::type_identity<T>{});
    if (!read.ok()) return invalid(key, read.error().message());
    return std::move(read).value();
  }
  // The same for an optional argument: missing and null are both none.
  template <class T>
  tarn_core::Result<std::optional<T>> optional_object(std::string_view key) const {
    const nlohmann::ordered_json* v = TARN_TRY(lookup(key, false));
    if (is_null_or_missing(v)) return std::optional<T>();
    auto read = from_json(*v, std::type_identity<T>{});
    if (!read.ok()) return invalid(key, read.error().message());
    return std::optional<T>(std::move(read).value());
  }

  // A required record whose reader words the keys repeated directly inside it itself,
  //   tarn_core::Result<T> from_json(const nlohmann::ordered_json&, std::type_identity<T>,
  //                                  const std::vector<std::string>& repeated);
  // (in the body's order; the value keeps each one's last value). The key itself given twice, or a
  // repeat deeper in, still gets the generic text.
  template <class T>
  tarn_core::Result<T> record(std::string_view key) const {
    const nlohmann::ordered_json* v = TARN_TRY(lookup(key, true, true));
    auto read = from_json(*v, std::type_identity<T>{}, repeated_inside(key));
    if (!read.ok()) return invalid(key, read.error().message());
    return std::move(read).value();
  }

  const std::string& command() const { return command_; }

 private:
  struct Parsed;
  // The value under `key`, or the error for a missing, repeated or unreadable key; with
  // `inner_repeats`, a key repeated directly inside the value is the reader's to word.
  tarn_core::Result<const nlohmann::ordered_json*> lookup(std::string_view key, bool required,
                                                          bool inner_repeats = false) const;
  std::vector<std::string> repeated_inside(std::string_view key) const;
  tarn_core::Error invalid(std::string_view key, std::string_view detail) const;
  static bool is_null_or_missing(const nlohmann::ordered_json* v);

  std::string command_;
  std::unique_ptr<Parsed> parsed_;
};

// The JSON library's message without its "[json.exception.<kind>.<id>] " tag.
std::string json_reader_text(const std::exception& e);

}  // namespace tarn_lib::commands
