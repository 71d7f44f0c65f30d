// The HTTP client for the local chat engine: no proxy whatever the environment says, a 5 s connect
// limit and no overall limit unless the caller gives one. A cancel ends a transfer at once, even one
// that has stalled.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/rt/token.h"

namespace tarn_core::chat {

// How one exchange ended.
struct Exchange {
  enum class End {
    Complete,   // the body came whole
    Cancelled,  // the token fired
    Stopped,    // the body reader asked to stop
    Failed,     // a transport failure; `failure` says which
  };
  End end = End::Failed;
  // Whether the head of the final answer arrived, and its status.
  bool head = false;
  long status = 0;
  // The body of an answer outside 200..299, as far as it was read.
  std::string body;
  std::string failure;
};

// Gets each piece of a 2xx body as it comes; false stops the transfer.
using BodyReader = std::function<bool(std::string_view bytes)>;

class LocalClient {
 public:
  explicit LocalClient(std::chrono::milliseconds connect_timeout = std::chrono::seconds(5))
      : connect_timeout_(connect_timeout) {}

  // GET `url`; the whole exchange bounded by `limit`.
  Exchange get(const std::string& url, std::chrono::milliseconds limit, const rt::CancellationToken& token) const;

  // POST a JSON body with a bearer key; a 2xx body goes to `reader` piece by piece.
  Exchange post_json(const std::string& url, const std::string& bearer, const std::string& body,
                     const BodyReader& reader, const rt::CancellationToken& token) const;

 private:
  std::chrono::milliseconds connect_timeout_;
};

LocalClient local_client();

}  // namespace tarn_core::chat
