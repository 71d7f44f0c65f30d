// A 2 GiB download from a loopback nginx to disk with the SHA-256 check, against `curl -o` of the
// same file to the same folder in the same run. Passes when ours reaches 0.95 of curl's throughput.
// Then a model install of three 256 MiB files with its progress reported and published, against
// `curl -o` of the same three files; it passes at 0.90 of curl's throughput.
// `bench-downloader single` or `bench-downloader install` runs one of the two.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <vector>

#include "tarn-core/tests/runtime/http_servers.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/downloader.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/runtime/manager.h"

namespace fs = std::filesystem;
using namespace tarn_core::runtime;
using Clock = std::chrono::steady_clock;

namespace {

// Two GiB, served and downloaded in each of five rounds; only the best time of each side is
// compared.
constexpr uint64_t kBytes = 2ULL * 1024 * 1024 * 1024;
constexpr int kRounds = 5;
// The ratio is curl's best time over ours, so with curl at 2.00 s ours passes up to 2.00 / 0.95 ≈
// 2.105 s.
constexpr double kWanted = 0.95;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Other work on the machine moves both figures; each line says how busy it was.
double load_now() {
  double load[1] = {0};
  // getloadavg reports how many samples it filled; -1 is printed when the one-minute load is
  // unavailable.
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

constexpr uint64_t kModelFileBytes = 256ULL * 1024 * 1024;
constexpr int kInstallRounds = 3;
constexpr double kInstallWanted = 0.90;

// Gives 0 when the install keeps up with curl.
int install_case() {
  tarn_test::TempDir served;
  const std::vector<std::string> files = {"main.safetensors", "vae.safetensors", "encoder.safetensors"};
  std::string artifacts;
  for (size_t i = 0; i < files.size(); ++i) {
    {
      std::ofstream f(served / files[i], std::ios::binary);
      // Each file repeats its own 1 MiB pattern (seed 7, 8, 9) 256 times, so the three files and
      // their digests differ.
      std::string block = tarn_test::pattern_bytes(1 << 20, static_cast<unsigned>(i + 7));
      for (uint64_t k = 0; k < kModelFileBytes / block.size(); ++k) {
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    // "@" stands where the server's address goes: it is only known once nginx serves the folder,
    // after every file and digest exists.
    artifacts += std::string(i ? ", " : "") + "{\"file\": \"" + files[i] + "\", \"url\": \"@" + files[i] +
                 "\", \"sha256\": \"" + downloader::file_digest(served / files[i]).value() +
                 "\", \"bytes\": " + std::to_string(kModelFileBytes) + "}";
  }
  tarn_test::Nginx nginx(served.path());
  // Each pass replaces the first remaining "@" with the server's root URL, so "@vae.safetensors"
  // becomes that URL followed by the file name.
  for (size_t at = artifacts.find('@'); at != std::string::npos; at = artifacts.find('@')) {
    artifacts.replace(at, 1, nginx.url("/"));
  }
  const std::string catalog = R"({"schema": 2, "models": [{"id": "three", "family": "fam", "task": "video", "artifacts": [)" +
                              artifacts + "]}]}";
  const std::string engines = R"({"components": {"sd": {"version": "S1", "backends": {"cpu": []}}}})";

  double best_curl = 1e9, best_ours = 1e9;
  for (int round = 0; round < kInstallRounds; ++round) {
    // A fresh home each round, so the install starts with none of the three files present.
    tarn_test::TempDir home;
    // Records the cpu sd engine as installed at S1, the version the engines description asks for.
    tarn_test::write_file(home / "runtime/bin/cpu/sd/installed.json", R"({"component": "sd", "version": "S1"})");
    ::sync();
    auto t = Clock::now();
    for (const auto& f : files) {
      std::string cmd = "curl -s -o '" + (home / f).string() + "' '" + nginx.url("/" + f) + "'";
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "curl failed\n");
        return 2;
      }
    }
    const double curl_s = seconds_since(t);
    best_curl = std::min(best_curl, curl_s);
    // curl's copies are removed before the install round starts.
    for (const auto& f : files) fs::remove(home / f);

    tarn_core::runtime::gpu_inventory::GpuInventory::Options g;
    // A probe that runs nothing and returns an empty result stands in for GPU detection.
    g.probe = [](const std::string&, const tarn_core::runtime::gpu_inventory::EnginePath&,
                 const tarn_core::rt::CancellationToken&) { return tarn_core::runtime::gpu_inventory::ProbeResult{}; };
    ModelRegistry::Options r;
    // Every environment lookup gives no value, so the machine's variables do not reach the
    // registry.
    r.env = [](const char*) { return std::optional<std::string>(); };
    auto parts = RuntimeParts::load_from(tarn_core::Paths::at(home.path()), catalog, engines, r,
                                         tarn_core::runtime::gpu_inventory::GpuInventory::create(g));
    if (!parts.ok()) {
      std::fprintf(stderr, "parts: %s\n", parts.error().full().c_str());
      return 2;
    }
    RuntimeOptions o;
    o.backend_preset = Backend::Cpu;
    auto manager = RuntimeManager::create(std::move(parts).value(), std::move(o));
    ::sync();
    t = Clock::now();
    // The progress reporter is passed so the timed path includes reporting and publishing
    // progress.
    auto installed = manager->install_model("three", manager->progress_reporter("three"),
                                            tarn_core::rt::CancellationToken::none());
    const double ours_s = seconds_since(t);
    // A successful result of false means the install did not finish; it is reported as cancelled.
    if (!installed.ok() || !*installed) {
      std::fprintf(stderr, "install failed: %s\n", installed.ok() ? "cancelled" : installed.error().full().c_str());
      return 2;
    }
    best_ours = std::min(best_ours, ours_s);
    std::printf("install round %d: curl %.2f s, install_model %.2f s (load %.2f)\n", round, curl_s, ours_s,
                load_now());
    std::fflush(stdout);
  }
  // With curl's best at 3.0 s and ours at 3.2 s the ratio is 0.9375, which meets 0.90.
  const double ratio = best_curl / best_ours;
  std::printf("curl -o of 3 files: %.2f s; install_model: %.2f s; ratio %.3f (need %.2f; load %.2f)\n", best_curl,
              best_ours, ratio, kInstallWanted, load_now());
  return ratio >= kInstallWanted ? 0 : 1;
}

// Gives 0 when the checked download of one big file keeps up with curl.
int single_case() {
  tarn_test::TempDir served;
  tarn_test::TempDir out;
  tarn_test::write_pattern_file(served / "big.bin", kBytes);
  // The digest is taken once from the served file and handed to every download for the SHA-256
  // check.
  const std::string sha = downloader::file_digest(served / "big.bin").value();
  tarn_test::Nginx nginx(served.path());
  const std::string url = nginx.url("/big.bin");
  // One client serves all five rounds.
  auto client = downloader::client();

  double best_curl = 1e9, best_ours = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(out / "curl.bin");
    ::sync();  // each run starts without the previous one's pages still being written back
    auto t = Clock::now();
    std::string cmd = "curl -s -o '" + (out / "curl.bin").string() + "' '" + url + "'";
    // curl exits 0 on a short transfer too, so the size is checked as well.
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
    // Only a full download counts; any other outcome stops the bench with 2.
    if (!r.ok() || *r != downloader::DownloadOutcome::Downloaded) {
      std::fprintf(stderr, "download failed: %s\n", r.ok() ? "unexpected outcome" : r.error().full().c_str());
      return 2;
    }
    const double ours_s = seconds_since(t);
    best_ours = std::min(best_ours, ours_s);
    std::printf("round %d: curl %.2f s, ours %.2f s (load %.2f)\n", round, curl_s, ours_s, load_now());
    std::fflush(stdout);
    fs::remove(out / "ours.bin");
  }
  const double gib = static_cast<double>(kBytes) / (1024.0 * 1024 * 1024);
  const double ratio = best_curl / best_ours;
  std::printf(
      "curl -o: %.2f s (%.2f GiB/s); download with SHA-256: %.2f s (%.2f GiB/s); ratio %.3f (need %.2f; load %.2f)\n",
      best_curl, gib / best_curl, best_ours, gib / best_ours, ratio, kWanted, load_now());
  std::fflush(stdout);
  return ratio >= kWanted ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  tarn_core::rt::set_current(tarn_core::rt::Runtime::create());
  // With no argument both cases run.
  const char* only = argc > 1 ? argv[1] : "";
  if (*only && std::strcmp(only, "single") != 0 && std::strcmp(only, "install") != 0) {
    std::fprintf(stderr, "usage: bench-downloader [single|install]\n");
    return 2;
  }
  // A skipped case counts as 0; the larger code wins, so 2 (a setup failure) outranks 1 (too
  // slow).
  const int single = std::strcmp(only, "install") == 0 ? 0 : single_case();
  const int install = std::strcmp(only, "single") == 0 ? 0 : install_case();
  return std::max(single, install);
}
