// Our 4K reconstruction of an 81-frame 832x480 MJPEG clip against ffmpeg's bicubic scale and MJPEG
// encode of the same clip to the same layout (4:4:4, as our quality-95 JPEGs), in one run: rounds
// of ours then the peer, back to back. Passes when the median of the rounds' ratios of wall times
// is at most 1.0.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn_core/processors.h"
#include "tarn_core/video/reconstruct.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 7;
constexpr double kAllowed = 1.0;

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarn-bench-reconstruct-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.avi";
  const std::string make_input = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=832x480:rate=16 -frames:v 81 "
                                 "-c:v mjpeg -q:v 3 '" + in.string() + "'";
  if (!run(make_input)) {
    std::fprintf(stderr, "could not make the input clip\n");
    return 2;
  }
  const std::string peer_cmd = "ffmpeg -nostdin -v error -y -threads 8 -i '" + in.string() +
                               "' -vf scale=3840:2160:flags=bicubic -pix_fmt yuvj444p -c:v mjpeg -q:v 2 '" +
                               (dir / "peer.avi").string() + "'";
  __builtin_cpu_init();
  std::printf("reconstruct: 81 frames 832x480 -> 3840x2160 (\"4k\"), %d rounds of ours then the peer\n", kRounds);
  std::printf("  input: %s\n  peer:  %s\n", make_input.c_str(), peer_cmd.c_str());
  std::printf("  %u logical processors for this process; the processor has AVX-512 (x86-64-v4): %s, AVX2: %s\n",
              tarn_core::processors::available(1), __builtin_cpu_supports("x86-64-v4") ? "yes" : "no",
              __builtin_cpu_supports("avx2") ? "yes" : "no");

  // Other work on the machine moves both figures; each round times the two back to back, and the
  // median of the rounds' ratios is the figure.
  std::vector<double> ratios;
  double best_ours = 1e9, best_peer = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(dir / "ours.avi");
    const double cpu0 = cpu_seconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    auto r = tarn_core::video::reconstruct::reconstruct(in, dir / "ours.avi", tarn_core::video::Resolution::K4,
                                                        nullptr, tarn_core::rt::CancellationToken::none());
    const auto t1 = Clock::now();
    const double cpu1 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    if (!r.ok()) {
      std::fprintf(stderr, "reconstruction failed: %s\n", r.error().full().c_str());
      return 2;
    }
    const bool peer = run(peer_cmd);
    const auto t2 = Clock::now();
    const double child1 = cpu_seconds(RUSAGE_CHILDREN);
    if (!peer) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 2;
    }
    const double a = std::chrono::duration<double>(t1 - t0).count();
    const double b = std::chrono::duration<double>(t2 - t1).count();
    std::printf("round %d: ours %.3f s (%.2f s of processor time), ffmpeg %.3f s (%.2f s), ratio %.2fx\n",
                round + 1, a, cpu1 - cpu0, b, child1 - child0, a / b);
    ratios.push_back(a / b);
    best_ours = std::min(best_ours, a);
    best_peer = std::min(best_peer, b);
  }
  const double m = median(ratios);
  std::printf("reconstruct 81 frames 832x480 -> 3840x2160: median ratio %.2fx (at most %.1fx); best ours %.3f s, "
              "best ffmpeg %.3f s, ratio of the bests %.2fx\n",
              m, kAllowed, best_ours, best_peer, best_ours / best_peer);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return m <= kAllowed ? 0 : 1;
}
