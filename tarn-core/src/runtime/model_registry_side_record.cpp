// Side records: the small JSON file beside each model file.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using json_read::member;

std::optional<std::string> text_of(const ordered_json& record, const char* key) {
  return value_as_text(member(record, key));
}

// Lossy, so a file name that is not valid UTF-8 still gives text.
std::string file_name_text(const fs::path& path) { return lossy_utf8(path.filename().native()); }

}  // namespace

std::string side_record_text(const ordered_json& record) {
  // Invalid UTF-8 in strings is replaced instead of throwing, and non-ASCII is written as is
  // rather than escaped.
  return record.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string file_slug(const fs::path& file_name) {
  // Removed only at the end and in any letter case; for example "My Model.Q4.GGUF" becomes "My
  // Model.Q4", then the slug "my-model-q4".
  static const re2::RE2 kExtension("(?i)\\.(gguf|bin|safetensors)$");
  std::string name = lossy_utf8(file_name.filename().native());
  re2::RE2::Replace(&name, kExtension, "");
  // Lower-casing matters only where it yields a-z: the Kelvin sign becomes "k" and the dotted
  // capital I becomes "i" with a combining dot; every other non-ASCII character is a separator.
  std::string out;
  // gap puts off the "-" until the next kept character, so leading and trailing runs add nothing
  // and a run of several separators gives one "-".
  bool gap = false;
  auto put = [&](char c) {
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  };
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const char l = text::ascii_lower(static_cast<char>(c));
      if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) put(l);
      else gap = true;
      ++i;
      continue;
    }
    // The lead byte sets the length: 0xF0 and up four bytes, 0xE0 and up three, else two; substr
    // clamps a sequence cut short at the end of the name.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string_view seq = std::string_view(name).substr(i, len);
    if (seq == "\xE2\x84\xAA") {
      put('k');
    } else if (seq == "\xC4\xB0") {
      put('i');
      // The gap that follows keeps the next character apart, as if the combining dot were a
      // separator.
      gap = true;
    } else {
      gap = true;
    }
    i += len;
  }
  return out;
}

Result<void> write_side_record(const fs::path& model_file, const CatalogModel& model,
                               const std::optional<std::string>& sha256, bool main_file) {
  struct stat st {};
  // The size on disk, not the catalogue's, is recorded; a failed stat returns before anything is
  // written.
  if (::stat(model_file.c_str(), &st) != 0) return Error::from_errno(errno);
  ordered_json record;
  record["id"] = model.id;
  record["role"] = main_file ? "model" : "component";
  record["displayName"] = model.displayName;
  record["family"] = model.family;
  record["task"] = model.task;
  record["source"] = "catalog";
  // Written as JSON null when absent, so the key is always there.
  record["sha256"] = sha256 ? ordered_json(*sha256) : ordered_json(nullptr);
  record["bytes"] = static_cast<uint64_t>(st.st_size);
  record["downloadedAt"] = time_text::format_rfc3339(time_text::now());
  record["defaultCtx"] = model.n_ctx();
  return write_side_record_file(downloader::with_suffix(model_file, ".json"), record);
}

Result<void> write_side_record_file(const fs::path& record_path, const ordered_json& record) {
  return errors::could_not_write(fsutil::write_file(record_path, side_record_text(record)), record_path);
}

ordered_json local_side_record(const fs::path& file_name, const GgufFacts& facts, const Catalog& catalog,
                               uint64_t bytes) {
  // The whole file name is compared, case-insensitively, with every artifact of every model; the
  // first model in catalogue order wins.
  const std::string name = file_name.filename().native();
  const CatalogModel* match = nullptr;
  for (const auto& m : catalog.models) {
    for (const auto& a : m.artifacts) {
      if (text::equal_ignoring_ascii_case(a.file, name)) {
        match = &m;
        break;
      }
    }
    if (match) break;
  }
  ordered_json record;
  // A matched file becomes source "catalog", so the scan then requires all of that model's files
  // before listing it.
  if (match) {
    record["id"] = match->id;
    record["displayName"] = match->displayName;
    record["family"] = match->family;
    record["task"] = match->task;
    record["source"] = "catalog";
  } else {
    // Without a match the id comes from the file name, so two names that differ only in
    // punctuation or case share an id.
    record["id"] = file_slug(file_name);
    record["displayName"] = facts.display_name();
    record["family"] = facts.architecture;
    record["task"] = facts.is_embedding() ? "embed" : "chat";
    record["source"] = "local";
  }
  // No role is written, so the scan never treats this record as a component.
  record["downloadedAt"] = time_text::format_rfc3339(time_text::now());
  record["bytes"] = bytes;
  return record;
}

InstalledModel read_side_record(const ordered_json& record, const fs::path& model_file,
                                std::shared_ptr<const GgufFacts> facts, uint64_t bytes, bool shared) {
  InstalledModel e;
  e.source = text_of(record, "source").value_or("local");
  // A catalogue entry never gets a problem, and any problem forces the task to "unsupported"
  // whatever the record says.
  if (facts && e.source != "catalog") e.problem = facts->language_model_problem();
  e.task = e.problem ? "unsupported" : text_of(record, "task").value_or("chat");
  // A record without an id gives an empty id.
  e.id = text_of(record, "id").value_or("");
  if (auto v = text_of(record, "displayName")) e.display_name = *v;
  else if (facts) e.display_name = facts->display_name();
  else e.display_name = file_name_text(model_file);
  if (auto v = text_of(record, "family")) e.family = *v;
  else if (facts) e.family = facts->architecture;
  e.path = model_file;
  e.sha256 = text_of(record, "sha256");
  if (auto v = text_of(record, "downloadedAt")) e.downloaded_at = time_text::parse_rfc3339(*v);
  e.size = bytes;
  e.facts = std::move(facts);
  e.shared = shared;
  return e;
}

std::string import_note(const InstalledModel& entry) {
  const std::string f = file_name_text(entry.path);
  if (entry.problem) return "Tarn can't run it: " + *entry.problem + ". Added from " + f + ".";
  if (entry.facts) {
    // Shows 32 and 8192 when the header lacks those numbers.
    return "Added from " + f + " (" + entry.facts->architecture + ", " +
           std::to_string(entry.facts->arch_number("block_count").value_or(32)) + " layers, context " +
           std::to_string(entry.facts->arch_number("context_length").value_or(8192)) + ").";
  }
  return "Added from " + f + " (" + entry.task + " model).";
}

}  // namespace tarn_core::runtime
