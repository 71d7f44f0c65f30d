// One clip asked for on the Studio page: its data, its JSON form, its record file and the reading of
// records back at start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/runtime/video_engine_stage.h"
#include "tarn_core/time_text.h"
#include "tarn_core/video/resolution.h"

namespace tarn_core::video {

using runtime::Stage;
using time_text::Timestamp;

// In this order: DONE and everything after it is finished.
enum class Status { Queued, Running, Done, Failed, Cancelled };

constexpr std::string_view status_text(Status s) {
  switch (s) {
    case Status::Queued: return "QUEUED";
    case Status::Running: return "RUNNING";
    case Status::Done: return "DONE";
    case Status::Failed: return "FAILED";
    case Status::Cancelled: return "CANCELLED";
  }
  return "QUEUED";
}

constexpr bool is_finished(Status s) { return s >= Status::Done; }

struct Clip {
  std::string id;
  std::string prompt;
  std::optional<std::string> modelId;
  std::optional<Resolution> resolution;
  uint32_t sourceWidth = 0;
  uint32_t sourceHeight = 0;
  std::optional<std::string> reconstruction;
  Status status = Status::Queued;
  std::optional<Stage> stage;
  uint32_t done = 0;
  uint32_t total = 0;
  std::optional<std::filesystem::path> file;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 0;
  uint32_t fps = 0;
  uint64_t seed = 0;
  uint64_t elapsedMs = 0;
  std::optional<std::string> error;
  Timestamp createdAt{};
  std::optional<Timestamp> startedAt;

  // Writes the clip's record to <videos>/<id>.json; a reader never finds it half written.
  Result<void> save(const std::filesystem::path& videos) const;
};

// "vid_", the milliseconds of `now` in base 36, and six hex digits of a fresh random UUID.
std::string make_clip_id(Timestamp now);

// The signed whole milliseconds since 1970, rounded down (half a second before 1970 is -500).
int64_t epoch_millis(Timestamp t);

// The 21 keys in their fixed order, absent values as null. The `file` path goes in as its bytes.
nlohmann::ordered_json to_json(const Clip& clip);
// The record's text: the 14 stored keys, pretty with two blanks, no line break after the brace.
std::string record_text(const Clip& clip);
// Newest first: `createdAt`, then id, both descending.
void sort_newest_first(std::vector<Clip>& clips);
// The list as the "video" event carries it; null when a clip's file path is not UTF-8.
nlohmann::ordered_json clips_payload(const std::vector<Clip>& clips);

// The DONE clips whose records and videos lie in `videos`. Never fails: bad records are skipped,
// at most with a warning.
std::map<std::string, Clip> load_clips(const std::filesystem::path& videos);

}  // namespace tarn_core::video
