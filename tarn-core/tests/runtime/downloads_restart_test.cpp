// A download that outlives its process: the whole back end in tarn-fake-app, killed mid-file and
// started again on the same home, against nginx.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process_support.h"
#include "runtime/http_servers.h"
#include "support/test_support.h"
#include "tarn_core/runtime/downloader.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarn_test::eventually;

// One tarn-fake-app run whose output lines are gathered by a thread of their own, so a quiet child
// never blocks the test; the destructor kills it with SIGKILL.
class AppRun {
 public:
  explicit AppRun(std::vector<std::string> argv)
      : child_(std::make_unique<tarn_test::Child>(std::move(argv), true)), lines_(std::make_shared<Lines>()) {
    reader_ = std::thread([child = child_.get(), lines = lines_] {
      for (;;) {
        std::string line = child->read_line();
        std::lock_guard lk(lines->m);
        if (line.empty()) return;
        lines->all.push_back(std::move(line));
      }
    });
  }
  ~AppRun() { kill(); }

  void kill() {
    // The pipe closes with the child, which ends the reader.
    child_.reset();
    if (reader_.joinable()) reader_.join();
  }
  bool saw(const std::string& text) const {
    std::lock_guard lk(lines_->m);
    return std::any_of(lines_->all.begin(), lines_->all.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string output() const {
    std::lock_guard lk(lines_->m);
    std::string out;
    for (const auto& l : lines_->all) out += l + "\n";
    return out;
  }

 private:
  struct Lines {
    std::mutex m;
    std::vector<std::string> all;
  };
  std::unique_ptr<tarn_test::Child> child_;
  std::shared_ptr<Lines> lines_;
  std::thread reader_;
};

uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(DownloadRestart, TheNextRunPicksTheDownloadUpThroughTheService) {
  const fs::path program = tarn_test::fake("tarn-fake-app");
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";
  tarn_test::TempDir served, temp;
  constexpr size_t kBytes = 3000000;
  tarn_test::write_file(served / "big.safetensors", tarn_test::pattern_bytes(kBytes, 7));
  tarn_test::make_zip(served / "sd.zip", R"([{"name": "sd-cli.exe", "data": "sd"}])");
  tarn_test::Nginx nginx(served.path(), "512k");
  const std::string digest = tarn_core::runtime::downloader::file_digest(served / "big.safetensors").value();
  tarn_test::write_file(temp / "catalog.json",
                        fmt::format(R"({{"schema": 2, "models": [{{"id": "big", "family": "fam", "task": "video",
    "artifacts": [{{"file": "big.safetensors", "url": "{}", "sha256": "{}", "bytes": {}}}]}}]}})",
                                    nginx.url("/slow/big.safetensors"), digest, kBytes));
  tarn_test::write_file(
      temp / "engines.json",
      fmt::format(R"({{"components": {{"sd": {{"version": "S1", "backends": {{"cpu": [{{"name": "sd.zip",
    "url": "{}", "sha256": "{}", "bytes": {}}}]}}}}}}}})",
                  nginx.url("/sd.zip"), tarn_core::runtime::downloader::file_digest(served / "sd.zip").value(),
                  fs::file_size(served / "sd.zip")));
  const fs::path home = temp / "home";
  const fs::path file = home / "models/fam/big.safetensors";
  const fs::path part = tarn_core::runtime::downloader::with_suffix(file, ".part");
  auto run = [&](const std::string& resume_ms, std::vector<std::string> extra) {
    std::vector<std::string> argv = {program.string(), "app", home.string(), (temp / "catalog.json").string(),
                                     (temp / "engines.json").string(), resume_ms};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<AppRun>(std::move(argv));
  };

  // The first run downloads through the service and is killed inside the file.
  auto first = run("3600000", {"big"});
  ASSERT_TRUE(eventually([&] { return size_or_zero(part) > 200000; }, 60s)) << first->output();
  first->kill();
  ASSERT_FALSE(fs::exists(file));
  const uint64_t kept = size_or_zero(part);
  ASSERT_GT(kept, 0u);
  EXPECT_TRUE(first->saw(R"("downloadingModels":["big"])")) << first->output();

  // The second run, told nothing, finds the part after its resume delay and finishes the file.
  auto second = run("300", {});
  ASSERT_TRUE(eventually([&] { return fs::exists(file) && !fs::exists(part); }, 60s)) << second->output();
  EXPECT_EQ(tarn_core::runtime::downloader::file_digest(file).value(), digest);
  EXPECT_TRUE(eventually([&] { return fs::exists(tarn_core::runtime::downloader::with_suffix(file, ".json")); }));
  EXPECT_TRUE(second->saw(R"("kind":"download_resumed","modelId":"big")")) << second->output();
  // Through the service: its library lists show the download, and the manager's own map never does.
  EXPECT_TRUE(second->saw(R"("downloadingModels":["big"])")) << second->output();
  EXPECT_FALSE(second->saw(R"("downloads":{"big")")) << second->output();
  EXPECT_NE(nginx.access_log().find(fmt::format("206 bytes={}-", kept)), std::string::npos) << nginx.access_log();
}

}  // namespace
