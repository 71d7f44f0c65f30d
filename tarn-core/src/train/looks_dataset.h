// A look run's training material on the application side: the text of dataset.toml, the trainer's
// words, the counts of pieces, photos and missing captions, the sample's prompt, the run's source
// wording, the clip and photo tests by file name, and the copy of an earlier run's data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"

namespace tarn_core::train::looks {

// The text after the last dot of the file name (a leading dot starts no extension), ASCII lower case.
std::string lower_extension(const std::filesystem::path& path);
// mp4, mov, mkv, avi, ogv, m4v, wmv, webm.
bool is_video(const std::filesystem::path& path);
// jpg, png, bmp, tif, jpeg, webp, tiff.
bool is_photo(const std::filesystem::path& path);

// dataset.toml for the data and cache folders: the header, then a block for pieces and one for
// photos when there are any.
std::string write_dataset_toml(const std::filesystem::path& data, const std::filesystem::path& cache, uint64_t pieces,
                               uint64_t photos);
// A path as a TOML string: literal in single quotes, or basic with escapes when it cannot be literal.
std::string toml_path(const std::filesystem::path& path);

// The words of wan_train_network.py for the converted base, dataset.toml, the output folder and passes.
std::vector<std::string> trainer_args(const std::filesystem::path& dit, const std::filesystem::path& dataset,
                                      const std::filesystem::path& output, uint32_t passes);

struct MediaCount {
  uint64_t pieces = 0;
  uint64_t photos = 0;
  bool operator==(const MediaCount&) const = default;
};
// The .mp4 pieces in data/videos and the .jpg photos in data/images (exact, case-sensitive endings).
MediaCount count_media(const std::filesystem::path& data);
// Entries of `folder` whose name ends in "." + `extension` exactly; 0 when it cannot be listed.
uint64_t count_with_extension(const std::filesystem::path& folder, std::string_view extension);
// Pieces and photos with no regular .txt file of the same stem beside them.
uint64_t count_uncaptioned(const std::filesystem::path& data);

inline constexpr std::string_view kFallbackPrompt =
    "A quiet street at golden hour, people walking past, the camera slowly tracking";
// The first non-blank caption of the pieces by name, else of the photos, else the fixed prompt.
std::string sample_prompt(const std::filesystem::path& data);

// "3 clips and 1 photo", "2 photos", "0 clips".
std::string source_text(uint64_t clips, uint64_t photos);

// Copies `source` into `target` with all it holds; stops at the first error.
Result<void> copy_folder(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tarn_core::train::looks
