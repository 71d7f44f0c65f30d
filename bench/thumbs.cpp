// Thumbnails of 20 photos of 4000 x 3000 against python3-pil doing the same work (open, RGB, box
// resize into 160 x 120, JPEG at quality 80) in one run. Target: ratio (ours / PIL) at most 1.0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarn-core/tests/support/test_support.h"
#include "tarn_core/train/looks_thumbs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The peer script opens, converts, box-resizes and encodes each path given in argv. It writes the
// JPEG into an in-memory buffer, so no disk write is timed, and prints only the elapsed seconds,
// which main reads back with fscanf.
constexpr const char* kPil = R"(
import sys, time, io
from PIL import Image
paths = sys.argv[1:]
t = time.monotonic()
for p in paths:
    img = Image.open(p).convert("RGB")
    small = img.resize((160, 120), Image.BOX)
    small.save(io.BytesIO(), format="JPEG", quality=80)
print(time.monotonic() - t)
)";

}  // namespace

int main(int argc, char** argv) {
  // The photo count comes from the first argument, else 20; atoi gives 0 for non-numeric text, and
  // 0 means an empty run.
  const int photos = argc > 1 ? std::atoi(argv[1]) : 20;
  const tarn_test::TempDir temp;
  const fs::path& dir = temp.path();

  const std::string make = "/usr/bin/python3 -c 'import sys; from PIL import Image; "
                           "Image.effect_noise((4000, 3000), 64).convert(\"RGB\").save(sys.argv[1], quality=90)' " +
                           (dir / "photo.jpg").string();
  // One noise image is made once and then copied, so every input has the same content and size; a
  // failing generator command ends the run with exit code 2.
  if (std::system(make.c_str()) != 0) return 2;
  std::vector<std::string> paths;
  for (int i = 0; i < photos; ++i) {
    const fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
    fs::copy_file(dir / "photo.jpg", p);
    paths.push_back(p.string());
  }

  const auto start = Clock::now();
  // Only this call is timed; making and copying the photos happen before start.
  const auto got = tarn_core::train::looks::thumbs(paths);
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& t : got) {
    // Any thumbnail without a url ends the run with code 3, so a fast but broken result is never
    // reported as a timing.
    if (!t.url) return 3;
  }

  // The script holds no single quote, so wrapping it in single quotes hands it to the shell
  // unchanged.
  std::string cmd = "/usr/bin/python3 -c '" + std::string(kPil) + "'";
  for (const auto& p : paths) cmd += " " + p;
  FILE* pipe = popen(cmd.c_str(), "r");
  double pil = 0;
  if (!pipe || std::fscanf(pipe, "%lf", &pil) != 1) return 4;
  pclose(pipe);
  std::printf("thumbs of %d photos 4000x3000: tarn %.3f s, python3-pil %.3f s, ratio %.2f (target <= 1.0)\n", photos,
              ours, pil, ours / pil);
  return 0;
}
