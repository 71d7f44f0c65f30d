#include "usage/report.h"

#include <curl/curl.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "text.h"
#include "time_text.h"

namespace tarn_core::usage {

namespace {

using ojson = nlohmann::ordered_json;

ojson counts_json(const Counts& counts) {
  ojson out = ojson::object();
  for (const auto& [tool, c] : counts) out[tool] = ojson{{"uses", c.uses}, {"failed", c.failed}};
  return out;
}

bool named_vendor(std::string_view vendor) {
  return vendor == "amd" || vendor == "intel" || vendor == "apple" || vendor == "nvidia";
}

}  // namespace

ojson to_json(const UsageGpu& gpu) {
  ojson j = ojson::object();
  j["vendor"] = gpu.vendor;
  if (gpu.vram_gb) j["vramGb"] = *gpu.vram_gb;
  return j;
}

ojson to_json(const UsageReport& report) {
  ojson j = ojson::object();
  j["install"] = report.install;
  j["version"] = report.version;
  j["os"] = report.os;
  j["channel"] = report.channel;
  if (report.gpu) j["gpu"] = to_json(*report.gpu);
  j["tools"] = counts_json(report.tools);
  return j;
}

ojson to_json(const UsageOverview& overview) {
  ojson j = ojson::object();
  j["enabled"] = overview.enabled;
  j["sends"] = overview.sends;
  j["lastSent"] = overview.last_sent ? ojson(time_text::format_rfc3339(*overview.last_sent)) : ojson(nullptr);
  j["next"] = to_json(overview.next);
  return j;
}

std::string report_body(const UsageReport& report) {
  return to_json(report).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

UsageGpu report_gpu(const std::vector<ReportDevice>& devices) {
  if (devices.empty()) return UsageGpu{"none", std::nullopt};
  const ReportDevice* chosen = nullptr;
  for (const auto& d : devices) {
    // ">=" on a tie: the later device wins.
    if (!chosen || (!d.integrated && chosen->integrated) ||
        (d.integrated == chosen->integrated && d.total_bytes >= chosen->total_bytes)) {
      chosen = &d;
    }
  }
  UsageGpu gpu{named_vendor(chosen->vendor) ? chosen->vendor : std::string("other"), std::nullopt};
  if (chosen->total_bytes != 0) {
    const double tenths = static_cast<double>(chosen->total_bytes) * std::ldexp(1.0, -30) * 10.0;
    gpu.vram_gb = std::round(tenths) / 10.0;
  }
  return gpu;
}

std::optional<std::string> ping_url(std::string_view default_base, std::optional<std::string_view> env_value) {
  if (env_value) {
    const std::string_view v = text::trim(*env_value);
    if (v.empty() || text::equal_ignoring_ascii_case(v, "off")) return std::nullopt;
    return std::string(v);
  }
  std::string_view base = text::trim(default_base);
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return std::nullopt;
  return std::string(base) + "/v1/ping";
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(long status) {
  std::string out = std::to_string(status);
  if (auto phrase = reason_phrase(status); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

namespace {

bool reads_body(long status) { return status >= 400 && status <= 499 && status != 429; }

// One exchange's state, seen by libcurl's callbacks.
struct Exchange {
  const rt::CancellationToken* token = nullptr;
  long status = 0;
  // The head of the final answer (not an informational 1xx one) has been read whole.
  bool head_done = false;
  std::string body;
  // Set when we stopped the transfer ourselves: the answer is complete enough.
  bool stopped_reading = false;

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n") {
      // 101 is the one informational status that ends an exchange.
      if (ex->status >= 200 || ex->status == 101) ex->head_done = true;
    } else if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 404 Nope": only the number counts, never the server's own phrase.
      ex->status = 0;
      ex->head_done = false;
      const size_t sp = line.find(' ');
      if (sp != std::string_view::npos && sp + 4 <= line.size()) {
        long code = 0;
        for (size_t i = sp + 1; i < sp + 4 && code >= 0; ++i) {
          code = (line[i] >= '0' && line[i] <= '9') ? code * 10 + (line[i] - '0') : -1;
        }
        if (code > 0) ex->status = code;
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    const size_t len = size * n;
    if (!reads_body(ex->status)) {
      // Nothing of a taken or deferred report's body is read.
      ex->stopped_reading = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const size_t room = kRefusalBodyBytes - ex->body.size();
    ex->body.append(data, std::min(len, room));
    if (len >= room) {
      ex->stopped_reading = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(self)->token->is_cancelled() ? 1 : 0;
  }
};

}  // namespace

ReportClient::ReportClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout,
                           std::string user_agent)
    : client_([&] {
        runtime::downloader::ClientSettings s = runtime::downloader::client()->settings();
        s.connect_timeout = connect_timeout;
        s.max_redirects = 0;
        return s;
      }()),
      request_timeout_(request_timeout),
      user_agent_(std::move(user_agent)) {}

Result<Answer> ReportClient::post(const std::string& url, std::string_view body,
                                  const rt::CancellationToken& token) const {
  runtime::downloader::prepare_curl();
  CURL* easy = curl_easy_init();
  if (!easy) return Error("the HTTP client could not be started");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.token = &token;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  client_.configure(easy);
  // A 3xx is an answer of its own ("did not take"), never followed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &ex);
  const CURLcode rc = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  if (token.is_cancelled()) return Error("the report was stopped").with_kind("cancelled");
  if (ex.head_done && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && ex.stopped_reading))) {
    return Answer{ex.status, std::move(ex.body)};
  }
  if (ex.head_done) {
    // The answer came, then its body broke off: the status stands, the body counts as unreadable.
    return Answer{ex.status, std::string()};
  }
  return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
}

}  // namespace tarn_core::usage
