// One HTTP request over libcurl, the one way every client of the application makes a transfer: its
// limits, its head and body handed over as they arrive, and a cancellation that wakes it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn_core/rt/token.h"

namespace tarn_core::runtime::http_client {

// Sets libcurl up once for the process; every request calls it before its first handle.
void prepare_curl();

struct Limits {
  // Waiting for the connection; libcurl's own limit when zero.
  std::chrono::milliseconds connect{0};
  // From the start until the final response's head is complete.
  std::optional<std::chrono::milliseconds> head;
  // The longest time in which nothing arrives. Counted from the final head on (head lines do not
  // count), or from the connection on with every head line counting.
  std::optional<std::chrono::milliseconds> stall;
  enum class StallFrom { Head, Connection } stall_from = StallFrom::Head;
  // The whole exchange, enforced by libcurl: it ends as a failure with libcurl's text.
  std::optional<std::chrono::milliseconds> overall;
};

struct Request {
  enum class Method { Get, Post } method = Method::Get;
  std::string url;
  // Extra request header lines, "Name: value" ("Name:" removes one libcurl would send).
  std::vector<std::string> headers;
  // A POST's body; it must outlive the request.
  std::string_view body;
  // A byte range such as "100-"; none when empty.
  std::string range;
  Limits limits;
  // Redirects followed, at most this many; none: a 3xx is an answer of its own.
  std::optional<long> redirects;
  // The protocols allowed, redirects included ("http,https"); libcurl's own when empty.
  std::string protocols;
  // Certificates to trust instead of the system's; the system's when empty.
  std::filesystem::path ca_file;
  // No proxy whatever the environment says: for a peer on this machine.
  bool no_proxy = false;
  // libcurl's receive buffer; its own size when zero.
  long receive_buffer_bytes = 0;
  // None sent when empty.
  std::string user_agent;
};

// One response head, complete.
struct Head {
  // From the status line: its three digits after the first space, 0 when they are not.
  long status = 0;
  // A 1xx answer, or a 3xx with a Location the transfer goes on to follow: another head comes.
  bool interim = false;
  // Header fields in order: names in lower case, values as sent after the colon, line end removed.
  std::vector<std::pair<std::string, std::string>> fields;
  // The body length as libcurl reads the announcement; none when unknown.
  std::optional<uint64_t> length;

  // The last value of a field, by its lower-case name.
  const std::string* field(std::string_view name) const;
};

// Returning false from either stops the transfer (Outcome::End::Stopped).
using OnHead = std::function<bool(const Head&)>;
using OnBody = std::function<bool(std::string_view bytes)>;

struct Outcome {
  enum class End {
    Complete,     // the exchange ended as libcurl expects
    Stopped,      // a callback asked to stop
    Cancelled,    // the token fired before the exchange ended
    HeadTimeout,  // Limits::head passed
    Stalled,      // Limits::stall passed
    Failed,       // libcurl gave up; `failure` says why
  };
  End end = End::Failed;
  // libcurl's text whenever the exchange did not complete: its error buffer, else its code's text.
  std::string failure;
};

// Makes the request on the calling thread. `on_head` sees every response head, interim ones
// included; `on_body` each piece of the final body.
Outcome perform(const Request& request, const OnHead& on_head, const OnBody& on_body,
                const rt::CancellationToken& cancel);

// The status of a status line ("HTTP/1.1 404 Nope" is 404), 0 when it has none.
long parse_status(std::string_view line);

}  // namespace tarn_core::runtime::http_client
