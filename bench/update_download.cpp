// A 1 GiB installer from a loopback nginx through the updater's download and its read-back check,
// against `curl -o` and then `sha256sum` of the same file in the same run. Passes when ours reaches
// 0.9 of that pair's throughput.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tarn-core/tests/runtime/http_servers.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/update/source.h"
#include "tarn_core/update/updater.h"

namespace fs = std::filesystem;
namespace update = tarn_core::update;
using Clock = std::chrono::steady_clock;

namespace {

// 2^30 bytes, so the GiB/s figures below are just 1 divided by the seconds.
constexpr uint64_t kBytes = 1ULL << 30;
// The best of three rounds is kept for each side, so one round slowed by caching or scheduling
// does not decide the result.
constexpr int kRounds = 3;
constexpr double kWanted = 0.9;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  // A runtime is set as current before the updater is created and any download runs.
  tarn_core::rt::set_current(tarn_core::rt::Runtime::create());
  tarn_test::TempDir served;
  tarn_test::TempDir out;
  tarn_test::write_pattern_file(served / "setup.exe", kBytes);
  update::source::Release release;
  release.size = kBytes;
  // The expected digest is taken from the served file itself, so both sides are checked against
  // the same value.
  release.sha256 = update::source::sha256_file(served / "setup.exe").value();
  tarn_test::Nginx nginx(served.path());
  const std::string url = nginx.url("/setup.exe");
  update::source::SourceOptions options;
  // The env lookup returns nothing for every name, so the source's options pick up no settings
  // from the process environment.
  options.env = [](const char*) { return std::optional<std::string>(); };
  auto updater = update::updater::Updater::create(std::make_shared<update::source::UpdateSource>(nullptr, options),
                                                  out / "staging");

  double best_peer = 1e9, best_ours = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(out / "curl.exe");
    ::sync();  // each run starts without the previous one's pages still being written back
    auto t = Clock::now();
    const std::string cmd = "curl -s -o '" + (out / "curl.exe").string() + "' '" + url + "' && sha256sum '" +
                            (out / "curl.exe").string() + "' > '" + (out / "sum").string() + "'";
    // sha256sum prints the digest first, so rfind(…, 0) == 0 checks that the sum file begins with
    // the expected hex digest; a failed command or a mismatch exits with 2.
    if (std::system(cmd.c_str()) != 0 || tarn_test::read_file(out / "sum").rfind(release.sha256, 0) != 0) {
      std::fprintf(stderr, "curl or sha256sum failed\n");
      return 2;
    }
    // The peer's time covers both curl and sha256sum, matching ours, which covers download and
    // read-back check.
    const double peer_s = seconds_since(t);
    best_peer = std::min(best_peer, peer_s);
    fs::remove(out / "curl.exe");

    fs::remove(out / "ours.exe");
    ::sync();
    t = Clock::now();
    float last_published = 0;
    auto got = update::updater::download_file(*updater, url, out / "ours.exe", tarn_core::rt::CancellationToken::none(),
                                              1, last_published, release.size);
    // The read-back check runs only after a successful download; otherwise the download's error is
    // carried into verified, so the message below reports it.
    auto verified = got.ok() ? update::source::verify_download(out / "ours.exe", release) : tarn_core::Result<void>(got.error());
    // A download that succeeded but did not end as Complete is reported as "stopped", since
    // verified is then ok.
    if (!got.ok() || *got != update::updater::Downloaded::Complete || !verified.ok()) {
      std::fprintf(stderr, "download failed: %s\n", verified.ok() ? "stopped" : verified.error().full().c_str());
      return 2;
    }
    // Time is taken only after the check passes; failed rounds have already exited.
    const double ours_s = seconds_since(t);
    best_ours = std::min(best_ours, ours_s);
    std::printf("round %d: curl -o and sha256sum %.2f s, download_file and verify_download %.2f s\n", round, peer_s,
                ours_s);
    fs::remove(out / "ours.exe");
  }
  const double gib = static_cast<double>(kBytes) / (1024.0 * 1024 * 1024);
  // Higher is better for ours: a peer time of 2.0 s against ours at 2.1 s gives 0.952, which
  // passes, while ours at 2.5 s gives 0.80 and exit code 1.
  const double ratio = best_peer / best_ours;
  std::printf("curl -o + sha256sum: %.2f s (%.2f GiB/s); download and check: %.2f s (%.2f GiB/s); ratio %.3f (need %.2f)\n",
              best_peer, gib / best_peer, best_ours, gib / best_ours, ratio, kWanted);
  return ratio >= kWanted ? 0 : 1;
}
