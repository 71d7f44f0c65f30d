/*
 * Sends requests to the local chat engine through the runtime's HTTP client and folds each outcome
 * into an Exchange. base_request sets what both calls share. get adds an overall limit and passes
 * no reader. post_json adds the JSON and bearer headers and streams a 2xx body to the caller's
 * reader.
 */
#include "tarn_core/chat/local_client.h"

#include "tarn_core/runtime/http_client.h"

namespace tarn_core::chat {

namespace {

namespace http = runtime::http_client;

// An answer outside 200..299 is read up to this much; the rest is not worth showing.
constexpr size_t kRefusalBodyBytes = 64 * 1024;
// A fast stream arrives in fewer, larger pieces: fewer wake-ups per reply.
constexpr long kReceiveBufferBytes = 256 * 1024;

http::Request base_request(const std::string& url, std::chrono::milliseconds connect_timeout) {
  http::Request request;
  request.url = url;
  request.no_proxy = true;
  request.limits.connect = connect_timeout;
  request.receive_buffer_bytes = kReceiveBufferBytes;
  return request;
}

Exchange exchange(const http::Request& request, const BodyReader* reader, const rt::CancellationToken& token) {
  Exchange ex;
  bool reader_stopped = false;
  const http::Outcome outcome = http::perform(
      request,
      [&](const http::Head& head) {
        ex.status = head.status;
        // An interim 1xx head does not count as the answer's head.
        ex.head = head.status >= 200;
        return true;
      },
      [&](std::string_view piece) {
        // A refusal's body is kept here, capped, and never reaches the reader. A 70 KiB refusal
        // keeps its first 64 KiB, and later pieces append nothing.
        if (ex.status < 200 || ex.status > 299) {
          const size_t room = kRefusalBodyBytes - ex.body.size();
          ex.body.append(piece.substr(0, room));
          return true;
        }
        if (!reader || (*reader)(piece)) return true;
        reader_stopped = true;
        return false;
      },
      token);
  // A cancel is reported even when the reader also stopped, unless the transfer completed; a
  // reader stop comes before completion or failure.
  if (token.is_cancelled() && outcome.end != http::Outcome::End::Complete) {
    ex.end = Exchange::End::Cancelled;
  } else if (reader_stopped) {
    ex.end = Exchange::End::Stopped;
  } else if (outcome.end == http::Outcome::End::Complete) {
    ex.end = Exchange::End::Complete;
  } else {
    ex.end = Exchange::End::Failed;
    ex.failure = outcome.failure;
  }
  return ex;
}

}  // namespace

Exchange LocalClient::get(const std::string& url, std::chrono::milliseconds limit,
                          const rt::CancellationToken& token) const {
  http::Request request = base_request(url, connect_timeout_);
  // Raised to at least 1 ms, so a zero or negative limit still passes a positive bound.
  request.limits.overall = std::max(limit, std::chrono::milliseconds(1));
  return exchange(request, nullptr, token);
}

Exchange LocalClient::post_json(const std::string& url, const std::string& bearer, const std::string& body,
                                const BodyReader& reader, const rt::CancellationToken& token) const {
  http::Request request = base_request(url, connect_timeout_);
  request.method = http::Request::Method::Post;
  request.headers = {"Content-Type: application/json", "Authorization: Bearer " + bearer,
                     // No "Expect: 100-continue" round trip before a large conversation.
                     "Expect:"};
  request.body = body;
  return exchange(request, &reader, token);
}

LocalClient local_client() { return LocalClient(); }

}  // namespace tarn_core::chat
