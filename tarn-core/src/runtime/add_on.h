// Add-ons: LoRA weight files in the safetensors format, the looks kept beside them, and the merge of
// an add-on into a video model's GGUF base weights as a new safetensors file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/train/looks.h"

namespace tarn_core::runtime::add_on {

// Unmaps a mapped file of `size` bytes.
struct MappedFile {
  size_t size;
  void operator()(char* p) const;
};

// A whole add-on file, mapped, with its parsed header (an object, keys in file order).
struct AddOn {
  AddOn();
  ~AddOn();
  AddOn(AddOn&&) noexcept;
  AddOn& operator=(AddOn&&) noexcept;

  const nlohmann::ordered_json& header() const { return *header_; }
  // The bytes after the header; may be empty.
  std::string_view data() const { return bytes().substr(data_start_); }

 private:
  friend Result<AddOn> read_add_on(const std::filesystem::path& path);
  std::unique_ptr<nlohmann::ordered_json> header_;
  std::string_view bytes() const { return {map_.get(), size_}; }

  // The file mapped read-only: its pages come from the page cache, not from fresh memory.
  std::unique_ptr<char, MappedFile> map_;
  size_t size_ = 0;
  size_t data_start_ = 0;
};

struct SafetensorsTensor {
  std::vector<uint64_t> shape;
  std::vector<float> values;
};

Result<AddOn> read_add_on(const std::filesystem::path& path);
// Decodes one header entry against the data section.
Result<SafetensorsTensor> read_tensor(const nlohmann::ordered_json& entry, std::string_view data);
Result<SafetensorsTensor> add_on_tensor(const nlohmann::ordered_json& header, std::string_view data,
                                        std::string_view key);

// The looks kept in `folder`, newest first; empty when the folder cannot be read.
std::vector<train::looks::Look> sorted_entries(const std::filesystem::path& folder);
// The look a model id "look:<slug>" stands for, with the path of its weights file.
std::optional<std::pair<train::looks::Look, std::filesystem::path>> look_file(
    std::string_view model_id, const std::filesystem::path& looks_folder);

// Exact IEEE half-precision conversions; every NaN widens to 0x7FC00000 and narrows to 0x7E00
// with its sign.
float half_to_float(uint16_t h);
uint16_t float_to_half(float f);
// n values at once, exactly as the two above give them; halves as little-endian byte pairs.
void encode_halves(const float* values, char* out, size_t n);
void decode_halves(const char* halves, float* out, size_t n);

// What the merge adds to one base tensor: scale x (up x down), up rows x rank, down rank x cols.
struct LoraUpdate {
  std::vector<float> up;
  std::vector<float> down;
  uint64_t rank = 0;
  float scale = 0.0f;
};

// The merged copy's file name: "<base stem>+<add-on stem>@<strength>.safetensors".
std::string merged_name(const std::filesystem::path& base, const std::filesystem::path& add_on,
                        double strength);
// Reuses the copy named merged_name in `folder` (touching its time) or merges a new one, then keeps
// only the two newest copies of the same base. Blocking: run it on a blocking worker.
Result<std::filesystem::path> merged_copy(const std::filesystem::path& base,
                                          const std::filesystem::path& add_on, double strength,
                                          const std::filesystem::path& folder);
// Writes the merged copy at `out` through "<out with extension .part>".
Result<void> merge(const std::filesystem::path& base, const std::filesystem::path& add_on,
                   double strength, const std::filesystem::path& out);
// W[r][j] += scale x (B A)[r][j] for every row of `values`, rows spread over the processors.
// `threads` 0 means one per logical processor available to the process.
Result<void> add_update(std::vector<float>& values, uint64_t cols, const LoraUpdate& update,
                        unsigned threads = 0);

// Logical processors this process may run on, 4 when that cannot be learned.
unsigned worker_count();

}  // namespace tarn_core::runtime::add_on
