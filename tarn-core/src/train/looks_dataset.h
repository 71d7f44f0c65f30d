// What kind of file a look learns from, by its name.
#pragma once

#include <filesystem>
#include <string>

namespace tarn_core::train::looks {

// The text after the last dot of the file name (a leading dot starts no extension), ASCII lower case.
std::string lower_extension(const std::filesystem::path& path);
// mp4, mov, mkv, avi, ogv, m4v, wmv, webm.
bool is_video(const std::filesystem::path& path);
// jpg, png, bmp, tif, jpeg, webp, tiff.
bool is_photo(const std::filesystem::path& path);

}  // namespace tarn_core::train::looks
