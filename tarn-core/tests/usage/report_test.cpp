/*
 * Table and golden tests for the usage report's pure helpers. They cover choosing the GPU entry
 * from a device list, building the ping URL from a base and an optional override, turning an HTTP
 * status into log text, and serialising a report and the overview. Each table loops over its cases
 * under SCOPED_TRACE, so a failure names its case. The goldens compare exact dumped strings, so
 * they also pin key order, number form and which keys are left out.
 */
#include "tarn_core/usage/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tarn_core/time_text.h"

namespace tarn_core::usage {
namespace {


// One GiB in bytes; totals are built from it so the expected vramGb values read as gigabytes.
constexpr uint64_t kGiB = uint64_t{1} << 30;

ReportDevice device(std::string vendor, uint64_t total, bool integrated) {
  return ReportDevice{std::move(vendor), total, integrated};
}

// The cases fix the choice. Any discrete device beats any integrated one, whatever the order. The
// largest total wins among the candidates, and an equal total goes to the device listed later.
// Integrated devices are used only when none is discrete. A vendor not matched exactly against the
// known lower-case names is reported as "other".
TEST(UsageReport, GpuChoiceTable) {
  struct Case {
    std::string name;
    std::vector<ReportDevice> devices;
    std::string want_json;
  };
  // Rounding examples: kGiB / 4 is exactly 0.25 GiB and gives 0.3, while one byte less gives 0.2.
  // 6138 MiB is about 5.994 GiB and gives 6.0. A total of 0 drops vramGb instead of sending 0.0.
  const std::vector<Case> cases = {
      {"no device", {}, R"({"vendor":"none"})"},
      {"discrete before a larger integrated", {device("intel", 16 * kGiB, true), device("nvidia", 8 * kGiB, false)},
       R"({"vendor":"nvidia","vramGb":8.0})"},
      {"discrete listed first still wins", {device("amd", 8 * kGiB, false), device("intel", 16 * kGiB, true)},
       R"({"vendor":"amd","vramGb":8.0})"},
      {"the most memory among discrete", {device("nvidia", 24 * kGiB, false), device("amd", 12 * kGiB, false)},
       R"({"vendor":"nvidia","vramGb":24.0})"},
      {"a tie goes to the later", {device("nvidia", 8 * kGiB, false), device("amd", 8 * kGiB, false)},
       R"({"vendor":"amd","vramGb":8.0})"},
      {"integrated only", {device("intel", 2 * kGiB, true), device("apple", 4 * kGiB, true)},
       R"({"vendor":"apple","vramGb":4.0})"},
      {"the engine's vulkan vendor", {device("vulkan", 12 * kGiB, false)}, R"({"vendor":"other","vramGb":12.0})"},
      {"vendor compared exactly", {device("NVIDIA", 12 * kGiB, false)}, R"({"vendor":"other","vramGb":12.0})"},
      {"7.996 GiB rounds to 8.0", {device("nvidia", static_cast<uint64_t>(7.996 * kGiB), false)},
       R"({"vendor":"nvidia","vramGb":8.0})"},
      {"a half rounds away from zero", {device("amd", kGiB / 4, false)}, R"({"vendor":"amd","vramGb":0.3})"},
      {"just below a half rounds down", {device("amd", kGiB / 4 - 1, false)}, R"({"vendor":"amd","vramGb":0.2})"},
      {"a fraction keeps one decimal", {device("nvidia", 6138ull << 20, false)}, R"({"vendor":"nvidia","vramGb":6.0})"},
      {"no total leaves vramGb out", {device("nvidia", 0, false)}, R"({"vendor":"nvidia"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the compact dump also checks that vramGb is absent where expected and is printed
    // with one decimal.
    EXPECT_EQ(to_json(report_gpu(c.devices)).dump(), c.want_json);
  }
}

// The base is trimmed and its trailing slashes stripped before /v1/ping is added; a base that ends
// up empty gives no URL. A set override wins over the base. Empty, blank or off in any case, after
// trimming, turns sending off. Any other value is returned trimmed but otherwise as written, with
// no path added, even when the base is empty.
TEST(UsageReport, PingUrlTable) {
  struct Case {
    std::string base;
    std::optional<std::string> env;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://api.tarn.invalid", std::nullopt, "https://api.tarn.invalid/v1/ping"},
      {" https://api.tarn.invalid/// ", std::nullopt, "https://api.tarn.invalid/v1/ping"},
      {"https://api.tarn.invalid/base/", std::nullopt, "https://api.tarn.invalid/base/v1/ping"},
      {"", std::nullopt, std::nullopt},
      {" / ", std::nullopt, std::nullopt},
      {"https://api.tarn.invalid", std::string("OFF"), std::nullopt},
      {"https://api.tarn.invalid", std::string("  off "), std::nullopt},
      {"https://api.tarn.invalid", std::string("oFf"), std::nullopt},
      {"https://api.tarn.invalid", std::string("   "), std::nullopt},
      {"https://api.tarn.invalid", std::string(""), std::nullopt},
      {"https://api.tarn.invalid", std::string("\xE3\x80\x80off\t"), std::nullopt},
      {"https://api.tarn.invalid", std::string(" http://127.0.0.1:9/ping/ "), "http://127.0.0.1:9/ping/"},
      {"https://api.tarn.invalid", std::string("offline"), "offline"},
      {"", std::string("not a url"), "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " | " + c.env.value_or("<unset>"));
    // A set case views the stored string in place; nullopt stands for an unset variable.
    EXPECT_EQ(ping_url(c.base, c.env ? std::optional<std::string_view>(*c.env) : std::nullopt), c.want);
  }
}

// Known codes get their standard reason phrase after the number; codes without one, such as 299
// and 599, give just the number.
TEST(UsageReport, StatusTextTable) {
  const std::vector<std::pair<long, std::string>> cases = {
      {204, "204 No Content"},          {302, "302 Found"},
      {404, "404 Not Found"},           {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"}, {418, "418 I'm a teapot"},
      {299, "299"},                     {599, "599"},
  };
  for (const auto& [status, want] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(status_text(status), want);
  }
}

// Pins the request body byte for byte: key order install, version, os, channel, gpu, tools, with
// os given as Windows.
TEST(UsageReport, WireFormGolden) {
  UsageReport r;
  r.install = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.version = "0.5.52";
  r.channel = "stable";
  r.gpu = UsageGpu{"nvidia", 24.0};
  // Inserted with video.clip first, yet the golden lists models.download first: tools come out
  // ordered by name.
  r.tools = {{"video.clip", {3, 1}}, {"models.download", {2, 0}}};
  EXPECT_EQ(report_body(r),
            R"({"install":"0f8fad5b-d9cb-469f-a165-70867728950e","version":"0.5.52","os":"Windows",)"
            R"("channel":"stable","gpu":{"vendor":"nvidia","vramGb":24.0},)"
            R"("tools":{"models.download":{"uses":2,"failed":0},"video.clip":{"uses":3,"failed":1}}})");
  // Before the inventory is known there is no "gpu" at all; no counts still send "tools".
  r.gpu.reset();
  r.tools.clear();
  EXPECT_EQ(report_body(r), R"({"install":"0f8fad5b-d9cb-469f-a165-70867728950e","version":"0.5.52",)"
                            R"("os":"Windows","channel":"stable","tools":{}})");
}

// The overview puts enabled, sends and lastSent before the report under "next". lastSent keeps the
// milliseconds it was parsed with, and a gpu of vendor none carries no vramGb.
TEST(UsageReport, OverviewGolden) {
  UsageOverview o;
  o.enabled = false;
  o.sends = true;
  o.last_sent = time_text::parse_rfc3339("2026-12-14T16:05:33.123Z");
  o.next.install = "i";
  o.next.version = "0.5.52";
  o.next.channel = "dev";
  o.next.gpu = UsageGpu{"none", std::nullopt};
  o.next.tools = {{"train.run", {1, 1}}};
  EXPECT_EQ(to_json(o).dump(2),
            "{\n"
            "  \"enabled\": false,\n"
            "  \"sends\": true,\n"
            "  \"lastSent\": \"2026-12-14T16:05:33.123Z\",\n"
            "  \"next\": {\n"
            "    \"install\": \"i\",\n"
            "    \"version\": \"0.5.52\",\n"
            "    \"os\": \"Windows\",\n"
            "    \"channel\": \"dev\",\n"
            "    \"gpu\": {\n"
            "      \"vendor\": \"none\"\n"
            "    },\n"
            "    \"tools\": {\n"
            "      \"train.run\": {\n"
            "        \"uses\": 1,\n"
            "        \"failed\": 1\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // Without a last send the key stays in the overview as null instead of being left out.
  o.last_sent.reset();
  EXPECT_TRUE(to_json(o)["lastSent"].is_null());
}

}  // namespace
}  // namespace tarn_core::usage
