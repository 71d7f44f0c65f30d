// Errors as values: a chain of messages, outermost first, with the underlying failure innermost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tarn_core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // Puts one more message in front of the chain.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // Marks the error with a kind that callers test instead of matching text.
  Error with_kind(std::string kind) &&;
  bool is(std::string_view kind) const;

  // The outermost message: what a command answers with.
  const std::string& message() const;
  // The whole chain joined by ": ", as logs print it.
  std::string full() const;
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  std::vector<std::string> chain_;
  std::vector<std::string> kinds_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

// Evaluates a Result; on failure returns its error from the enclosing function, else yields the value.
#define TARN_TRY(expr)                                   \
  ({                                                     \
    auto tarn_try_result_ = (expr);                      \
    if (!tarn_try_result_.ok())                          \
      return std::move(tarn_try_result_).error();        \
    std::move(tarn_try_result_).value();                 \
  })

// Text of a path as the system shows it; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether lossy_utf8 would leave the bytes as they are.
bool is_utf8(std::string_view bytes);
// Writes every byte that is not part of a valid UTF-8 sequence as \xHH (upper-case hex), so the
// text stays readable as UTF-8 and the bytes can still be told apart.
std::string escaped_utf8(std::string_view bytes);

namespace errors {

// Builds the context message only on failure and keeps the cause whole.
#define TARN_CONTEXT_FN(name, prefix, suffix)                                          \
  inline Error name(Error cause, const std::filesystem::path& p) {                     \
    return std::move(cause).context(std::string(prefix) + display_path(p) + suffix);   \
  }                                                                                    \
  inline Error name(const std::error_code& ec, const std::filesystem::path& p) {       \
    return name(Error::from_error_code(ec), p);                                        \
  }                                                                                    \
  template <class T>                                                                   \
  Result<T> name(Result<T> r, const std::filesystem::path& p) {                        \
    if (r.ok()) return r;                                                              \
    return name(std::move(r).error(), p);                                              \
  }

TARN_CONTEXT_FN(could_not_read, "Could not read ", "")
TARN_CONTEXT_FN(could_not_open, "Could not open ", "")
TARN_CONTEXT_FN(could_not_create, "Could not create ", "")
TARN_CONTEXT_FN(could_not_write, "Could not write ", "")
TARN_CONTEXT_FN(could_not_write_lower, "could not write ", "")
TARN_CONTEXT_FN(could_not_delete, "Could not delete ", "")
TARN_CONTEXT_FN(could_not_move, "Could not move ", "")
TARN_CONTEXT_FN(could_not_move_into_place, "Could not move ", " into place")
TARN_CONTEXT_FN(could_not_replace, "Could not replace ", "")
TARN_CONTEXT_FN(could_not_copy, "Could not copy ", "")
TARN_CONTEXT_FN(could_not_empty, "Could not empty ", "")
TARN_CONTEXT_FN(not_a_zip_archive, "", " is not a zip archive")
TARN_CONTEXT_FN(not_valid_json, "", " is not valid JSON")
TARN_CONTEXT_FN(not_a_conversation, "", " is not a conversation")
TARN_CONTEXT_FN(unreadable_header, "", " has an unreadable header")
TARN_CONTEXT_FN(could_not_keep_look, "Could not keep the look in ", "")
TARN_CONTEXT_FN(context_path, "", "")
#undef TARN_CONTEXT_FN

// Texts (URLs, stored values) are shown unchanged.
#define TARN_CONTEXT_TEXT_FN(name, prefix)                                   \
  inline Error name(Error cause, std::string_view text) {                    \
    return std::move(cause).context(std::string(prefix) + std::string(text)); \
  }                                                                          \
  template <class T>                                                         \
  Result<T> name(Result<T> r, std::string_view text) {                       \
    if (r.ok()) return r;                                                    \
    return name(std::move(r).error(), text);                                 \
  }

TARN_CONTEXT_TEXT_FN(could_not_download, "Could not download ")
TARN_CONTEXT_TEXT_FN(bad_created_at, "bad createdAt ")
// A fixed text in front of the cause.
TARN_CONTEXT_TEXT_FN(context_text, "")
#undef TARN_CONTEXT_TEXT_FN

}  // namespace errors
}  // namespace tarn_core
