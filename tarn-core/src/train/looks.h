// A kept look: its record "<slug>.json" beside its weights "<slug>.safetensors" in the looks folder,
// and the look part of a training run. The runtime reads these, so nothing here reaches above the
// ground floor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"

namespace tarn_core::train::looks {

struct Look {
  std::string slug;
  std::string name;
  std::string base;
  double strength = 1.0;
  std::optional<std::string> run;
  std::string created_at;  // RFC 3339 text; looks are ordered by it, newest first

  // The record at `record`, or none when it cannot be read, is not a look record, has a slug that
  // could not name a file in the folder, or has no regular weights file of the same stem beside it.
  // Logs nothing.
  static std::optional<Look> load(const std::filesystem::path& record);

  bool operator==(const Look&) const = default;
};

// Reads a record's JSON text: every field present with its type, no key twice; other keys skipped.
std::optional<Look> parse_look(std::string_view text);
// The record file's text: the six keys in order, two spaces, no final newline.
std::string to_record_text(const Look& look);

// Whether `slug` can name the look's files: not empty, "." or "..", no separator of either kind.
bool usable_slug(std::string_view slug);

// A name's base slug: ASCII letters lowered and digits kept, every other character a hyphen, runs of
// hyphens folded and trimmed, "look" when nothing is left, then cut to 40 characters.
std::string slug(std::string_view name);
// The first of `base`, `base`-2, `base`-3, ... with neither "<c>.safetensors" nor "<c>.json" in `folder`.
std::string free_candidate(const std::filesystem::path& folder, const std::string& base);

// Keeps `weights` as a new look in `folder`; `look.slug` is chosen here.
Result<Look> save_look(const std::filesystem::path& folder, const std::filesystem::path& weights, Look look);

enum class LookStage { Base, Prepare, Caption, Cache, Train, Sample };
std::string_view to_text(LookStage stage);
std::optional<LookStage> look_stage_from(std::string_view text);

// The look part of a training run.
struct LookRun {
  uint64_t files = 0;
  uint64_t pieces = 0;
  uint64_t photos = 0;
  uint32_t epochs = 0;
  LookStage stage = LookStage::Base;
  double strength = 1.0;
  std::optional<std::string> look;
  std::optional<std::string> sample;
  std::optional<std::string> sample_prompt;

  bool operator==(const LookRun&) const = default;
};

}  // namespace tarn_core::train::looks
