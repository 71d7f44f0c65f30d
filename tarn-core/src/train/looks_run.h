// The look run: the six stages that turn a run's clips and photos into a kept look and its sample
// clip, and the paths of the converted base files and of the sample.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::train {
class Trainer;
}

namespace tarn_core::train::looks {

// The installed base model and the two files the catalogue places beside it.
struct BaseFiles {
  std::filesystem::path model;
  std::filesystem::path text_encoder;
  std::filesystem::path vae;
};

// What "wan-base" makes of the base files, in the shared bases folder.
struct BaseOutputs {
  std::filesystem::path model;         // bf16
  std::filesystem::path text_encoder;  // fp8
};

// Graphics memory a look run asks for.
inline constexpr uint64_t kTrainingNeedBytes = 6ull * 1024 * 1024 * 1024;

// None when the base model is not installed as a video model or the catalogue lacks its text
// encoder or VAE name. Nothing is looked for on disk.
std::optional<BaseFiles> base_files(const Trainer& trainer);
// Named by the source files' sizes (0 when unreadable), so a changed download gets new files.
BaseOutputs base_outputs(const std::filesystem::path& bases, const std::filesystem::path& model,
                         const std::filesystem::path& text_encoder);
// Whether the converted DiT at `dit` is one the trainer loads: a safetensors file whose
// patch_embedding.weight has the Conv3d kernel's five dimensions (earlier conversions kept ggml's four).
// Reads only the file's header.
bool patch_embedding_ready(const std::filesystem::path& dit);
// <home>/videos/looks/<run id>.avi
std::filesystem::path sample_path(const Trainer& trainer, std::string_view run_id);

// Passes for about 600 steps over `n` pieces and photos: 3 to 40 (n of 0 counts as 1).
uint32_t epochs_for(uint64_t n);

// The trainer's run body for a look run: nothing on success, else the text the failed run shows.
// Reads the run's record, <run>/inputs.txt (for "prepare") and whatever an earlier stage left.
Result<void> run_look(const std::shared_ptr<Trainer>& trainer, const std::string& run_id,
                      const rt::CancellationToken& token);

}  // namespace tarn_core::train::looks
