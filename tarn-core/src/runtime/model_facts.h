// What a GGUF model file's header says of it, and the texts the library shows for a model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/errors.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/gguf.h"

namespace tarn_core::runtime {

// Never changed once read; shared between a registry entry and the scan's remembered copy.
struct GgufFacts {
  std::string architecture;  // "general.architecture" as text; "llama" without one
  std::map<std::string, gguf::GgufValue> metadata;
  uint64_t file_size = 0;
  uint64_t tensor_count = 0;

  // The value of "<architecture>.<suffix>" as an unsigned 32-bit number, when it is a number.
  std::optional<uint32_t> arch_number(std::string_view suffix) const;
  // "general.name" when it is a text (even an empty one), else the architecture.
  std::string display_name() const;
  bool is_embedding() const;
  // Why the file is not a whole language model the chat engine can run; none when it is one.
  std::optional<std::string> language_model_problem() const;
};

// Reads the header of a GGUF file (blocking).
Result<GgufFacts> read_facts(const std::filesystem::path& path);

// "video" → "video-generation" and so on; anything unknown is "text-generation".
std::string task_label(std::string_view task);

// The description followed by " Licence: {}." when the licence is not blank.
std::string catalog_description(const CatalogModel& model);

// Text of a GGUF metadata value as the architecture is shown: integers in decimal, floats in the
// shortest plain decimal that reads back the same, truth values as "true"/"false".
std::string gguf_value_text(const gguf::GgufValue& value);

}  // namespace tarn_core::runtime
