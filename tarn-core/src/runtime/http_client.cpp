// The request primitive over a libcurl multi handle: limits checked between polls, a cancel wakes the poll.
#include "tarn_core/runtime/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "tarn_core/logging.h"

namespace tarn_core::runtime::http_client {

namespace {

// libcurl's set-up has always been the download client's, and logs as it.
constexpr const char* kTarget = "tarn_core::runtime::downloader";
// How often the loop looks at the clock while a head or stall limit runs.
constexpr int kLimitPollMs = 100;
// With nothing to do and no limit of ours to watch, the loop looks again this often; a cancel
// wakes it sooner.
constexpr int kIdlePollMs = 1000;

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr release each libcurl object with its own cleanup call, so every
// early return in perform frees whatever was created.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer's state, seen by libcurl's callbacks on the calling thread.
class Transfer {
 public:
  // Holds references, not copies, to the request and both callbacks; it lives on perform's stack,
  // within their lifetime.
  Transfer(const Request& request, const OnHead& on_head, const OnBody& on_body, CURL* easy)
      : request_(request), on_head_(on_head), on_body_(on_body), easy_(easy) {}

  // An answer other than size * n makes libcurl abort the transfer, so returning 0 is how a
  // refusal from on_head reaches libcurl.
  static size_t header_line(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(data, size * n)) ? size * n : 0;
  }
  // The same contract for body data: returning 0 ends the transfer with a write error, and since
  // stopped_ is set first, perform reports it as Stopped.
  static size_t body_piece(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->body(std::string_view(data, size * n)) ? size * n : 0;
  }

  bool stopped() const { return stopped_; }
  bool final_head() const { return final_head_; }
  Clock::time_point last_byte() const { return last_byte_; }
  // Lets perform hold the stall clock at the present while no connection exists yet.
  void touch(Clock::time_point now) { last_byte_ = now; }

 private:
  // Called once per header line, including status and blank lines. Under StallFrom::Connection
  // every line counts as activity; under StallFrom::Head only the end of the final head moves the
  // stall clock.
  bool header(std::string_view line) {
    const bool from_connection = request_.limits.stall_from == Limits::StallFrom::Connection;
    if (from_connection) last_byte_ = Clock::now();
    if (line.substr(0, 5) == "HTTP/") {
      // A new response (after a redirect or an interim answer): forget the previous one's fields.
      head_ = Head{};
      head_.status = parse_status(line);
      return true;
    }
    // With redirects set, a 302 carrying a location field is interim, so final_head_ stays false
    // and the head limit keeps running. A 302 without a location field, or any 3xx when redirects
    // is unset, is final.
    if (line == "\r\n" || line == "\n") {
      const long s = head_.status;
      head_.interim = (s >= 100 && s < 200) ||
                      (request_.redirects && s >= 300 && s < 400 && head_.field("location") != nullptr);
      if (!head_.interim) {
        final_head_ = true;
        if (!from_connection) last_byte_ = Clock::now();
      }
      // libcurl reports -1 when no length was announced, which leaves head_.length empty.
      curl_off_t length = -1;
      curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) head_.length = static_cast<uint64_t>(length);
      // on_head_ sees interim heads too, and refusing any of them stops the whole transfer.
      if (on_head_ && !on_head_(head_)) {
        stopped_ = true;
        return false;
      }
      return true;
    }
    // Lines without a colon are dropped.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string name(line.substr(0, colon));
    // Names are lowered here so that field() can match lower-case names.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // The value keeps everything after the colon, including leading space; only the trailing CR
    // and LF are cut.
    std::string value(line.substr(colon + 1));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    head_.fields.emplace_back(std::move(name), std::move(value));
    return true;
  }

  // Each body piece counts as activity for the stall clock before the caller sees it.
  bool body(std::string_view piece) {
    last_byte_ = Clock::now();
    if (on_body_ && !on_body_(piece)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  const Request& request_;
  const OnHead& on_head_;
  const OnBody& on_body_;
  CURL* easy_;
  Head head_;
  bool final_head_ = false;
  bool stopped_ = false;
  // Starts at construction; under StallFrom::Connection, touch and header lines move it from
  // there.
  Clock::time_point last_byte_ = Clock::now();
};

// libcurl reads these options as a long, so the count is passed as that type.
void set_ms(CURL* easy, CURLoption option, std::chrono::milliseconds ms) {
  curl_easy_setopt(easy, option, static_cast<long>(ms.count()));
}

}  // namespace

// curl_global_init must run once before any handle is created; call_once ensures this even when
// several threads start requests together. A failure is only logged, and requests go on.
void prepare_curl() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      TARN_WARN(kTarget, "download client could not be configured ({}); using the defaults",
                curl_easy_strerror(code));
    }
  });
}

// Searches from the end, so a repeated field yields its last value; returns nullptr when the field
// is absent.
const std::string* Head::field(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

// Exactly three digits must follow the first space: "HTTP/2 200" gives 200, while "HTTP/1.1 20"
// gives 0 because sp + 4 passes the end.
long parse_status(std::string_view line) {
  const size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// Runs one easy handle through a multi handle on the calling thread. Between polls it checks the
// cancel token and the head and stall limits, which the easy options alone do not cover. Ends are
// ranked: our own limit or cancel first, then a callback's stop, then libcurl's result.
Outcome perform(const Request& request, const OnHead& on_head, const OnBody& on_body,
                const rt::CancellationToken& cancel) {
  prepare_curl();
  Outcome out;
  // Declared before the handles, so both outlive them.
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // If either handle fails to come up, the request ends as Failed with this text before anything
  // is sent.
  if (!easy || !multi) {
    out.failure = "the HTTP client could not be started";
    return out;
  }
  CURL* e = easy.get();
  Transfer t(request, on_head, on_body, e);
  const Limits& limits = request.limits;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  set_ms(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connect);
  if (limits.overall) set_ms(e, CURLOPT_TIMEOUT_MS, *limits.overall);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.redirects ? 1L : 0L);
  if (request.redirects) curl_easy_setopt(e, CURLOPT_MAXREDIRS, *request.redirects);
  // Bytes, ranges and digests refer to the body as sent: never ask for or decode compression.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Applying the same list to redirects keeps a redirect from switching to a protocol the first
  // URL could not use.
  if (!request.protocols.empty()) {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  }
  // Stops libcurl from using signals for its timeouts, since requests run on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (request.receive_buffer_bytes > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, request.receive_buffer_bytes);
  if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
  if (request.no_proxy) {
    // An empty proxy turns every proxy off, the environment's included.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (!request.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (!request.range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, request.range.c_str());
  for (const std::string& h : request.headers) {
    // curl_slist_append returns the new list head, or null and leaves the old list intact; release
    // then reset moves ownership to that head without freeing the nodes it still contains.
    if (curl_slist* longer = curl_slist_append(headers.get(), h.c_str())) {
      (void)headers.release();
      headers.reset(longer);
    }
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == Request::Method::Post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl reads the body through this pointer without copying it; the explicit size lets it
    // hold any bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::body_piece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // From here on the transfer advances only inside the curl_multi_perform calls below.
  curl_multi_add_handle(multi.get(), e);

  // With a head or stall limit, the loop looks at the clock every 100 ms; otherwise once a second,
  // since a cancel wakes the poll by itself.
  const bool watched = limits.head || limits.stall;
  const int poll_ms = watched ? kLimitPollMs : kIdlePollMs;
  std::optional<Outcome::End> stop;
  CURLcode result = CURLE_OK;
  std::string multi_error;
  {
    CURLM* m = multi.get();
    // A cancel wakes the poll below at once instead of at its next turn.
    auto wake = cancel.on_cancel([m] { curl_multi_wakeup(m); });
    const auto started = Clock::now();
    bool done = false;
    while (!done) {
      // Checked first on every turn, so a cancel that woke the poll is seen before more data is
      // read.
      if (cancel.is_cancelled()) {
        stop = Outcome::End::Cancelled;
        break;
      }
      int running = 0;
      // A multi-level error sets CURLE_FAILED_INIT so the outcome is Failed, with the multi text
      // as the reason.
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      // Drains every queued message; with only one handle, its CURLMSG_DONE carries the transfer's
      // result.
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || running == 0 || t.stopped()) break;
      const auto now = Clock::now();
      // For example, with a 5000 ms head limit and a server that has sent only a 100 head after 6
      // s, final_head() is still false, so the outcome is HeadTimeout.
      if (limits.head && !t.final_head() && now - started > *limits.head) {
        stop = Outcome::End::HeadTimeout;
        break;
      }
      if (limits.stall) {
        if (limits.stall_from == Limits::StallFrom::Connection) {
          // The stall clock starts once connected: the connect limit covers the time before.
          curl_off_t connected_us = 0;
          curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected_us);
          // CONNECT_TIME_T stays 0 until connected, so the stall clock is held at now until then.
          if (connected_us == 0) t.touch(now);
        }
        // Under StallFrom::Head nothing counts before the final head; until then only the head
        // limit applies.
        const bool counting = limits.stall_from == Limits::StallFrom::Connection || t.final_head();
        // For example, with a 30000 ms stall limit, 30.1 s without a byte ends the transfer as
        // Stalled.
        if (counting && now - t.last_byte() > *limits.stall) {
          stop = Outcome::End::Stalled;
          break;
        }
      }
      // Sleeps until there is socket activity, poll_ms passes, or the cancel callback calls
      // curl_multi_wakeup.
      curl_multi_poll(m, nullptr, 0, poll_ms, nullptr);
    }
  }
  // libcurl requires an easy handle to be removed from its multi handle before either is cleaned
  // up.
  curl_multi_remove_handle(multi.get(), e);

  // Our own stop outranks t.stopped(), and both outrank result, because an aborted callback leaves
  // libcurl with a write error that is not the real reason.
  if (stop) {
    out.end = *stop;
  } else if (t.stopped()) {
    out.end = Outcome::End::Stopped;
  } else if (result == CURLE_OK) {
    out.end = Outcome::End::Complete;
    return out;
  } else {
    out.end = Outcome::End::Failed;
  }
  // Set for every end but Complete: the multi text first, then libcurl's error buffer, then the
  // text of result's code.
  out.failure = !multi_error.empty() ? multi_error
                : errbuf[0]          ? std::string(errbuf)
                                     : std::string(curl_easy_strerror(result));
  return out;
}

}  // namespace tarn_core::runtime::http_client
