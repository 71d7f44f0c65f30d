// Our 4K reconstruction of an 81-frame 832x480 MJPEG clip against ffmpeg's bicubic scale and MJPEG
// encode of the same clip, in one run; prints the ratio of wall times.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <algorithm>

#include "video/reconstruct.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

int main() {
  const fs::path dir = fs::temp_directory_path() / ("tarn-bench-reconstruct-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path in = dir / "in.avi";
  if (!run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=832x480:rate=16 -frames:v 81 -c:v mjpeg "
           "-q:v 3 '" + in.string() + "'")) {
    std::fprintf(stderr, "could not make the input clip\n");
    return 1;
  }

  // Other work on the machine moves both figures; alternate the two and keep each one's best.
  constexpr int kRounds = 3;
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(dir / "ours.avi");
    const auto t0 = Clock::now();
    auto r = tarn_core::video::reconstruct::reconstruct(
        in, dir / "ours.avi", tarn_core::video::Resolution::K4, nullptr,
        tarn_core::rt::CancellationToken::none());
    const auto t1 = Clock::now();
    if (!r.ok()) {
      std::fprintf(stderr, "reconstruction failed: %s\n", r.error().full().c_str());
      return 1;
    }
    const bool peer = run("ffmpeg -nostdin -v error -y -threads 8 -i '" + in.string() +
                          "' -vf scale=3840:2160:flags=bicubic -c:v mjpeg -q:v 2 '" +
                          (dir / "peer.avi").string() + "'");
    const auto t2 = Clock::now();
    if (!peer) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    const double a = std::chrono::duration<double>(t1 - t0).count();
    const double b = std::chrono::duration<double>(t2 - t1).count();
    std::printf("round %d: ours %.3f s, ffmpeg %.3f s, ratio %.2fx\n", round + 1, a, b, a / b);
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
  }
  std::printf("reconstruct 81 frames 832x480 -> 3840x2160: ours %.3f s, ffmpeg %.3f s, ratio %.2fx\n",
              ours, theirs, ours / theirs);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
