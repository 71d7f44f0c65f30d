/*
 * Builds the JSON the usage report travels and displays as, picks the one graphics device a report
 * names, resolves the ping address, and sends a report in one POST. The to_json overloads nest:
 * the overview holds the next report, and the report holds its GPU and its per-tool counts.
 * ReportClient starts from the downloader client's settings and turns off redirects. post records
 * the status of the final answer and reads a body only for a refusal, capped at kRefusalBodyBytes.
 * It then turns the transport outcome, the token and whether a final head arrived into either an
 * Answer or an Error.
 */
#include "tarn_core/usage/report.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tarn_core/runtime/http_client.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"

namespace tarn_core::usage {

namespace {

using ojson = nlohmann::ordered_json;

// Each tool becomes an object of "uses" and "failed". Because ordered_json keeps insertion order,
// the keys come out in the order Counts iterates.
ojson counts_json(const Counts& counts) {
  ojson out = ojson::object();
  for (const auto& [tool, c] : counts) out[tool] = ojson{{"uses", c.uses}, {"failed", c.failed}};
  return out;
}

// report_gpu reports any vendor string outside these four as "other".
bool named_vendor(std::string_view vendor) {
  return vendor == "amd" || vendor == "intel" || vendor == "apple" || vendor == "nvidia";
}

}  // namespace

ojson to_json(const UsageGpu& gpu) {
  ojson j = ojson::object();
  j["vendor"] = gpu.vendor;
  // When the size is unknown, "vramGb" is left out entirely rather than written as null.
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
  // "lastSent" is written as null rather than left out, so the key is present in every overview.
  j["lastSent"] = overview.last_sent ? ojson(time_text::format_rfc3339(*overview.last_sent)) : ojson(nullptr);
  j["next"] = to_json(overview.next);
  return j;
}

std::string report_body(const UsageReport& report) {
  // An indent of -1 gives compact output. The replace handler swaps invalid UTF-8 in a string for
  // U+FFFD instead of throwing from dump.
  return to_json(report).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

UsageGpu report_gpu(const std::vector<ReportDevice>& devices) {
  // With no devices listed, the vendor is "none" and there is no memory size.
  if (devices.empty()) return UsageGpu{"none", std::nullopt};
  const ReportDevice* chosen = nullptr;
  // Trace with A discrete 4 GiB, B integrated 8 GiB, then C discrete 4 GiB. A is taken first. B
  // loses because an integrated device never replaces a discrete one. C ties A in kind and size,
  // and ">=" lets the later C win.
  for (const auto& d : devices) {
    // ">=" on a tie: the later device wins.
    if (!chosen || (!d.integrated && chosen->integrated) ||
        (d.integrated == chosen->integrated && d.total_bytes >= chosen->total_bytes)) {
      chosen = &d;
    }
  }
  UsageGpu gpu{named_vendor(chosen->vendor) ? chosen->vendor : std::string("other"), std::nullopt};
  // A total of zero stands for an unknown size, so vram_gb stays empty.
  if (chosen->total_bytes != 0) {
    // Multiplying by 2^-30 turns bytes into GiB, and the extra factor of ten lets the next line
    // round to one decimal. For example, 4,000,000,000 bytes is 3.725 GiB, which gives 37.25
    // tenths, rounds to 37, and is stored as 3.7.
    const double tenths = static_cast<double>(chosen->total_bytes) * std::ldexp(1.0, -30) * 10.0;
    gpu.vram_gb = std::round(tenths) / 10.0;
  }
  return gpu;
}

std::optional<std::string> ping_url(std::string_view default_base, std::optional<std::string_view> env_value) {
  // A set environment value is used as the whole address, without "/v1/ping" appended. Empty after
  // trimming, or "off" in any letter case, means this process never reports.
  if (env_value) {
    const std::string_view v = text::trim(*env_value);
    if (v.empty() || text::equal_ignoring_ascii_case(v, "off")) return std::nullopt;
    return std::string(v);
  }
  // Trailing slashes are stripped so that a base with or without a final '/' yields the same
  // ".../v1/ping".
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
    // An empty view here makes status_text print the number alone.
    default: return {};
  }
}

// For example, 503 gives "503 Service Unavailable", while 599, which has no phrase, gives "599".
std::string status_text(long status) {
  std::string out = std::to_string(status);
  if (auto phrase = reason_phrase(status); !phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

namespace {

// Only a client error other than 429 counts as a refusal whose body is read. The body of every
// other status is ignored.
bool reads_body(long status) { return status >= 400 && status <= 499 && status != 429; }

}  // namespace

ReportClient::ReportClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout,
                           std::string user_agent)
    : client_([&] {
        // Only the connect time-out and the redirect count are overridden; every other setting of
        // the downloader client carries over.
        runtime::downloader::ClientSettings s = runtime::downloader::client()->settings();
        s.connect_timeout = connect_timeout;
        s.max_redirects = 0;
        return s;
      }()),
      request_timeout_(request_timeout),
      user_agent_(std::move(user_agent)) {}

Result<Answer> ReportClient::post(const std::string& url, std::string_view body,
                                  const rt::CancellationToken& token) const {
  namespace http = runtime::http_client;
  http::Request request = client_.request(url);
  // A 3xx is an answer of its own ("did not take"), never followed.
  request.redirects.reset();
  // This limit bounds the whole exchange, from connecting to the last byte, not only the connect
  // phase.
  request.limits.overall = request_timeout_;
  request.user_agent = user_agent_;
  request.method = http::Request::Method::Post;
  request.headers = {"Content-Type: application/json"};
  request.body = body;
  // The status stays 0 if no head ever arrives.
  long status = 0;
  // The head of the final answer (not an informational 1xx one) has been read whole.
  bool head_done = false;
  std::string refusal;
  const http::Outcome outcome = http::perform(
      request,
      [&](const http::Head& head) {
        // Each informational head overwrites the status, so after the exchange it holds the status
        // of the final answer.
        status = head.status;
        // 101 is the one informational status that ends an exchange.
        head_done = status >= 200 || status == 101;
        return true;
      },
      [&](std::string_view piece) {
        // Nothing of a taken or deferred report's body is read.
        if (!reads_body(status)) return false;
        // room is what is left under the cap, and substr clamps the piece to it, so refusal never
        // grows past kRefusalBodyBytes. For example, with room 100, a piece of 60 keeps reading,
        // while a piece of 100 or more fills the cap and stops.
        const size_t room = kRefusalBodyBytes - refusal.size();
        refusal.append(piece.substr(0, room));
        // Stopping here is ours: the answer is complete enough.
        return piece.size() < room;
      },
      token);

  // Cancellation is checked first, so it wins even over an answer that arrived complete.
  if (token.is_cancelled()) return Error("the report was stopped").with_kind("cancelled");
  // Stopped means one of the callbacks above returned false by choice, so the answer counts as
  // whole.
  if (head_done && (outcome.end == http::Outcome::End::Complete || outcome.end == http::Outcome::End::Stopped)) {
    return Answer{status, std::move(refusal)};
  }
  if (head_done) {
    // The answer came, then its body broke off: the status stands, the body counts as unreadable.
    return Answer{status, std::string()};
  }
  // No final head arrived, so the transport's failure becomes the error.
  return Error(outcome.failure);
}

}  // namespace tarn_core::usage
