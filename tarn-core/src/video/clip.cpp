/*
 * Converts clips to and from JSON. to_json gives the page's 21-key form, and record_text gives the
 * 14-key record saved beside each clip's video; both start with the same keys built by
 * leading_keys. load_clips reads the records back, keeping only those whose id is usable and whose
 * <id>.avi is a regular file, and marks each one DONE. Fields are read leniently one by one; only
 * unreadable JSON or a bad createdAt rejects a record, and load_clips logs that as a warning.
 */
#include "tarn_core/video/clip.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_read.h"
#include "tarn_core/logging.h"
#include "tarn_core/random.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/text.h"

namespace tarn_core::video {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "tarn_core::video::clip";

ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

ordered_json resolution_json(const std::optional<Resolution>& r) {
  return r ? ordered_json(std::string(resolution_text(*r))) : ordered_json(nullptr);
}

// Record fields are read leniently: whatever does not fit becomes absent or 0.
std::optional<std::string> text_form(const ordered_json& doc, const char* key) {
  return runtime::value_as_text(json_read::member(doc, key));
}

int64_t integer_form(const ordered_json& doc, const char* key) {
  const ordered_json* v = json_read::member(doc, key);
  // The catalogue's reader trims strings; a stored number in text has no blanks around it.
  if (v && v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // For example " 42" gives 0 however the number inside it would read.
    if (s != text::trim_ascii(s)) return 0;
  }
  return runtime::value_as_whole_number(v).value_or(0);
}

uint32_t u32_form(const ordered_json& doc, const char* key) {
  // Clamped into the 32-bit range: -5 becomes 0 and 5000000000 becomes 4294967295.
  return static_cast<uint32_t>(std::clamp<int64_t>(integer_form(doc, key), 0, std::numeric_limits<uint32_t>::max()));
}

uint64_t u64_form(const ordered_json& doc, const char* key) {
  // Negative values become 0.
  return static_cast<uint64_t>(std::max<int64_t>(integer_form(doc, key), 0));
}

// An id names two files in the videos folder: nothing that leaves it or cuts the path short.
bool usable_id(std::string_view id) {
  // Separators and colons could name a file elsewhere, and ".." is refused anywhere in the id, so
  // "a..b" fails too.
  if (id.empty() || id.find_first_of("/\\:") != std::string_view::npos || id.find("..") != std::string_view::npos) {
    return false;
  }
  // Control characters, including NUL and DEL, are refused as well.
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// One record read into a DONE clip; none for a record skipped without a word.
Result<std::optional<Clip>> read_record(const fs::path& videos, const fs::path& record) {
  const std::string bytes = TARN_TRY(fsutil::read_file(record));
  const ordered_json doc = TARN_TRY(json_read::parse(bytes));
  const auto id = text_form(doc, "id");
  // A record without a usable id, or without its video beside it, is skipped without an error.
  if (!id || !usable_id(*id)) return std::optional<Clip>();
  const fs::path avi = videos / (*id + ".avi");
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(avi, ec))) return std::optional<Clip>();

  Clip clip;
  clip.id = *id;
  if (const auto created = text_form(doc, "createdAt")) {
    const auto parsed = time_text::parse_rfc3339(*created);
    // A createdAt that is present but not RFC 3339 fails the whole record; an absent one leaves
    // the zero timestamp.
    if (!parsed) return errors::bad_created_at(Error("not an RFC 3339 date and time"), *created);
    clip.createdAt = *parsed;
  }
  clip.prompt = text_form(doc, "prompt").value_or("");
  clip.modelId = text_form(doc, "model");
  if (const auto r = text_form(doc, "resolution")) clip.resolution = resolution_from_text(*r);
  clip.reconstruction = text_form(doc, "reconstruction");
  clip.sourceWidth = u32_form(doc, "sourceWidth");
  clip.sourceHeight = u32_form(doc, "sourceHeight");
  clip.width = u32_form(doc, "width");
  clip.height = u32_form(doc, "height");
  clip.frames = u32_form(doc, "frames");
  clip.fps = u32_form(doc, "fps");
  clip.seed = u64_form(doc, "seed");
  clip.elapsedMs = u64_form(doc, "elapsedMs");
  // Every loaded clip is DONE and points at its <id>.avi.
  clip.status = Status::Done;
  clip.file = avi;
  return std::optional<Clip>(std::move(clip));
}

}  // namespace

std::string make_clip_id(Timestamp now) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Times before 1970 count as 0. The do-while always writes at least one digit, so 0 gives "0"
  // and 36 gives "10".
  auto ms = static_cast<uint64_t>(std::max<int64_t>(epoch_millis(now), 0));
  std::string base36;
  do {
    base36.insert(base36.begin(), kDigits[ms % 36]);
    ms /= 36;
  } while (ms > 0);
  // The six characters from random_uuid(false) tell apart ids made in the same millisecond.
  return "vid_" + base36 + random_uuid(false).substr(0, 6);
}

int64_t epoch_millis(Timestamp t) {
  // floor rounds toward earlier times, so times before 1970 round down rather than toward zero.
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

namespace {

// The keys both forms begin with; the record names the model "model".
ordered_json leading_keys(const Clip& c, const char* model_key) {
  // ordered_json keeps insertion order, so assigning the keys in this order fixes the key order of
  // both forms.
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["prompt"] = c.prompt;
  j[model_key] = text_or_null(c.modelId);
  j["resolution"] = resolution_json(c.resolution);
  j["sourceWidth"] = c.sourceWidth;
  j["sourceHeight"] = c.sourceHeight;
  j["reconstruction"] = text_or_null(c.reconstruction);
  return j;
}

}  // namespace

ordered_json to_json(const Clip& c) {
  ordered_json j = leading_keys(c, "modelId");
  j["status"] = std::string(status_text(c.status));
  j["stage"] = c.stage ? ordered_json(std::string(runtime::stage_name(*c.stage))) : ordered_json(nullptr);
  j["done"] = c.done;
  j["total"] = c.total;
  j["file"] = c.file ? ordered_json(c.file->string()) : ordered_json(nullptr);
  j["width"] = c.width;
  j["height"] = c.height;
  j["frames"] = c.frames;
  j["fps"] = c.fps;
  j["seed"] = c.seed;
  j["elapsedMs"] = c.elapsedMs;
  j["error"] = text_or_null(c.error);
  // The page gets createdAt and startedAt as epoch milliseconds, while the record stores createdAt
  // as RFC 3339 text.
  j["createdAt"] = epoch_millis(c.createdAt);
  j["startedAt"] = c.startedAt ? ordered_json(epoch_millis(*c.startedAt)) : ordered_json(nullptr);
  return j;
}

std::string record_text(const Clip& c) {
  ordered_json j = leading_keys(c, "model");
  j["width"] = c.width;
  j["height"] = c.height;
  j["frames"] = c.frames;
  j["fps"] = c.fps;
  j["seed"] = c.seed;
  j["elapsedMs"] = c.elapsedMs;
  j["createdAt"] = time_text::format_rfc3339(c.createdAt);
  // error_handler_t::replace writes invalid UTF-8 in any text field as U+FFFD instead of throwing.
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<void> Clip::save(const fs::path& videos) const {
  const fs::path target = videos / (id + ".json");
  auto written = fsutil::write_atomic(target, record_text(*this));
  if (written.ok()) return ok();
  // Whatever step failed, the page is told about the record and the system's reason.
  fsutil::remove_atomic_temp(target);
  const auto& chain = written.error().chain();
  // Only the last entry of the error's chain is kept; an empty chain gives an empty cause.
  return errors::could_not_write(Error(chain.empty() ? std::string() : chain.back()), target);
}

void sort_newest_first(std::vector<Clip>& clips) {
  std::sort(clips.begin(), clips.end(), [](const Clip& a, const Clip& b) {
    // Equal createdAt values fall back to the id, so clips with distinct ids get one order
    // whatever order they came in.
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    return a.id > b.id;
  });
}

ordered_json clips_payload(const std::vector<Clip>& clips) {
  ordered_json out = ordered_json::array();
  for (const auto& c : clips) {
    // A single non-UTF-8 path makes the whole list null, checked before that clip is added, so a
    // partial list is never returned.
    if (c.file && !is_utf8(c.file->string())) return nullptr;
    out.push_back(to_json(c));
  }
  return out;
}

std::map<std::string, Clip> load_clips(const fs::path& videos) {
  std::map<std::string, Clip> out;
  std::error_code ec;
  // A missing folder, or one whose status cannot be read, gives an empty map.
  if (!fs::is_directory(fs::status(videos, ec))) return out;
  fs::directory_iterator it(videos, ec);
  if (ec) {
    TARN_WARN(kTarget, "Cannot read the videos folder {}: {}", display_path(videos), Error::from_error_code(ec).full());
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the scan, keeping the clips already read.
    if (ec) break;
    const fs::path& record = it->path();
    if (!lossy_utf8(record.string()).ends_with(".json")) continue;
    auto read = read_record(videos, record);
    if (!read.ok()) {
      TARN_WARN(kTarget, "Skipping unreadable clip {}: {}", display_path(record.filename()), read.error().full());
      continue;
    }
    // Clips are keyed by the id inside the record, not by the file name. When two records carry
    // the same id, the one read later in directory order replaces the earlier one.
    if (*read) out.insert_or_assign((*read)->id, std::move(**read));
  }
  return out;
}

}  // namespace tarn_core::video
