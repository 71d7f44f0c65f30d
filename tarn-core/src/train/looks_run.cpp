#include "train/looks_run.h"

#include <algorithm>

#include "train/trainer.h"

namespace tarn_core::train::looks {

namespace fs = std::filesystem;

uint32_t epochs_for(uint64_t n) {
  if (n == 0) n = 1;
  const uint64_t passes = (600 + n / 2) / n;
  return static_cast<uint32_t>(std::clamp<uint64_t>(passes, 3, 40));
}

std::optional<BaseFiles> base_files(const Trainer&) { return std::nullopt; }

BaseOutputs base_outputs(const fs::path& bases, const fs::path&, const fs::path&) { return {bases, bases}; }

fs::path sample_path(const Trainer& trainer, std::string_view run_id) {
  return trainer.home().videos_dir() / "looks" / (std::string(run_id) + ".avi");
}

Result<void> run_look(const std::shared_ptr<Trainer>&, const std::string&, const rt::CancellationToken&) {
  return Error("This build cannot train looks.");
}

}  // namespace tarn_core::train::looks
