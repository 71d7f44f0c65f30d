// Reading a real-size GGUF header (128,000 tokens, 280,000 merges) against a naive std::ifstream
// reader that allocates every string, in one run. Target: at most half the peer's time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "tarn_core/runtime/gguf.h"

namespace {

namespace fs = std::filesystem;
namespace gguf = tarn_core::runtime::gguf;

fs::path g_file;

// The peer: reads field by field from an ifstream and allocates every string it meets.
struct NaiveReader {
  std::ifstream in;
  // Total length of the strings met inside arrays; those strings are read and counted but not
  // kept.
  size_t string_bytes = 0;

  explicit NaiveReader(const fs::path& p) : in(p, std::ios::binary) {}
  template <class T>
  T get() {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    if (!in) throw std::runtime_error("short read");
    return v;
  }
  // Reads a 64-bit length and then that many bytes into a newly allocated string.
  std::string str() {
    const auto n = get<uint64_t>();
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    if (!in) throw std::runtime_error("short read");
    return s;
  }
  void value(uint32_t t, std::map<std::string, std::variant<int64_t, double, std::string>>& out,
             const std::string& key) {
    // Byte widths indexed by the type code t; codes 8 and 9 hold 0 because they take the string
    // and array branches instead.
    static const int width[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    if (t == 8) {
      out[key] = str();
    } else if (t == 9) {
      const auto et = get<uint32_t>();
      const auto n = get<uint64_t>();
      for (uint64_t i = 0; i < n; ++i) {
        if (et == 8) {
          string_bytes += str().size();
        } else {
          // Each non-string element is read through a fresh buffer of its width and dropped.
          std::string skip(width[et], '\0');
          in.read(skip.data(), width[et]);
        }
      }
    } else {
      // Only the first width[t] bytes of this zeroed 64-bit value are filled, so a narrower field
      // is stored widened to int64.
      int64_t v = 0;
      in.read(reinterpret_cast<char*>(&v), width[t]);
      out[key] = v;
    }
  }
  size_t run() {
    std::map<std::string, std::variant<int64_t, double, std::string>> meta;
    char magic[4];
    in.read(magic, 4);
    get<uint32_t>();
    const auto tensors = get<uint64_t>();
    const auto kvs = get<uint64_t>();
    for (uint64_t i = 0; i < kvs; ++i) {
      std::string key = str();
      value(get<uint32_t>(), meta, key);
    }
    std::vector<std::string> names;
    // Each tensor entry is a name, a dimension count, that many 64-bit dimensions, then a 32-bit
    // and a 64-bit field that are skipped.
    for (uint64_t i = 0; i < tensors; ++i) {
      names.push_back(str());
      const auto nd = get<uint32_t>();
      for (uint32_t d = 0; d < nd; ++d) get<uint64_t>();
      get<uint32_t>();
      get<uint64_t>();
    }
    // The sum depends on every count gathered, and the benchmark passes it to DoNotOptimize so the
    // reading is not dropped.
    return meta.size() + names.size() + string_bytes;
  }
};

void BM_Tarn(benchmark::State& state) {
  for (auto _ : state) {
    auto f = gguf::GgufFile::read(g_file);
    if (!f) {
      // A failed read ends this benchmark with the error text instead of timing anything.
      state.SkipWithError(f.error().full().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->tensors.size());
  }
}

void BM_NaiveIfstream(benchmark::State& state) {
  for (auto _ : state) {
    NaiveReader r(g_file);
    benchmark::DoNotOptimize(r.run());
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  // Keeps milliseconds of real time per iteration for each benchmark name: 2.4 s over 120
  // iterations gives 20 ms. Aggregate rows are skipped.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ms[r.benchmark_name()] = r.real_accumulated_time * 1e3 / static_cast<double>(r.iterations);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("tarn-bench-gguf-" + std::to_string(rd()));
  const std::string cmd = std::string("python3 ") + TARN_SOURCE_DIR +
                          "/tarn-core/tests/data/make_gguf.py " + dir.string() + " --bench";
  if (std::system(cmd.c_str()) != 0) {
    std::cerr << "could not write the benchmark file\n";
    return 1;
  }
  g_file = dir / "bench.gguf";

  benchmark::RegisterBenchmark("gguf/tarn", BM_Tarn)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("gguf/naive_ifstream", BM_NaiveIfstream)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // operator[] yields 0 for a benchmark that did not run, for example one excluded by a filter,
  // and the ratio line is then left out.
  const double ours = reporter.ms["gguf/tarn"];
  const double peer = reporter.ms["gguf/naive_ifstream"];
  std::error_code ec;
  // The size is read before the directory is removed; the exit status is 0 whether the target is
  // met or not.
  const auto size = fs::file_size(g_file, ec);
  fs::remove_all(dir, ec);
  if (ours > 0 && peer > 0) {
    std::cout << "header of " << size << " bytes: tarn " << ours << " ms, naive ifstream " << peer
              << " ms, ratio " << ours / peer << " (target <= 0.5)\n";
  }
  return 0;
}
