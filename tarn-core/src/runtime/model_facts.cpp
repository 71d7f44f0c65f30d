/*
 * Reads a GGUF file's header into GgufFacts, judges from its metadata whether the file is a whole
 * language model, and turns metadata values and catalogue fields into display text. read_facts
 * stats the path, opens the source and reads the header, then keeps its metadata, tensor count and
 * file size, taking "llama" when no architecture is named. language_model_problem runs its checks
 * in a fixed order: file type, architecture name, required numbers, split files and tensor count.
 * It returns the first reason found, or none for a usable model. arch_number reads the
 * "<architecture>.<suffix>" numbers those checks need.
 */
#include "tarn_core/runtime/model_facts.h"

#include <charconv>
#include <cmath>
#include <sys/stat.h>
#include <vector>

#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace {


bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

}  // namespace

// Types are checked in order: text, integer, truth, then floating. For example, 0.5 gives "0.5"
// and 1e20 gives "100000000000000000000".
std::string gguf_value_text(const gguf::GgufValue& value) {
  if (const auto* t = value.text()) return *t;
  if (const auto* i = value.integer()) return std::to_string(*i);
  if (const auto* b = value.truth()) return *b ? "true" : "false";
  const double d = *value.floating();
  // 512 chars hold the largest double in fixed notation, about 309 digits. On failure,
  // std::to_string with six decimals is used.
  char buf[512];
  // Fixed notation keeps the text free of an exponent; without a precision it is the shortest
  // text that reads back as the same number.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return std::to_string(d);
  return std::string(buf, r.ptr);
}

std::optional<uint32_t> GgufFacts::arch_number(std::string_view suffix) const {
  auto it = metadata.find(architecture + "." + std::string(suffix));
  if (it == metadata.end()) return std::nullopt;
  if (const auto* i = it->second.integer()) return static_cast<uint32_t>(static_cast<uint64_t>(*i));
  // Floats are clamped into uint32. NaN, zero and negatives give 0, values at or above 4294967295
  // give the maximum, and the rest are truncated, so 4096.7 gives 4096.
  if (const auto* f = it->second.floating()) {
    const double d = *f;
    if (std::isnan(d) || d <= 0) return 0u;
    if (d >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(d);
  }
  // Text or truth values count as absent.
  return std::nullopt;
}

std::string GgufFacts::display_name() const {
  auto it = metadata.find("general.name");
  if (it != metadata.end()) {
    // A general.name that is not text falls back to the architecture.
    if (const auto* t = it->second.text()) return *t;
  }
  return architecture;
}

bool GgufFacts::is_embedding() const {
  // Any "<architecture>.pooling_type" key marks an embedding model. bert and nomic-bert count even
  // without that key.
  if (metadata.count(architecture + ".pooling_type")) return true;
  return architecture == "bert" || architecture == "nomic-bert";
}

std::optional<std::string> GgufFacts::language_model_problem() const {
  constexpr std::string_view kNoArchitecture = "its header names no model architecture";
  // Empty metadata is reported as having no architecture.
  if (metadata.empty()) return std::string(kNoArchitecture);

  // general.type is compared in lower case, and any value but "model" rejects the file. For
  // example, "MMProj" reads "it is a vision projector, not a language model".
  if (auto it = metadata.find("general.type"); it != metadata.end()) {
    if (const auto* type = it->second.text()) {
      const std::string lower = text::ascii_lower(*type);
      if (lower != "model") {
        std::string what;
        if (lower == "mmproj") what = "a vision projector";
        else if (lower == "adapter") what = "an adapter (LoRA)";
        else if (lower == "imatrix") what = "an importance matrix";
        else what = "a '" + lower + "' file";
        return "it is " + what + ", not a language model";
      }
    }
  }

  // The metadata's own key is read, not facts.architecture, so the "llama" assumed by read_facts
  // does not hide a header with no architecture. Blank text counts as none.
  auto arch_it = metadata.find("general.architecture");
  const std::string* arch = arch_it == metadata.end() ? nullptr : arch_it->second.text();
  if (!arch || text::trim(*arch).empty()) return std::string(kNoArchitecture);
  const std::string& a = *arch;
  const std::string l = text::ascii_lower(a);

  // The loop scans the alphanumeric runs of the lower-cased name, and a run that is exactly "mtp"
  // rejects the file. "qwen3-mtp" and "mtp_heads" are rejected, but "mtpx" is not.
  for (size_t i = 0; i < l.size();) {
    if (!ascii_alnum(l[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < l.size() && ascii_alnum(l[j])) ++j;
    if (std::string_view(l).substr(i, j - i) == "mtp")
      return "its architecture '" + a + "' is multi-token-prediction heads, not a language model";
    i = j;
  }

  if (l == "clip" || contains(l, "vision") || contains(l, "mmproj"))
    return "its architecture '" + a + "' is a vision encoder or projector, not a language model";
  if (contains(l, "projector") || contains(l, "encoder"))
    return "its architecture '" + a + "' is an encoder or projector, not a language model";

  std::vector<std::string> missing;
  // All three keys are checked so the message names every missing one. For example, a missing
  // context_length alone reads "its header lacks llama.context_length, which every language model
  // has".
  for (std::string_view suffix : {"block_count", "context_length", "embedding_length"}) {
    if (!arch_number(suffix)) missing.push_back(a + "." + std::string(suffix));
  }
  if (!missing.empty()) {
    std::string keys;
    if (missing.size() == 1) keys = missing[0];
    else if (missing.size() == 2) keys = missing[0] + " and " + missing[1];
    else keys = missing[0] + ", " + missing[1] + " and " + missing[2];
    return "its header lacks " + keys + ", which every language model has";
  }

  if (auto it = metadata.find("split.count"); it != metadata.end()) {
    // A file split into two or more parts skips the tensor count check.
    if (const auto* n = it->second.integer(); n && *n >= 2) return std::nullopt;
  }

  const uint32_t blocks = arch_number("block_count").value_or(32);
  // Fewer tensors than layers marks a fragment. For example, 10 tensors for a block_count of 32 is
  // rejected, and 291 for 32 passes.
  if (tensor_count < blocks) {
    return "it holds " + std::to_string(tensor_count) + " tensors for " + std::to_string(blocks) +
           " layers, a part of a model (such as its multi-token-prediction heads), not a whole one";
  }
  return std::nullopt;
}

Result<GgufFacts> read_facts(const std::filesystem::path& path) {
  struct stat st {};
  // stat runs first, so a missing or unreadable path gets an errno-based error naming the path.
  if (::stat(path.c_str(), &st) != 0) return errors::could_not_read(Error::from_errno(errno), path);
  auto source = TARN_TRY(gguf::GgufSource::open(path));
  auto header = TARN_TRY(gguf::read_header(source, path));
  GgufFacts facts;
  auto it = header.metadata.find("general.architecture");
  // The "llama" fallback feeds display_name and arch_number only; language_model_problem still
  // reads general.architecture from the metadata.
  facts.architecture = it == header.metadata.end() ? "llama" : gguf_value_text(it->second);
  facts.metadata = std::move(header.metadata);
  facts.file_size = source.file_length();
  facts.tensor_count = header.tensor_count;
  return facts;
}

std::string task_label(std::string_view task) {
  if (task == "embed") return "embedding";
  if (task == "image") return "image-generation";
  if (task == "video") return "video-generation";
  if (task == "upscale") return "image-upscaling";
  if (task == "speech") return "speech-to-text";
  if (task == "unsupported") return "unsupported";
  // Any task not listed, chat included, is labelled text-generation.
  return "text-generation";
}

std::string catalog_description(const CatalogModel& model) {
  std::string out = model.description;
  // A licence of only whitespace adds nothing. Otherwise "Fast model." with "MIT" gives "Fast
  // model. Licence: MIT.".
  if (!text::trim(model.license).empty()) out += " Licence: " + model.license + ".";
  return out;
}

}  // namespace tarn_core::runtime
