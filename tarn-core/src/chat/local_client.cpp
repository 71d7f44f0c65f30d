#include "chat/local_client.h"

#include <curl/curl.h>

#include "runtime/downloader.h"

namespace tarn_core::chat {

namespace {

// An answer outside 200..299 is read up to this much; the rest is not worth showing.
constexpr size_t kRefusalBodyBytes = 64 * 1024;
// With nothing to do, the transfer loop looks again this often; a cancel wakes it sooner.
constexpr int kPollMs = 1000;
// A fast stream arrives in fewer, larger pieces: fewer wake-ups per reply.
constexpr long kReceiveBufferBytes = 256 * 1024;

struct Transfer {
  const BodyReader* reader = nullptr;
  Exchange ex;
  bool reader_stopped = false;

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      if (t->ex.status >= 200) t->ex.head = true;
    } else if (line.starts_with("HTTP/")) {
      t->ex.status = 0;
      t->ex.head = false;
      const size_t sp = line.find(' ');
      long code = 0;
      for (size_t i = sp + 1; sp != std::string_view::npos && i < sp + 4 && i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
      t->ex.status = code;
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (t->ex.status < 200 || t->ex.status > 299) {
      const size_t room = kRefusalBodyBytes - t->ex.body.size();
      t->ex.body.append(data, std::min(len, room));
      return len;
    }
    if (!t->reader || (*t->reader)(std::string_view(data, len))) return len;
    t->reader_stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
};

Exchange perform(CURL* easy, Transfer& t, const rt::CancellationToken& token) {
  CURLM* multi = curl_multi_init();
  if (!multi) {
    t.ex.failure = "the HTTP client could not be started";
    return t.ex;
  }
  curl_multi_add_handle(multi, easy);
  // A cancel wakes the poll below at once instead of at its next turn.
  auto wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done) {
    if (token.is_cancelled()) break;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      done = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) {
      done = true;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);

  if (token.is_cancelled() && !(done && rc == CURLE_OK)) {
    t.ex.end = Exchange::End::Cancelled;
  } else if (t.reader_stopped) {
    t.ex.end = Exchange::End::Stopped;
  } else if (rc == CURLE_OK) {
    t.ex.end = Exchange::End::Complete;
  } else {
    t.ex.end = Exchange::End::Failed;
    t.ex.failure = curl_easy_strerror(rc);
  }
  return t.ex;
}

CURL* new_handle(const std::string& url, std::chrono::milliseconds connect_timeout, Transfer& t, char* errbuf) {
  // The downloader's client makes sure libcurl is set up once for the process.
  (void)runtime::downloader::client();
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // An empty proxy turns every proxy off, the environment's included.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  return easy;
}

void keep_detail(Exchange& ex, const char* errbuf) {
  if (ex.end == Exchange::End::Failed && errbuf[0]) ex.failure = errbuf;
}

}  // namespace

Exchange LocalClient::get(const std::string& url, std::chrono::milliseconds limit,
                          const rt::CancellationToken& token) const {
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = new_handle(url, connect_timeout_, t, errbuf);
  if (!easy) {
    t.ex.failure = "the HTTP client could not be started";
    return t.ex;
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(limit.count(), 1)));
  Exchange ex = perform(easy, t, token);
  keep_detail(ex, errbuf);
  curl_easy_cleanup(easy);
  return ex;
}

Exchange LocalClient::post_json(const std::string& url, const std::string& bearer, const std::string& body,
                                const BodyReader& reader, const rt::CancellationToken& token) const {
  Transfer t;
  t.reader = &reader;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = new_handle(url, connect_timeout_, t, errbuf);
  if (!easy) {
    t.ex.failure = "the HTTP client could not be started";
    return t.ex;
  }
  const std::string auth = "Authorization: Bearer " + bearer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  // No "Expect: 100-continue" round trip before a large conversation.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Exchange ex = perform(easy, t, token);
  keep_detail(ex, errbuf);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return ex;
}

LocalClient local_client() { return LocalClient(); }

}  // namespace tarn_core::chat
