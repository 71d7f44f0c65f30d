// The built-in model catalogue and the lenient reading of the built-in JSON texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::runtime {

struct Artifact {
  std::string file;
  std::string url;
  std::optional<std::string> sha256;
  uint64_t bytes = 0;
  std::string format = "gguf";
  bool optional = false;
};

struct CatalogModel {
  std::string id;
  std::string displayName;
  std::string family;
  std::string task = "chat";
  double paramsB = 0.0;
  std::string description;
  std::vector<std::string> capabilities;
  std::vector<Artifact> artifacts;
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::string> backends;
  std::string license;
  int64_t minVramGb = 0;

  // The chat engine's context size: "nCtx" of the defaults, 8192 when missing or unusable.
  uint32_t n_ctx() const;
};

struct Catalog {
  std::vector<CatalogModel> models;
  std::optional<std::string> defaultVideoModel;
  std::optional<std::string> defaultChatModel;
  std::optional<std::string> defaultImageModel;

  // Only text that is not JSON fails; every wrong or missing value takes its default.
  static Result<Catalog> parse(std::string_view text);

  // The model with exactly this id, or null.
  const CatalogModel* find(std::string_view id) const;
};

// Value as text: strings as they are, numbers as the reader prints them, booleans as "true"/"false",
// arrays and objects as the empty text, null (or a missing value) as nothing.
std::optional<std::string> value_as_text(const nlohmann::ordered_json* value);
// Value as whole number: integers as they are, fractions cut toward zero (saturating), booleans as
// 1/0, strings holding a trimmed signed decimal; anything else gives nothing.
std::optional<int64_t> value_as_whole_number(const nlohmann::ordered_json* value);

// A trimmed unsigned decimal with an optional leading "+" that fits `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

}  // namespace tarn_core::runtime
