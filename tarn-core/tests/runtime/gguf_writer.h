// Writes small GGUF (version 3) headers for tests; tensor infos are left out, only the count is set.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support/test_support.h"

namespace tarn_test {

// One header key with a value whose variant alternative decides the type tag gguf_bytes writes
// before it.
struct GgufKv {
  std::string key;
  std::variant<std::string, int64_t, double, bool> value;
};

// Lays out the magic, version 3, tensor count and key count, then each key with its tag and
// payload; numbers are copied from memory, so they come out in host byte order.
inline std::string gguf_bytes(const std::vector<GgufKv>& kvs, uint64_t tensor_count) {
  std::string out;
  auto put = [&](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
  auto u32 = [&](uint32_t v) { put(&v, 4); };
  auto u64 = [&](uint64_t v) { put(&v, 8); };
  // A u64 byte length, then the raw bytes with no terminator.
  auto str = [&](const std::string& s) {
    u64(s.size());
    out += s;
  };
  out += "GGUF";
  u32(3);
  u64(tensor_count);
  u64(kvs.size());
  for (const auto& kv : kvs) {
    str(kv.key);
    if (auto s = std::get_if<std::string>(&kv.value)) {
      u32(8);
      str(*s);
    } else if (auto i = std::get_if<int64_t>(&kv.value)) {
      u32(11);
      put(i, 8);
    } else if (auto d = std::get_if<double>(&kv.value)) {
      u32(12);
      put(d, 8);
    } else {
      u32(7);
      // A bool takes one byte, 0 or 1.
      const uint8_t b = std::get<bool>(kv.value) ? 1 : 0;
      put(&b, 1);
    }
  }
  return out;
}

// A whole small language model as the check sees it.
inline std::vector<GgufKv> language_model_kvs(const std::string& arch = "llama", const std::string& name = "Tiny") {
  // The explicit int64_t keeps these values on the integer alternative; with arch "llama" the keys
  // read "llama.block_count" and so on.
  return {{"general.architecture", arch},
          {"general.name", name},
          {arch + ".block_count", int64_t{2}},
          {arch + ".context_length", int64_t{4096}},
          {arch + ".embedding_length", int64_t{64}}};
}

// The default tensor_count only fills the count field; no tensor data is written.
inline void write_gguf(const std::filesystem::path& p, const std::vector<GgufKv>& kvs, uint64_t tensor_count = 20) {
  write_file(p, gguf_bytes(kvs, tensor_count));
}

}  // namespace tarn_test
