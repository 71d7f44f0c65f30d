// The daily usage report: its content and wire form, the ping address, the overview the settings page
// shows, and the one POST that carries a report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/usage/stored.h"

namespace tarn_core::usage {

// What the report reads of one graphics device.
struct ReportDevice {
  std::string vendor;
  uint64_t total_bytes = 0;
  bool integrated = false;
};

struct UsageGpu {
  std::string vendor;
  std::optional<double> vram_gb;
  bool operator==(const UsageGpu&) const = default;
};

struct UsageReport {
  std::string install;
  std::string version;
  std::string os = "Windows";
  std::string channel;
  // Left out until the service has a GPU inventory.
  std::optional<UsageGpu> gpu;
  Counts tools;
};

struct UsageOverview {
  bool enabled = false;
  bool sends = false;
  std::optional<Timestamp> last_sent;
  UsageReport next;
};

nlohmann::ordered_json to_json(const UsageGpu& gpu);
nlohmann::ordered_json to_json(const UsageReport& report);
nlohmann::ordered_json to_json(const UsageOverview& overview);
// The report as it goes on the wire: compact JSON, members in their order.
std::string report_body(const UsageReport& report);

// The device the report names: discrete before integrated, then the most memory, the later on a tie.
UsageGpu report_gpu(const std::vector<ReportDevice>& devices);

// The address reports go to, fixed for the process; none when this build never reports. `env_value`
// is TARN_RS_USAGE_URL (none when unset or not UTF-8).
std::optional<std::string> ping_url(std::string_view default_base, std::optional<std::string_view> env_value);

// The standard reason phrase of an HTTP status; empty for a status without one.
std::string_view reason_phrase(long status);
// "503 Service Unavailable", or the number alone when the status has no standard phrase.
std::string status_text(long status);

// What a server answered: its status, and for a refusal (4xx but 429) the start of its body.
struct Answer {
  long status = 0;
  std::string body;
};

// Only this much of a refusal's body is read, so a hostile server cannot flood memory or the log.
inline constexpr size_t kRefusalBodyBytes = 4096;

// The report's HTTP client: no redirects followed, a connect and a whole-exchange time limit.
class ReportClient {
 public:
  ReportClient(std::chrono::milliseconds connect_timeout, std::chrono::milliseconds request_timeout,
               std::string user_agent);

  // POSTs `body` as application/json. An error when no answer came (bad address, refused
  // connection, time-out, broken exchange); one of kind "cancelled" when `token` fired first.
  Result<Answer> post(const std::string& url, std::string_view body, const rt::CancellationToken& token) const;

 private:
  runtime::downloader::Client client_;
  std::chrono::milliseconds request_timeout_;
  std::string user_agent_;
};

}  // namespace tarn_core::usage
