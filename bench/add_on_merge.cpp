// Merging a 1 GB F16 base with a 90 MB LoRA add-on against `dd` writing the same number of bytes
// to the same disk, in one run. Both count the time until the bytes are on disk (fdatasync).
// Target: the merge writes at least as fast as dd (ratio >= 1) in the first round of a fresh
// process, which is what a user meets: fresh memory, and a cold page cache for the output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tarn_core/runtime/add_on.h"

namespace {

namespace fs = std::filesystem;
namespace add_on = tarn_core::runtime::add_on;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool sync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int base_mb = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int add_on_mb = argc > 2 ? std::atoi(argv[2]) : 90;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  std::random_device rd;
  // Beside the build, on the disk the application's home would use, not on a memory file system.
  const fs::path dir = fs::current_path() / ("bench-add-on-" + std::to_string(rd()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string make = "/usr/bin/python3 " TARN_SOURCE_DIR "/tarn-core/tests/data/make_add_on.py " +
                           dir.string() + " --bench " + std::to_string(base_mb) + " " + std::to_string(add_on_mb);
  std::printf("generating inputs: %s\n", make.c_str());
  std::fflush(stdout);
  if (std::system(make.c_str()) != 0) return 2;
  const fs::path base = dir / "base.gguf";
  const fs::path lora = dir / "lora.safetensors";
  // The generator's writes are flushed first so the first round does not pay for them.
  if (!sync_file(base) || !sync_file(lora)) return 2;
  std::printf("base %.1f MB, add-on %.1f MB, %u logical processors\n", fs::file_size(base) / 1e6,
              fs::file_size(lora) / 1e6, add_on::worker_count());

  std::vector<double> merge_s, dd_s;
  uint64_t out_bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path out = dir / "merged.safetensors";
    auto t = Clock::now();
    auto r = add_on::merge(base, lora, 1.0, out);
    if (!r.ok()) {
      std::fprintf(stderr, "merge failed: %s\n", r.error().full().c_str());
      return 2;
    }
    if (!sync_file(out)) return 2;
    merge_s.push_back(seconds_since(t));
    out_bytes = fs::file_size(out);
    fs::remove(out);

    const fs::path dd_out = dir / "dd.bin";
    const std::string dd = "dd if=/dev/zero of=" + dd_out.string() + " bs=1M count=" +
                           std::to_string((out_bytes + (1 << 20) - 1) >> 20) + " conv=fdatasync status=none";
    t = Clock::now();
    if (std::system(dd.c_str()) != 0) return 2;
    dd_s.push_back(seconds_since(t));
    fs::remove(dd_out);
    std::printf("round %d: merge %.3f s (%.0f MB/s), dd %.3f s (%.0f MB/s)\n", round + 1, merge_s.back(),
                out_bytes / merge_s.back() / 1e6, dd_s.back(), out_bytes / dd_s.back() / 1e6);
  }
  const double ratio = dd_s.front() / merge_s.front();
  std::sort(merge_s.begin(), merge_s.end());
  std::sort(dd_s.begin(), dd_s.end());
  const double m = merge_s[merge_s.size() / 2];
  const double d = dd_s[dd_s.size() / 2];
  std::printf("median of the rounds: merge %.0f MB/s, dd %.0f MB/s, ratio %.2f\n", out_bytes / m / 1e6,
              out_bytes / d / 1e6, d / m);
  std::printf("first round: merge/dd speed ratio %.2f (target >= 1): %s\n", ratio, ratio >= 1.0 ? "met" : "NOT met");
  return ratio >= 1.0 ? 0 : 1;
}
