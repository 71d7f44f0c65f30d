/*
 * Implements the update modules' shared helpers: a GET over the runtime HTTP primitive that
 * reports the final response's head before any of its body, address splitting and building through
 * libcurl's URL API, and a start that tries a second set of flags when the first fails. get builds
 * each request from the downloader client settings fixed in the constructor, then maps the
 * primitive's outcome onto Complete, Stopped, Cancelled or an error. file_url_path works on what
 * parse_url gives to turn a file: address into a local path, and file_url goes the other way by
 * percent-encoding a path.
 */
#include "tarn_core/update.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "tarn_core/runtime/http_client.h"
#include "tarn_core/text.h"

namespace tarn_core::update {

namespace {

// Lets unique_ptr free a CURLU handle with curl_url_cleanup.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part out of the handle and frees libcurl's buffer; any failure, including a part the
// address lacks, gives an empty string, so callers cannot tell absent from empty.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

// The underlying client's head and stall limits both take the read timeout; the timeouts are also
// kept so get can set per-request limits and word its timeout error.
HttpClient::HttpClient(ClientTimeouts timeouts)
    : base_([&] {
        runtime::downloader::ClientSettings s;
        s.connect_timeout = timeouts.connect;
        s.head_timeout = timeouts.read;
        s.stall_timeout = timeouts.read;
        return s;
      }()),
      timeouts_(timeouts) {}

Result<HttpClient::End> HttpClient::get(std::string_view url, const OnHead& on_head, const OnPiece& on_piece,
                                        const rt::CancellationToken& token) const {
  // A token that has already fired costs no connection.
  if (token.is_cancelled()) return End::Cancelled;
  namespace http = runtime::http_client;
  http::Request request = base_.request(std::string(url));
  request.user_agent = kUserAgent;
  // The read limit covers the wait for the response and for each piece of its body, from the
  // connection on.
  request.limits.stall = timeouts_.read;
  request.limits.stall_from = http::Limits::StallFrom::Connection;
  // The head is given when the body starts (or the transfer ends without one), so the status and
  // length are those of the final response, after any redirect.
  Head head;
  bool head_given = false;
  bool stopped = false;
  // Hands the stored head to on_head on the first call only and returns its verdict; later calls
  // return true, since a refusal has already stopped the transfer.
  const auto give_head = [&] {
    if (head_given) return true;
    head_given = true;
    if (!on_head(head)) stopped = true;
    return !stopped;
  };
  const http::Outcome outcome = http::perform(
      request,
      [&](const http::Head& h) {
        // Interim heads are skipped, and each final head overwrites the one before, so after
        // redirects the stored head is the last response's.
        if (!h.interim) head = Head{h.status, h.length};
        return true;
      },
      [&](std::string_view piece) {
        if (!give_head()) return false;
        if (!on_piece(piece)) {
          stopped = true;
          return false;
        }
        return true;
      },
      token);
  switch (outcome.end) {
    case http::Outcome::End::Cancelled:
      return End::Cancelled;
    case http::Outcome::End::Stopped:
      return End::Stopped;
    case http::Outcome::End::Stalled:
    case http::Outcome::End::HeadTimeout:
      // Both timeouts report the read limit in seconds: a read limit of 2500 ms gives "the server
      // sent nothing for 2.5 s".
      return Error(fmt::format("the server sent nothing for {:g} s",
                               static_cast<double>(timeouts_.read.count()) / 1000.0));
    case http::Outcome::End::Failed:
      return Error(outcome.failure);
    case http::Outcome::End::Complete:
      break;
  }
  // A response without a body reaches here with no piece given, so on_head still gets its one
  // call; refusing it turns a completed transfer into Stopped.
  if (!give_head()) return End::Stopped;
  return End::Complete;
}

Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME lets addresses whose scheme libcurl cannot fetch still parse.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  Url out;
  out.scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME, 0));
  out.host = url_part(u.get(), CURLUPART_HOST, 0);
  // CURLU_URLDECODE turns escapes such as %20 into their bytes, so the path may hold a space or
  // even a NUL.
  out.path = url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  return out;
}

std::optional<std::filesystem::path> file_url_path(const Url& url) {
  // Checks run in order: the scheme, then the host (empty or localhost in any case), then an
  // absolute path without an embedded NUL, which decoding %00 could have produced.
  if (url.scheme != "file") return std::nullopt;
  if (!url.host.empty() && !text::equal_ignoring_ascii_case(url.host, "localhost")) return std::nullopt;
  if (url.path.empty() || url.path.front() != '/' || url.path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(url.path);
}

std::string file_url(const std::filesystem::path& absolute, bool folder) {
  // Each byte of the slash-separated form that is not a letter, a digit or one of the listed marks
  // is written as %XX in upper-case hex; a space becomes %20, and each byte of a multi-byte UTF-8
  // character is encoded on its own.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.generic_string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low: byte 0xC3 gives kHex[12] 'C' and kHex[3] '3'.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // A path that already ends in a slash, such as a root, gets no second one.
  if (folder && out.back() != '/') out += '/';
  return out;
}

Starter detached_starter() {
  // This starter does not pass the flags on, so both attempts of start_with_fallback make the same
  // call.
  return [](const process::DetachedCommand& cmd, uint32_t) { return process::start_detached(cmd); };
}

Result<void> start_with_fallback(const Starter& starter, const process::DetachedCommand& cmd, uint32_t first_flags,
                                 uint32_t second_flags) {
  // Any failure of the first attempt, whatever its error, leads to the second; the first attempt's
  // error is dropped.
  if (starter(cmd, first_flags)) return ok();
  return starter(cmd, second_flags);
}

}  // namespace tarn_core::update
