// The usage record as usage.json holds it: the install id, the counts per tool and when a report last
// went, with the file's strict reader and its exact text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tarn_core/time_text.h"

namespace tarn_core::usage {

using time_text::Timestamp;

// The counted tools; the index is what callers pass, the name is the key in the counts.
enum class Tool : uint8_t { VideoClip = 0, ModelsDownload = 1, TrainRun = 2 };
inline constexpr std::array<std::string_view, 3> kToolNames = {"video.clip", "models.download", "train.run"};
constexpr std::string_view tool_name(Tool tool) { return kToolNames[static_cast<size_t>(tool)]; }

inline constexpr uint32_t kMaxUses = 100000;

struct Count {
  uint32_t uses = 0;
  uint32_t failed = 0;
  bool operator==(const Count&) const = default;
};

// Keys compare by their bytes, so the file and the report list them sorted.
using Counts = std::map<std::string, Count>;

struct Stored {
  std::string install;
  Counts counts;
  std::optional<Timestamp> last_sent;
  bool operator==(const Stored&) const = default;

  // A new install id, no counts, no report sent yet.
  static Stored fresh();
};

// Reads usage.json's bytes by the record's rules (one leading byte-order mark skipped, the three
// members at most once each, counts whole numbers of 32 bits, only white space after the object).
// Empty for anything else.
std::optional<Stored> parse_stored(std::string_view bytes);

// The file's text: two-space pretty JSON, {} for no counts, no final line break.
std::string stored_text(const Stored& stored);

// Whether `id` is a UUID in one of its four text forms: 32 hex digits, 8-4-4-4-12 with hyphens, the
// same in braces, or behind "urn:uuid:".
bool is_uuid_text(std::string_view id);
// A random version-4 UUID from the system's random source, lower-case and hyphenated.
std::string new_install_id();

// Drops unknown tools and unused entries; holds uses at 100000 and failures at the uses.
void clean_counts(Counts& counts);

}  // namespace tarn_core::usage
