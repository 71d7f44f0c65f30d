/*
 * Turns a training Run into its JSON record and back. to_json writes every field in a fixed key
 * order, with null for absent optional values, and adds pacedFrom and the look part only when they
 * are set; kind is always written as "look". parse_run goes through record_json's strict parser,
 * reads each field with its required flag, then checks options, status and kind. Any failure gives
 * none, never a partly read run. Status text goes both ways through to_text and run_status_from,
 * which share one list.
 */
#include "tarn_core/train/run.h"

#include "tarn_core/train/record_json.h"

namespace tarn_core::train {

namespace rj = record_json;
using rj::json;

namespace {

// run_status_from scans this list and matches each entry by to_text, so a status left out of it
// could be written but not read back.
constexpr RunStatus kStatuses[] = {RunStatus::Waiting,   RunStatus::Fetching, RunStatus::Loading,
                                   RunStatus::Training,  RunStatus::Exporting, RunStatus::Ready,
                                   RunStatus::Failed,    RunStatus::Stopped};

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json to_json(const looks::LookRun& l) {
  return json{{"files", l.files},
              {"pieces", l.pieces},
              {"photos", l.photos},
              {"epochs", l.epochs},
              {"stage", looks::to_text(l.stage)},
              {"strength", l.strength},
              {"look", optional_text(l.look)},
              {"sample", optional_text(l.sample)},
              {"samplePrompt", optional_text(l.sample_prompt)}};
}

// All five options are required; one missing or with the wrong type refuses the whole record.
std::optional<RunOptions> read_options(const json& doc) {
  auto it = doc.find("options");
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  RunOptions o;
  if (!rj::read_u32(*it, "epochs", o.epochs, true) || !rj::read_float(*it, "learningRate", o.learning_rate, true) ||
      !rj::read_u32(*it, "rank", o.rank, true) || !rj::read_u32(*it, "maxLength", o.max_length, true) ||
      !rj::read_bool(*it, "fourBit", o.four_bit, true)) {
    return std::nullopt;
  }
  return o;
}

// False when the value is there but is no look part; `out` stays none for null or absence.
bool read_look(const json& doc, std::optional<looks::LookRun>& out) {
  auto it = doc.find("look");
  // A null or absent look is accepted and leaves out as none.
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  looks::LookRun l;
  // Stage defaults to "base" when the key is absent; either way it must be a stage that
  // look_stage_from knows.
  std::string stage = "base";
  // Only files and strength are required; the other fields keep LookRun's defaults when absent.
  if (!rj::read_unsigned(*it, "files", l.files, true) || !rj::read_unsigned(*it, "pieces", l.pieces, false) ||
      !rj::read_unsigned(*it, "photos", l.photos, false) || !rj::read_u32(*it, "epochs", l.epochs, false) ||
      !rj::read_text(*it, "stage", stage, false) || !rj::read_float(*it, "strength", l.strength, true) ||
      !rj::read_optional_text(*it, "look", l.look) || !rj::read_optional_text(*it, "sample", l.sample) ||
      !rj::read_optional_text(*it, "samplePrompt", l.sample_prompt)) {
    return false;
  }
  auto s = looks::look_stage_from(stage);
  if (!s) return false;
  l.stage = *s;
  out = std::move(l);
  return true;
}

bool is_pair(const json& v) { return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number(); }

// Pairs are appended to out in order, and one malformed entry refuses the whole list.
bool read_losses(const json& doc, std::vector<std::pair<double, double>>& out) {
  auto it = doc.find("losses");
  if (it == doc.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& pair : *it) {
    if (!is_pair(pair)) return false;
    out.emplace_back(pair[0].get<double>(), pair[1].get<double>());
  }
  return true;
}

bool read_paced_from(const json& doc, std::optional<std::pair<double, uint32_t>>& out) {
  auto it = doc.find("pacedFrom");
  if (it == doc.end() || it->is_null()) return true;
  if (!is_pair(*it)) return false;
  const json& step = (*it)[1];
  // The step must be a whole, non-negative number that fits in 32 bits: [0.5, 120] gives (0.5,
  // 120), while [0.5, -1] or [0.5, 1.5] is refused.
  if (!step.is_number_unsigned() || step.get<uint64_t>() > UINT32_MAX) return false;
  out.emplace((*it)[0].get<double>(), static_cast<uint32_t>(step.get<uint64_t>()));
  return true;
}

bool read_optional_unsigned(const json& doc, const char* key, std::optional<uint64_t>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  uint64_t n = 0;
  // The key is known to be present and not null here, so it is read as required.
  if (!rj::read_unsigned(doc, key, n, true)) return false;
  out = n;
  return true;
}

}  // namespace

std::string_view to_text(RunStatus status) {
  switch (status) {
    case RunStatus::Waiting: return "waiting";
    case RunStatus::Fetching: return "fetching";
    case RunStatus::Loading: return "loading";
    case RunStatus::Training: return "training";
    case RunStatus::Exporting: return "exporting";
    case RunStatus::Ready: return "ready";
    case RunStatus::Failed: return "failed";
    case RunStatus::Stopped: return "stopped";
  }
  // Reached only for a value that is not one of the enum's named cases.
  return "waiting";
}

std::optional<RunStatus> run_status_from(std::string_view text) {
  for (auto s : kStatuses) {
    if (to_text(s) == text) return s;
  }
  return std::nullopt;
}

json to_json(const Run& r) {
  json losses = json::array();
  // Each loss is written as a [step, loss] array, the shape read_losses accepts.
  for (const auto& [step, loss] : r.losses) losses.push_back(json::array({step, loss}));
  json doc = {{"id", r.id},
              {"name", r.name},
              {"base", r.base},
              {"baseName", r.base_name},
              {"examples", r.examples},
              {"source", r.source},
              {"options",
               {{"epochs", r.options.epochs},
                {"learningRate", r.options.learning_rate},
                {"rank", r.options.rank},
                {"maxLength", r.options.max_length},
                {"fourBit", r.options.four_bit}}},
              {"status", to_text(r.status)},
              {"createdAt", r.created_at},
              {"finishedAt", optional_text(r.finished_at)},
              {"fetchDone", r.fetch_done},
              {"fetchTotal", r.fetch_total},
              {"step", r.step},
              {"totalSteps", r.total_steps},
              {"epoch", r.epoch},
              {"losses", std::move(losses)},
              {"secondsLeft", r.seconds_left ? json(*r.seconds_left) : json(nullptr)},
              {"gpuMem", optional_text(r.gpu_mem)},
              {"error", optional_text(r.error)},
              {"modelId", optional_text(r.model_id)},
              {"modelFile", optional_text(r.model_file)},
              {"modelBytes", r.model_bytes}};
  // Written only when set; read_paced_from accepts the key being absent.
  if (r.paced_from) doc["pacedFrom"] = json::array({r.paced_from->first, r.paced_from->second});
  // Always written as "look", while parse_run accepts "look" or "text".
  doc["kind"] = "look";
  if (r.look) doc["look"] = to_json(*r.look);
  return doc;
}

std::string to_compact_text(const Run& run) { return rj::compact(to_json(run)); }
std::string to_record_text(const Run& run) { return rj::pretty(to_json(run)); }

std::optional<Run> parse_run(std::string_view text) {
  auto doc = rj::parse_object(text);
  if (!doc) return std::nullopt;
  Run r;
  std::string status;
  // Defaults to "look" for records without a kind key.
  std::string kind = "look";
  // The && chain stops at the first field that fails. r may then be partly filled, but it is
  // discarded.
  const bool fields =
      rj::read_text(*doc, "id", r.id, true) && rj::read_text(*doc, "name", r.name, true) &&
      rj::read_text(*doc, "base", r.base, true) && rj::read_text(*doc, "baseName", r.base_name, true) &&
      rj::read_unsigned(*doc, "examples", r.examples, true) && rj::read_text(*doc, "source", r.source, true) &&
      rj::read_text(*doc, "status", status, true) && rj::read_text(*doc, "createdAt", r.created_at, true) &&
      rj::read_optional_text(*doc, "finishedAt", r.finished_at) &&
      rj::read_unsigned(*doc, "fetchDone", r.fetch_done, false) &&
      rj::read_unsigned(*doc, "fetchTotal", r.fetch_total, false) && rj::read_u32(*doc, "step", r.step, false) &&
      rj::read_u32(*doc, "totalSteps", r.total_steps, false) && rj::read_float(*doc, "epoch", r.epoch, false) &&
      read_losses(*doc, r.losses) && read_optional_unsigned(*doc, "secondsLeft", r.seconds_left) &&
      rj::read_optional_text(*doc, "gpuMem", r.gpu_mem) && rj::read_optional_text(*doc, "error", r.error) &&
      rj::read_optional_text(*doc, "modelId", r.model_id) &&
      rj::read_optional_text(*doc, "modelFile", r.model_file) &&
      rj::read_unsigned(*doc, "modelBytes", r.model_bytes, false) && read_paced_from(*doc, r.paced_from) &&
      rj::read_text(*doc, "kind", kind, false) && read_look(*doc, r.look);
  if (!fields) return std::nullopt;
  auto options = read_options(*doc);
  auto st = run_status_from(status);
  // Options, status and kind are checked only after every field has been read.
  if (!options || !st || (kind != "look" && kind != "text")) return std::nullopt;
  r.options = *options;
  r.status = *st;
  return r;
}

}  // namespace tarn_core::train
