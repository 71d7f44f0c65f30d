// The stand-in usage endpoint (tests/fakes/usage_collector.py).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../runtime/http_servers.h"
#include "support/test_support.h"

namespace tarn_test {

class UsageCollector {
 public:
  // `answers`: one entry per request, as the script's usage text says ("204", "404:Nope:gone",
  // "delay:S:REST", "hang").
  explicit UsageCollector(std::vector<std::string> answers) : child_(argv(record_file(), std::move(answers)), true) {
    port_ = std::stoi(child_.read_line());
  }
  std::string url(const std::string& path = "/v1/ping") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request so far, in arrival order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    const std::string text = read_file(record_file());
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      if (end == std::string::npos) break;  // a line still being written
      out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  bool wait_for(size_t n) const {
    return eventually([&] { return requests().size() >= n; });
  }

 private:
  std::filesystem::path record_file() const { return dir_ / "requests.jsonl"; }
  static std::vector<std::string> argv(const std::filesystem::path& record, std::vector<std::string> answers) {
    std::vector<std::string> a = {"python3", std::string(TARN_SOURCE_DIR) + "/tests/fakes/usage_collector.py",
                                  record.string()};
    a.insert(a.end(), answers.begin(), answers.end());
    return a;
  }

  TempDir dir_;
  Child child_;
  int port_ = 0;
};

}  // namespace tarn_test
