/*
 * Reads, checks and writes kept looks, and maps look stages to and from text. A look is a JSON
 * record plus a weights file that share one slug. load accepts a record only when its slug is
 * usable and the weights file beside it is a regular file. save_look builds a fresh slug from the
 * name through slug and free_candidate, copies the weights first and writes the record last.
 * to_text and look_stage_from are inverses over the six named stages.
 */
#include "tarn_core/train/looks.h"

#include <system_error>

#include "tarn_core/fsutil.h"
#include "tarn_core/train/record_json.h"

namespace tarn_core::train::looks {

namespace fs = std::filesystem;
using record_json::json;

std::optional<Look> parse_look(std::string_view text) {
  auto doc = record_json::parse_object(text);
  if (!doc) return std::nullopt;
  Look look;
  // If any single read fails, the whole record is rejected, and no partly filled Look is returned.
  if (!record_json::read_text(*doc, "slug", look.slug, true) || !record_json::read_text(*doc, "name", look.name, true) ||
      !record_json::read_text(*doc, "base", look.base, true) ||
      !record_json::read_float(*doc, "strength", look.strength, true) ||
      !record_json::read_optional_text(*doc, "run", look.run) ||
      !record_json::read_text(*doc, "createdAt", look.created_at, true)) {
    return std::nullopt;
  }
  return look;
}

std::string to_record_text(const Look& look) {
  json doc = {{"slug", look.slug},     {"name", look.name}, {"base", look.base},
              {"strength", look.strength}, {"run", nullptr},   {"createdAt", look.created_at}};
  // "run" starts as null, so the key is written even when the look has no run.
  if (look.run) doc["run"] = *look.run;
  return record_json::pretty(doc);
}

bool usable_slug(std::string_view slug) {
  // The weights path is built from the slug, so it must stay one name inside the looks folder.
  if (slug.empty() || slug == "." || slug == "..") return false;
  // Both kinds of separator are rejected on every system, so the slug stays one file name
  // whichever platform reads the record.
  return slug.find_first_of("/\\") == std::string_view::npos;
}

std::optional<Look> Look::load(const fs::path& record) {
  auto text = fsutil::read_file(record);
  if (!text) return std::nullopt;
  auto look = parse_look(*text);
  if (!look || !usable_slug(look->slug)) return std::nullopt;
  fs::path weights = record;
  // Example: "looks/a.json" gives "looks/a.safetensors".
  weights.replace_extension("safetensors");
  std::error_code ec;
  const auto st = fs::status(weights, ec);
  // A folder, or a link that does not end at a regular file, fails here just as a missing file
  // does.
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  return look;
}

namespace {

// Length of the UTF-8 character starting at `s[i]`; a byte that starts none counts as one.
size_t char_length(std::string_view s, size_t i) {
  // Lead bytes 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx start sequences of one to four bytes. Any
  // other byte, such as a stray continuation byte, counts as one.
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text, or with a byte outside the 10xxxxxx form, counts
  // as one byte, so the caller always moves forward.
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

}  // namespace

std::string slug(std::string_view name) {
  std::string mapped;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped += c;
    } else {
      mapped += '-';
    }
    // Each whole character is skipped at once, so "é" (two bytes) becomes one hyphen, not two.
    i += char_length(name, i);
  }
  std::string out;
  size_t start = 0;
  // Splits at hyphens and joins only the non-empty pieces, which folds runs and trims both ends:
  // "--my--look-" gives "my-look". The `<=` lets the piece after the last hyphen be visited.
  while (start <= mapped.size()) {
    size_t end = mapped.find('-', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!out.empty()) out += '-';
      out.append(mapped, start, end - start);
    }
    start = end + 1;
  }
  // Reached by a name with no ASCII letter or digit, such as "!!" or an empty name.
  if (out.empty()) return "look";
  // Every character is ASCII now, so bytes are characters; no clean-up after the cut.
  if (out.size() > 40) out.resize(40);
  return out;
}

std::string free_candidate(const fs::path& folder, const std::string& base) {
  std::string candidate = base;
  // Example: with "look.json" present, the loop tries "look-2", then "look-3". The base itself
  // never gets a "-1".
  for (uint64_t n = 2; entry_exists(folder / (candidate + ".safetensors")) || entry_exists(folder / (candidate + ".json"));
       ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

Result<Look> save_look(const fs::path& folder, const fs::path& weights, Look look) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return errors::could_not_create(ec, folder);
  // Any slug already in `look` is replaced.
  look.slug = free_candidate(folder, slug(look.name));
  // The record is written only after the weights are copied, so a failed copy leaves no record.
  // overwrite_existing matters only if a file appeared after free_candidate checked.
  fs::copy_file(weights, folder / (look.slug + ".safetensors"), fs::copy_options::overwrite_existing, ec);
  if (ec) return errors::could_not_keep_look(ec, folder);
  // Written in place; a failure is the system's own error and the copied weights stay.
  const fs::path record = folder / (look.slug + ".json");
  TARN_TRY(fsutil::write_file(record, to_record_text(look)));
  return look;
}

std::string_view to_text(LookStage stage) {
  switch (stage) {
    case LookStage::Base: return "base";
    case LookStage::Prepare: return "prepare";
    case LookStage::Caption: return "caption";
    case LookStage::Cache: return "cache";
    case LookStage::Train: return "train";
    case LookStage::Sample: return "sample";
  }
  // Reached only by a value outside the six named stages.
  return "base";
}

std::optional<LookStage> look_stage_from(std::string_view text) {
  for (auto s : {LookStage::Base, LookStage::Prepare, LookStage::Caption, LookStage::Cache, LookStage::Train,
                 LookStage::Sample}) {
    // Matching is exact and case-sensitive, so "Train" gives none.
    if (to_text(s) == text) return s;
  }
  return std::nullopt;
}

}  // namespace tarn_core::train::looks
