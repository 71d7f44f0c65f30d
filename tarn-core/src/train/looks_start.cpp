// The page's request read, and Trainer::start_look. Lock order as in trainer.h: `folder_mutex_`,
// then `state_mutex_`.
#include "tarn_core/train/looks_start.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/json_type.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/text.h"
#include "tarn_core/train/looks_dataset.h"
#include "tarn_core/train/looks_run.h"
#include "tarn_core/train/setup.h"
#include "tarn_core/train/trainer.h"

namespace tarn_core::train {

namespace fs = std::filesystem;

namespace looks {

using nlohmann::ordered_json;

// ---- The page's request

namespace {

using json_type::invalid_type;

constexpr std::string_view kRequestType = "struct LookRequest";
// The order also gives the positions of the array form of the request.
constexpr std::string_view kRequestKeys[] = {"name", "files", "fromRun", "epochs"};

bool is_request_key(std::string_view key) {
  return std::find(std::begin(kRequestKeys), std::end(kRequestKeys), key) != std::end(kRequestKeys);
}

Result<void> read_name(const ordered_json& v, LookRequest& out) {
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  out.name = v.get<std::string>();
  return ok();
}

Result<void> read_files(const ordered_json& v, LookRequest& out) {
  if (!v.is_array()) return Error(invalid_type(v, "a sequence"));
  out.files.clear();
  for (const auto& item : v) {
    if (!item.is_string()) return Error(invalid_type(item, "a string"));
    out.files.push_back(item.get<std::string>());
  }
  return ok();
}

Result<void> read_from_run(const ordered_json& v, LookRequest& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return Error(invalid_type(v, "a string"));
  out.from_run = v.get<std::string>();
  return ok();
}

Result<void> read_epochs(const ordered_json& v, LookRequest& out) {
  if (v.is_null()) return ok();
  // Any unsigned value up to UINT32_MAX is accepted. A negative or larger integer gets the
  // "invalid value" message, and any other type gets a type error.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
    out.epochs = static_cast<uint32_t>(v.get<uint64_t>());
    return ok();
  }
  if (v.is_number_integer()) return Error("invalid value: integer " + v.dump() + ", expected u32");
  return Error(invalid_type(v, "u32"));
}

// Called only with request keys, so every key other than the first three is "epochs".
Result<void> read_key(std::string_view key, const ordered_json& v, LookRequest& out) {
  if (key == "name") return read_name(v, out);
  if (key == "files") return read_files(v, out);
  if (key == "fromRun") return read_from_run(v, out);
  return read_epochs(v, out);
}

}  // namespace

Result<LookRequest> from_json(const ordered_json& v, std::type_identity<LookRequest>,
                              const std::vector<std::string>& repeated) {
  LookRequest out;
  // The array form must have exactly four values, read as name, files, fromRun and epochs.
  if (v.is_array()) {
    if (v.size() != std::size(kRequestKeys)) {
      return Error(fmt::format("invalid length {}, expected {} with 4 elements", v.size(), kRequestType));
    }
    for (size_t i = 0; i < v.size(); ++i) TARN_TRY(read_key(kRequestKeys[i], v[i], out));
    return out;
  }
  if (!v.is_object()) return Error(invalid_type(v, kRequestType));
  // A repeated key of its own is refused; an unknown one is skipped like any other.
  for (const auto& key : repeated) {
    if (is_request_key(key)) return Error("duplicate field `" + key + "`");
  }
  bool named = false;
  for (const auto& [key, value] : v.items()) {
    if (!is_request_key(key)) continue;
    TARN_TRY(read_key(key, value, out));
    named = named || key == "name";
  }
  // name is the only required key; files, fromRun and epochs keep their defaults when absent.
  if (!named) return Error("missing field `name`");
  return out;
}

// ---- The run it makes

namespace {

constexpr std::string_view kDefaultName = "My look";

// True for the bytes 10xxxxxx that continue a multi-byte UTF-8 character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool holds_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string look_name(std::string_view requested) {
  const std::string_view trimmed = text::trim(requested);
  if (trimmed.empty()) return std::string(kDefaultName);
  size_t chars = 0;
  size_t end = 0;
  // Counts characters, not bytes: continuation bytes are skipped over, so "é" counts once, and the
  // cut falls only before a new character, never inside one.
  for (; end < trimmed.size(); ++end) {
    if (is_continuation(trimmed[end])) continue;
    if (chars == kMaxNameChars) break;
    ++chars;
  }
  return std::string(trimmed.substr(0, end));
}

uint32_t look_epochs(std::optional<uint32_t> requested) {
  if (!requested) return 0;
  // None means 0, which the run turns into epochs_for's count. 0 asked becomes 1, and more than 40
  // becomes 40.
  if (*requested == 0) return 1;
  return std::min<uint32_t>(*requested, 40);
}

std::vector<fs::path> usable_files(const std::vector<std::string>& files) {
  std::vector<fs::path> kept;
  std::set<fs::path> seen;
  for (const auto& text : files) {
    fs::path path(text);
    // The same path text is kept once; the set holds the text as given, so two spellings of one
    // file both pass.
    if (!seen.insert(path).second) continue;
    // The paths are stored one per line in the inputs file, so a line break would split a path in
    // two.
    if (holds_line_break(text)) continue;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) continue;
    if (!is_video(path) && !is_photo(path)) continue;
    kept.push_back(std::move(path));
  }
  return kept;
}

std::string inputs_text(const std::vector<fs::path>& files) {
  std::string out;
  for (const auto& f : files) {
    out += f.string();
    out += '\n';
  }
  return out;
}

std::string run_id(const std::tm& local, uint32_t pid, uint32_t nanos_in_second) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // The low 16 bits of the nanoseconds are XORed with the pid's upper 16 bits, which gives four
  // hex digits after the timestamp, as in "YYYYmmdd-HHMMSS-abcc".
  const uint32_t number = ((pid >> 16) ^ (nanos_in_second & 0xFFFF)) & 0xFFFF;
  return fmt::format("{}-{:04x}", stamp, number);
}

std::string new_run_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  // A clock before the epoch gives 0 nanoseconds instead of a negative count.
  const auto nanos = since_epoch.count() < 0
                         ? 0
                         : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  return run_id(local, static_cast<uint32_t>(::getpid()), static_cast<uint32_t>(nanos));
}

}  // namespace looks

namespace {

constexpr std::string_view kClosing = "Tarn is closing.";

// Releases the working slot of a start that does not get as far as its spawn.
class StartSlot {
 public:
  explicit StartSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~StartSlot() {
    if (release_) release_();
  }
  // Called once the run is spawned, so the destructor no longer releases the slot.
  void handed_over() { release_ = nullptr; }
  StartSlot(const StartSlot&) = delete;
  StartSlot& operator=(const StartSlot&) = delete;

 private:
  std::function<void()> release_;
};

// What the run learns from and how the page words it.
struct Chosen {
  uint64_t examples = 0;
  std::string source;
};

}  // namespace

Result<Run> Trainer::start_look(const looks::LookRequest& request) {
  if (shutdown_.is_cancelled()) return Error(std::string(kClosing));
  // From the folder's reading to the slot: a folder change waits, then finds the trainer busy.
  std::unique_lock folder_lk(folder_mutex_);
  const fs::path train = folder();
  if (!setup::installed(train, options_.tools)) return Error("Set up video training first.");
  load_runs();

  // The name decides nothing before here, and a second start is told the name of this one.
  const std::string name = looks::look_name(request.name);
  // reserve_start gives the name of the look already training when the slot is taken, and nothing
  // when this start got it.
  if (auto holder = reserve_start(name)) {
    return Error(fmt::format("{} is training. One trains at a time; wait for it or stop it.", *holder));
  }
  // Each return from here until the spawn releases the slot through this guard.
  StartSlot slot([this] { release_start(); });
  folder_lk.unlock();
  // A stop that looked before the slot was taken has not waited for this start: no file work then.
  if (shutdown_.is_cancelled()) return Error(std::string(kClosing));

  const auto& catalog = runtime_->parts().catalog;
  const runtime::CatalogModel* model = catalog ? catalog->find(kBaseModel) : nullptr;
  const std::string base_name = model ? model->displayName : std::string(kBaseModel);
  const auto entry = runtime_->parts().registry->get(kBaseModel);
  if (!entry || entry->task != "video") {
    return Error(fmt::format("{} is not downloaded yet. Download it in Studio first.", base_name));
  }

  // The space needed is smaller when both converted base files are already there and the DiT
  // passes the header test.
  uint64_t room = looks::kRoomToConvertBytes;
  if (auto base = looks::base_files(*this)) {
    const auto outputs = looks::base_outputs(train / "bases", base->model, base->text_encoder);
    if (fsutil::is_plain_file(outputs.model) && fsutil::is_plain_file(outputs.text_encoder) &&
        looks::patch_embedding_ready(outputs.model)) {
      room = looks::kRoomConvertedBytes;
    }
  }
  // When the free space can't be read the check is skipped. Sizes are shown in whole GiB: 50 GiB
  // free shows as 50.
  if (auto free = free_bytes_of(train); free && *free < room) {
    return Error(fmt::format("This needs about {} GB free in {}, and there are {} GB.", room >> 30,
                             display_path(train), *free >> 30));
  }

  // Two starts in one second share a stamp; a number already in use would overwrite that run.
  std::string id = looks::new_run_id();
  // Up to 16 new ids are drawn while an id names a known run or an existing folder.
  for (int tries = 0; tries < 16 && (find_run(id) || fsutil::exists_or_link(run_dir(id))); ++tries) {
    id = looks::new_run_id();
  }
  const fs::path dir = run_dir(id);

  Chosen chosen;
  if (!request.from_run) {
    const auto files = looks::usable_files(request.files);
    if (files.empty()) return Error("Add a few clips or photos to learn from.");
    if (files.size() > looks::MAX_FILES) {
      return Error(fmt::format("Give it at most {} clips and photos; 10 to 50 is plenty.", looks::MAX_FILES));
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return errors::could_not_create(ec, dir);
    const fs::path inputs = run_inputs_path(dir);
    TARN_TRY(errors::could_not_write(fsutil::write_file(inputs, looks::inputs_text(files)), inputs));
    // Clips count as videos; every other kept file is a photo for the source text.
    const uint64_t clips = std::count_if(files.begin(), files.end(), [](const fs::path& f) { return looks::is_video(f); });
    chosen.examples = files.size();
    chosen.source = looks::source_text(clips, files.size() - clips);
  } else {
    const std::string& from = *request.from_run;
    // A listed id that could not name a run folder would lead the copy out of the runs folder.
    const auto earlier = well_formed_run_id(from) ? find_run(from) : std::nullopt;
    if (!earlier) return Error("That run is gone.");
    const fs::path earlier_dir = run_dir(from);
    const auto media = looks::count_media(run_data_dir(earlier_dir));
    const uint64_t found = media.pieces + media.photos;
    if (found == 0) return Error("The pieces of that run are gone; choose the clips and photos again.");
    if (auto copied = looks::copy_folder(run_data_dir(earlier_dir), run_data_dir(dir)); !copied) {
      std::error_code ec;
      // The half-made run folder is removed before the copy error is returned.
      fs::remove_all(dir, ec);
      return std::move(copied).error().context("Could not copy the pieces of that run");
    }
    std::error_code ec;
    // The inputs list is copied without checking the error, so an earlier run without one still
    // starts.
    fs::copy_file(run_inputs_path(earlier_dir), run_inputs_path(dir), ec);
    const auto still = find_run(from);
    // The earlier run's recorded file count is reused when it has one; otherwise the pieces found
    // on disk are counted.
    chosen.examples = still && still->look ? still->look->files : found;
    chosen.source = fmt::format("{} pieces and photos of an earlier run", found);
  }

  Run run;
  run.id = id;
  run.name = name;
  run.base = std::string(kBaseModel);
  run.base_name = base_name;
  run.examples = chosen.examples;
  run.source = std::move(chosen.source);
  // The first option is 3 under 2000 examples and 1 from 2000 up.
  run.options = RunOptions{chosen.examples < 2000 ? 3u : 1u, 0.0002, 16, 1024, true};
  run.status = RunStatus::Waiting;
  run.created_at = now_text();
  looks::LookRun look;
  look.files = chosen.examples;
  look.epochs = looks::look_epochs(request.epochs);
  look.stage = looks::LookStage::Base;
  run.look = look;
  // Closing Tarn saves and starts no new run; the stop waits until the start has taken back its folder.
  if (shutdown_.is_cancelled()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return Error(std::string(kClosing));
  }
  // Saved before the spawn; a failed spawn drops the slot, which releases it through the guard.
  save_run(dir, run);

  auto spawned = spawn(std::move(run), true);
  if (spawned) slot.handed_over();
  return spawned;
}

}  // namespace tarn_core::train
