// What the update modules share: their HTTP client, feed and download addresses, and the detached
// starts of the update script and of the installed build.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/process/detached.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/downloader.h"

namespace tarn_core::update {

inline constexpr const char* kUserAgent = "Tarn";

struct ClientTimeouts {
  std::chrono::milliseconds connect;
  // The longest wait for the response or for the next piece of its body; the whole transfer has
  // no limit.
  std::chrono::milliseconds read;
};

// An HTTP client for the feed and the installer: redirects followed, user agent "Tarn", the
// downloader's client settings underneath. One request of the shared primitive per GET.
class HttpClient {
 public:
  explicit HttpClient(ClientTimeouts timeouts);

  struct Head {
    long status = 0;
    std::optional<uint64_t> length;  // the announced body length, when there is one
  };
  // The final response's head, then each piece of its body as it arrives. Returning false stops
  // the transfer; the caller keeps its own reason.
  using OnHead = std::function<bool(const Head&)>;
  using OnPiece = std::function<bool(std::string_view)>;
  enum class End { Complete, Stopped, Cancelled };

  // One GET. A cancelled token ends the transfer at once, stalled or not. Errors carry the
  // client's own text.
  Result<End> get(std::string_view url, const OnHead& on_head, const OnPiece& on_piece,
                  const rt::CancellationToken& token) const;

  const ClientTimeouts& timeouts() const { return timeouts_; }

 private:
  runtime::downloader::Client base_;
  ClientTimeouts timeouts_;
};

// An address split into what the update modules look at.
struct Url {
  std::string scheme;  // lower case
  std::string host;
  std::string path;  // percent-decoded
};
// The parser's own text on failure. Any scheme is accepted.
Result<Url> parse_url(std::string_view text);
// The local path a file: address names: no host or "localhost", and a path. None otherwise.
std::optional<std::filesystem::path> file_url_path(const Url& url);
// The file: address of an absolute path; a folder's ends in "/".
std::string file_url(const std::filesystem::path& absolute, bool folder);

// Starts a program that must outlive Tarn, given the Windows creation flags of this attempt. On
// Linux every attempt is the same detached start.
using Starter = std::function<Result<void>(const process::DetachedCommand& cmd, uint32_t flags)>;
Starter detached_starter();
// The first attempt, then, after any failure of it, the second; the second's error when both fail.
Result<void> start_with_fallback(const Starter& starter, const process::DetachedCommand& cmd, uint32_t first_flags,
                                 uint32_t second_flags);

}  // namespace tarn_core::update
