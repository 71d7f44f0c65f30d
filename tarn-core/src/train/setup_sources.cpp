/*
 * Holds the setup's step table and its fetch sources. Titles and sizes come from kSteps, indexed
 * by the SetupStep value. Each offset is the sum of the earlier steps' sizes, and ToolLayout does
 * the same sum with the uv step weighing nothing when uv comes from the computer. Sources::builtin
 * builds the pinned table once; parse_sources copies it and overwrites only the keys the given
 * JSON object names.
 */
#include <utility>

#include <nlohmann/json.hpp>

#include "tarn_core/json_read.h"
#include "tarn_core/train/setup.h"

namespace tarn_core::train::setup {

using json = nlohmann::ordered_json;

namespace {

struct StepRow {
  std::string_view title;
  uint64_t size;
};
// Rows must follow SetupStep's order. The vision size is the sum of both VISION_FILES (1929901056
// + 844757728), and all six rows add up to TOTAL_BYTES, 6216149731.
constexpr StepRow kSteps[] = {
    {"Getting the installer (uv)", 15722003ull},
    {"Getting Python", 22000000ull},
    {"Getting the video trainer (musubi-tuner)", 3768944ull},
    {"Getting PyTorch and the trainer's packages", 3400000000ull},
    {"Getting the captioning model (Qwen2.5-VL 3B)", 2774658784ull},
    {"Checking the graphics card", 0},
};

// The enum's value is the index, so only the six SetupStep values are valid.
const StepRow& row(SetupStep step) { return kSteps[static_cast<int>(step)]; }

// An absent key leaves out as it was, the built-in value; a key that is present must be a string.
Result<void> read_text(const json& obj, const char* key, std::string& out) {
  const json* v = json_read::member(obj, key);
  if (!v) return ok();
  if (!v->is_string()) return Error(std::string("\"") + key + "\" is not a text");
  out = v->get<std::string>();
  return ok();
}

// is_number_unsigned rejects negative and fractional numbers such as -1 or 1.5.
Result<void> read_count(const json& obj, const char* key, uint64_t& out) {
  const json* v = json_read::member(obj, key);
  if (!v) return ok();
  if (!v->is_number_unsigned()) return Error(std::string("\"") + key + "\" is not a whole number");
  out = v->get<uint64_t>();
  return ok();
}

// Keys that are missing keep what out already held: the built-in row for uv, empty fields and 0
// for a new vision row.
Result<void> read_file_row(const json& obj, Sources::File& out) {
  if (!obj.is_object()) return Error("A file of the sources is not an object");
  TARN_TRY(read_text(obj, "file", out.file));
  TARN_TRY(read_text(obj, "path", out.path));
  TARN_TRY(read_text(obj, "sha256", out.sha256));
  return read_count(obj, "bytes", out.bytes);
}

}  // namespace

std::string_view step_title(SetupStep step) { return row(step).title; }
uint64_t step_size(SetupStep step) { return row(step).size; }
// The torch step's offset is 15722003 + 22000000 + 3768944 = 41490947.
uint64_t step_offset(SetupStep step) {
  uint64_t sum = 0;
  for (int i = 0; i < static_cast<int>(step); ++i) sum += kSteps[i].size;
  return sum;
}

ToolLayout ToolLayout::system(runtime::SystemPrograms programs) {
  ToolLayout out;
  out.from_system = true;
  out.programs = std::move(programs);
  out.python = std::filesystem::path("env-video") / "bin" / "python";
  return out;
}

std::optional<std::filesystem::path> ToolLayout::system_program(std::string_view name) const {
  if (!from_system || !programs) return std::nullopt;
  return programs(name);
}

uint64_t ToolLayout::step_size(SetupStep step) const {
  return from_system && step == SetupStep::Uv ? 0 : setup::step_size(step);
}

uint64_t ToolLayout::step_offset(SetupStep step) const {
  uint64_t sum = 0;
  // This calls the member step_size, so under the system layout the Python step's offset is 0, not
  // 15722003.
  for (int i = 0; i < static_cast<int>(step); ++i) sum += step_size(static_cast<SetupStep>(i));
  return sum;
}

// Check weighs nothing, so its offset is the whole total: 6216149731 for the Windows layout,
// 6200427728 when uv comes from the computer.
uint64_t ToolLayout::total_bytes() const { return step_offset(SetupStep::Check); }

const Sources& Sources::builtin() {
  // A function-local static is built once, and C++ makes its first initialization thread-safe.
  static const Sources sources = [] {
    // Fields are filled in declaration order: uv_host, code_host, hub_host, uv, musubi_commit,
    // musubi_bytes, then vision, filled below.
    Sources s{
        "https://github.com",
        TARN_MUSUBI_HOST,
        "https://huggingface.co",
        {"uv.zip", "/astral-sh/uv/releases/download/0.13.0/uv-x86_64-pc-windows-msvc.zip",
         "088962f9e7b7bd9ea740c04c650b2a21c8928c345bd99ac24350dc924dba656c", 15722003ull},
        std::string(MUSUBI_COMMIT),
        3768944ull,
        {},
    };
    for (const VisionFile& f : VISION_FILES) {
      s.vision.push_back({std::string(f.file), std::string(f.path), std::string(f.sha256), f.bytes});
    }
    return s;
  }();
  return sources;
}

// The archive address is built from code_host and the commit:
// "<code_host>/musubi-tuner/archive/<commit>.zip".
std::string Sources::musubi_url() const { return code_host + "/musubi-tuner/archive/" + musubi_commit + ".zip"; }

Result<Sources> parse_sources(std::string_view text) {
  auto parsed = json_read::parse(text);
  if (!parsed.ok()) return std::move(parsed).error().context("The training sources are not JSON");
  const json& doc = parsed.value();
  if (!doc.is_object()) return Error("The training sources are not a JSON object");
  Sources out = Sources::builtin();
  TARN_TRY(read_text(doc, "uvHost", out.uv_host));
  TARN_TRY(read_text(doc, "codeHost", out.code_host));
  TARN_TRY(read_text(doc, "hubHost", out.hub_host));
  // A given "uv" object overrides the built-in row field by field.
  if (const json* uv = json_read::member(doc, "uv")) TARN_TRY(read_file_row(*uv, out.uv));
  TARN_TRY(read_text(doc, "musubiCommit", out.musubi_commit));
  TARN_TRY(read_count(doc, "musubiBytes", out.musubi_bytes));
  // A given "vision" list replaces the built-in list whole: an empty list leaves no files, and any
  // item that is not an object fails the parse.
  if (const json* vision = json_read::member(doc, "vision")) {
    if (!vision->is_array()) return Error("\"vision\" is not a list");
    out.vision.clear();
    for (const json& v : *vision) {
      Sources::File f;
      TARN_TRY(read_file_row(v, f));
      out.vision.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace tarn_core::train::setup
