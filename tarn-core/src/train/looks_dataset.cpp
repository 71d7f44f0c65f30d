/*
 * Prepares a look run's training material: clip and photo tests by extension, the dataset.toml
 * text, the trainer's argument list, counts over the data folder, the sample prompt and a copy of
 * an earlier data folder. The data folder holds "videos" and "images" subfolders, with each
 * caption in a .txt file of the same stem. count_media, count_uncaptioned, sample_prompt and
 * write_dataset_toml all look in those two places, so the names must stay in step. Paths go into
 * the TOML as literal strings when they can, and as escaped basic strings otherwise.
 */
#include "tarn_core/train/looks_dataset.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "tarn_core/fsutil.h"
#include "tarn_core/text.h"

namespace tarn_core::train::looks {

namespace fs = std::filesystem;

namespace {

// The extension of a bare file name: after its last dot, unless that dot begins the name.
std::string_view name_extension(std::string_view name) {
  // Examples: "clip.MP4" gives "MP4", "a.tar.gz" gives "gz", and ".hidden" gives nothing.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Uses the same dot rule as name_extension but compares exactly, so "a.JPG" does not count as
// "jpg".
bool has_extension(const fs::path& p, std::string_view extension) {
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == extension;
}

// A TOML literal string holds any character but the apostrophe and the controls other than tab.
bool fits_literal(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // DEL is excluded along with the controls, and tab is the one control allowed.
    return c == '\'' || (u < 0x20 && c != '\t') || u == 0x7F;
  });
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Entry {
  fs::path path;
  std::string name;
};

// The readable entries of a folder; empty when it cannot be listed.
std::vector<Entry> list(const fs::path& folder) {
  // An error partway through ends the loop and keeps the entries read so far.
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back({it->path(), it->path().filename().string()});
  }
  return out;
}

Result<void> copy_tree(const fs::path& source, const fs::path& target, std::vector<fs::path>& open) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return errors::could_not_create(ec, target);
  fs::directory_iterator it(source, ec);
  if (ec) return Error::from_error_code(ec);
  // A link back into a folder being copied would otherwise copy it again without end.
  open.push_back(fs::weakly_canonical(source, ec));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path from = it->path();
    const fs::path to = target / from.filename();
    std::error_code kind;
    // is_directory follows links, so a link to a folder is copied as that folder's contents. The
    // lookup in `open` refuses a link that points at an ancestor.
    if (fs::is_directory(from, kind)) {
      std::error_code canon;
      const fs::path real = fs::canonical(from, canon);
      // When canonical fails, the ancestor check is skipped and the folder is copied anyway.
      if (!canon && std::find(open.begin(), open.end(), real) != open.end()) {
        return errors::could_not_copy(Error("it links back into a folder being copied"), from);
      }
      TARN_TRY(copy_tree(from, to, open));
      continue;
    }
    std::error_code copied;
    // A file already in `target` with the same name is overwritten.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, copied);
    if (copied) return errors::could_not_copy(copied, from);
  }
  open.pop_back();
  return ok();
}

}  // namespace

std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  // Bytes that are not UTF-8 are replaced before lowering, so the comparison works on any file
  // name.
  return text::ascii_lower(lossy_utf8(name_extension(name)));
}

bool is_video(const fs::path& path) {
  static constexpr std::array<std::string_view, 8> kClips = {"mp4", "mov", "mkv", "avi", "ogv", "m4v", "wmv", "webm"};
  const std::string ext = lower_extension(path);
  return std::find(kClips.begin(), kClips.end(), ext) != kClips.end();
}

bool is_photo(const fs::path& path) {
  static constexpr std::array<std::string_view, 7> kPhotos = {"jpg", "png", "bmp", "tif", "jpeg", "webp", "tiff"};
  const std::string ext = lower_extension(path);
  return std::find(kPhotos.begin(), kPhotos.end(), ext) != kPhotos.end();
}

std::string toml_path(const fs::path& path) {
  const std::string shown = display_path(path);
  // Example: "C:\data" fits a literal and becomes 'C:\data' with its backslashes left as they are.
  // A path containing an apostrophe falls back to a double-quoted string with escapes.
  return fits_literal(shown) ? "'" + shown + "'" : basic_string(shown);
}

std::string write_dataset_toml(const fs::path& data, const fs::path& cache, uint64_t pieces, uint64_t photos) {
  std::string out =
      "# Written by Tarn for a look.\n"
      "[general]\n"
      "caption_extension = \".txt\"\n"
      "batch_size = 1\n"
      "enable_bucket = true\n"
      "bucket_no_upscale = false\n";
  // A block is written only for media that exist, so a run with photos alone gets no clip dataset.
  if (pieces > 0) {
    out += "\n[[datasets]]\nresolution = [480, 272]\n";
    out += "video_directory = " + toml_path(data / "videos") + "\n";
    out += "cache_directory = " + toml_path(cache / "videos") + "\n";
    out += "target_frames = [33]\nframe_extraction = \"head\"\n";
  }
  if (photos > 0) {
    out += "\n[[datasets]]\nresolution = [832, 480]\n";
    out += "image_directory = " + toml_path(data / "images") + "\n";
    out += "cache_directory = " + toml_path(cache / "images") + "\n";
  }
  return out;
}

std::vector<std::string> trainer_args(const fs::path& dit, const fs::path& dataset, const fs::path& output,
                                      uint32_t passes) {
  // The fixed settings come first and the caller's four values come last; `passes` is written as a
  // decimal string.
  return {"wan_train_network.py",
          "--task", "t2v-1.3B",
          "--sdpa",
          "--mixed_precision", "bf16",
          "--fp8_base",
          "--optimizer_type", "adamw8bit",
          "--learning_rate", "2e-4",
          "--gradient_checkpointing",
          "--max_data_loader_n_workers", "1",
          "--network_module", "networks.lora_wan",
          "--network_dim", "32",
          "--timestep_sampling", "shift",
          "--discrete_flow_shift", "3.0",
          "--seed", "42",
          "--output_name", "look",
          "--save_precision", "fp16",
          "--dit", dit.string(),
          "--dataset_config", dataset.string(),
          "--output_dir", output.string(),
          "--max_train_epochs", std::to_string(passes)};
}

// Every entry whose name has the exact extension counts, folders included.
uint64_t count_with_extension(const fs::path& folder, std::string_view extension) {
  const auto entries = list(folder);
  return static_cast<uint64_t>(
      std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return has_extension(e.path, extension); }));
}

MediaCount count_media(const fs::path& data) {
  // is_video and is_photo accept more kinds, but only .mp4 pieces and .jpg photos are counted
  // here.
  return {count_with_extension(data / "videos", "mp4"), count_with_extension(data / "images", "jpg")};
}

uint64_t count_uncaptioned(const fs::path& data) {
  uint64_t n = 0;
  for (const auto& [sub, ext] : {std::pair{"videos", "mp4"}, std::pair{"images", "jpg"}}) {
    for (const auto& e : list(data / sub)) {
      if (!has_extension(e.path, ext)) continue;
      fs::path caption = e.path;
      // Example: "images/a.jpg" is captioned by "images/a.txt". A folder of that name does not
      // count as a caption.
      caption.replace_extension("txt");
      std::error_code ec;
      if (!fs::is_regular_file(caption, ec)) ++n;
    }
  }
  return n;
}

std::string sample_prompt(const fs::path& data) {
  for (const char* sub : {"videos", "images"}) {
    auto entries = list(data / sub);
    std::erase_if(entries, [](const Entry& e) { return !has_extension(e.path, "txt"); });
    // Sorting by name makes the choice independent of listing order. Clip captions are searched
    // before photo captions.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    for (const auto& e : entries) {
      auto text = fsutil::read_file(e.path);
      // Unreadable captions, captions that are not UTF-8 and blank captions are skipped.
      if (!text || !is_utf8(*text)) continue;
      const std::string_view trimmed = text::trim(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(kFallbackPrompt);
}

std::string source_text(uint64_t clips, uint64_t photos) {
  // Example: (3, 1) gives "3 clips and 1 photo", and (0, 0) gives "0 clips", because a zero photo
  // count is dropped first.
  const std::string c = std::to_string(clips) + (clips == 1 ? " clip" : " clips");
  const std::string p = std::to_string(photos) + (photos == 1 ? " photo" : " photos");
  if (photos == 0) return c;
  if (clips == 0) return p;
  return c + " and " + p;
}

Result<void> copy_folder(const fs::path& source, const fs::path& target) {
  // Starts with no open folders; copy_tree adds and removes entries as it goes down and back up.
  std::vector<fs::path> open;
  return copy_tree(source, target, open);
}

}  // namespace tarn_core::train::looks
