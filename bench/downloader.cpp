// A 2 GiB download from a loopback nginx to disk with the SHA-256 check, against `curl -o` of the
// same file to the same folder in the same run. Passes when ours reaches 0.95 of curl's throughput.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "tarn-core/tests/runtime/http_servers.h"
#include "rt/task.h"
#include "runtime/downloader.h"

namespace fs = std::filesystem;
using namespace tarn_core::runtime;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kBytes = 2ULL * 1024 * 1024 * 1024;
constexpr int kRounds = 5;
constexpr double kWanted = 0.95;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  tarn_core::rt::set_current(tarn_core::rt::Runtime::create());
  tarn_test::TempDir served;
  tarn_test::TempDir out;
  tarn_test::write_pattern_file(served / "big.bin", kBytes);
  const std::string sha = downloader::file_digest(served / "big.bin").value();
  tarn_test::Nginx nginx(served.path());
  const std::string url = nginx.url("/big.bin");
  auto client = downloader::client();

  double best_curl = 1e9, best_ours = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(out / "curl.bin");
    ::sync();  // each run starts without the previous one's pages still being written back
    auto t = Clock::now();
    std::string cmd = "curl -s -o '" + (out / "curl.bin").string() + "' '" + url + "'";
    if (std::system(cmd.c_str()) != 0 || fs::file_size(out / "curl.bin") != kBytes) {
      std::fprintf(stderr, "curl failed\n");
      return 2;
    }
    const double curl_s = seconds_since(t);
    best_curl = std::min(best_curl, curl_s);
    fs::remove(out / "curl.bin");

    fs::remove(out / "ours.bin");
    ::sync();
    t = Clock::now();
    auto r = downloader::download(*client, url, out / "ours.bin", sha, kBytes, {},
                                  tarn_core::rt::CancellationToken::none());
    if (!r.ok() || *r != downloader::DownloadOutcome::Downloaded) {
      std::fprintf(stderr, "download failed: %s\n", r.ok() ? "unexpected outcome" : r.error().full().c_str());
      return 2;
    }
    best_ours = std::min(best_ours, seconds_since(t));
    std::printf("round %d: curl %.2f s, ours %.2f s\n", round, curl_s, seconds_since(t));
    fs::remove(out / "ours.bin");
  }
  const double gib = static_cast<double>(kBytes) / (1024.0 * 1024 * 1024);
  const double ratio = best_curl / best_ours;
  std::printf("curl -o: %.2f s (%.2f GiB/s); download with SHA-256: %.2f s (%.2f GiB/s); ratio %.3f (need %.2f)\n",
              best_curl, gib / best_curl, best_ours, gib / best_ours, ratio, kWanted);
  return ratio >= kWanted ? 0 : 1;
}
