#include "update.h"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

#include "text.h"

namespace tarn_core::update {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpClient::OnHead& on_head;
  const HttpClient::OnPiece& on_piece;
  const rt::CancellationToken& token;
  std::chrono::milliseconds read_timeout;
  CURL* easy = nullptr;
  bool head_given = false;
  bool stopped = false;
  bool cancelled = false;
  bool timed_out = false;
  Clock::time_point last_activity = Clock::now();

  // The head is taken when the body starts (or the transfer ends without one), so the status and
  // length are those of the final response, after any redirect.
  bool give_head() {
    if (head_given) return true;
    head_given = true;
    HttpClient::Head head;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.length = static_cast<uint64_t>(length);
    if (!on_head(head)) stopped = true;
    return !stopped;
  }

  static size_t header(char*, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->last_activity = Clock::now();
    return size * n;
  }
  static size_t body(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->last_activity = Clock::now();
    if (!t->give_head()) return 0;
    if (!t->on_piece(std::string_view(data, size * n))) {
      t->stopped = true;
      return 0;
    }
    return size * n;
  }
  // libcurl calls this about once a second even while nothing arrives.
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    if (t->token.is_cancelled()) {
      t->cancelled = true;
      return 1;
    }
    curl_off_t connected_us = 0;
    curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connected_us);
    const auto now = Clock::now();
    // The connect time-out covers the time before the connection; the read time-out starts after it.
    if (connected_us == 0) {
      t->last_activity = now;
      return 0;
    }
    if (now - t->last_activity > t->read_timeout) {
      t->timed_out = true;
      return 1;
    }
    return 0;
  }
};

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* u, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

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
  if (token.is_cancelled()) return End::Cancelled;
  runtime::downloader::prepare_curl();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Error("the HTTP client could not be started");
  Transfer t{on_head, on_piece, token, timeouts_.read, easy.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string target(url);
  base_.configure(easy.get());
  curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, &Transfer::header);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Transfer::body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  curl_easy_setopt(easy.get(), CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy.get(), CURLOPT_NOPROGRESS, 0L);
  if (token.is_cancelled()) return End::Cancelled;
  const CURLcode rc = curl_easy_perform(easy.get());
  if (t.cancelled) return End::Cancelled;
  if (t.stopped) return End::Stopped;
  if (t.timed_out) {
    return Error(fmt::format("the server sent nothing for {:g} s",
                             static_cast<double>(timeouts_.read.count()) / 1000.0));
  }
  if (rc != CURLE_OK) return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  if (!t.give_head()) return End::Stopped;
  return End::Complete;
}

Result<Url> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  const std::string copy(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return Error(curl_url_strerror(rc));
  }
  Url out;
  out.scheme = text::ascii_lower(url_part(u.get(), CURLUPART_SCHEME, 0));
  out.host = url_part(u.get(), CURLUPART_HOST, 0);
  out.path = url_part(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  return out;
}

std::optional<std::filesystem::path> file_url_path(const Url& url) {
  if (url.scheme != "file") return std::nullopt;
  if (!url.host.empty() && !text::equal_ignoring_ascii_case(url.host, "localhost")) return std::nullopt;
  if (url.path.empty() || url.path.front() != '/' || url.path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(url.path);
}

std::string file_url(const std::filesystem::path& absolute, bool folder) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute.generic_string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (folder && out.back() != '/') out += '/';
  return out;
}

Starter detached_starter() {
  return [](const process::DetachedCommand& cmd, uint32_t) { return process::start_detached(cmd); };
}

Result<void> start_with_fallback(const Starter& starter, const process::DetachedCommand& cmd, uint32_t first_flags,
                                 uint32_t second_flags) {
  if (starter(cmd, first_flags)) return ok();
  return starter(cmd, second_flags);
}

}  // namespace tarn_core::update
