// A training run's record: the same keys in the same order in run.json, in the "train" topic's run
// message and in the command results.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/train/looks.h"

namespace tarn_core::train {

struct BridgeEvent;

// A run's life, as Run::status holds it; under a status, the look run's stages it covers
// (Run::look->stage), and for training what the trainer reports to enter it:
//
//   waiting ──► fetching ──► loading ──► training ──► exporting ──► ready
//               base,        cache,      its start    sample
//               prepare,     train       or a step
//               caption
//      │            │           │            │            │
//      └────────────┴───────────┼────────────┴────────────┘
//                               ├──► failed
//                               └──► stopped
//
// - Before waiting, a start holds the trainer's slot (Trainer::starting_). spawn_run lists the run
//   in Trainer::runs_ and names it in Trainer::working_ with its stop token; from then on only
//   update_run and set_stage move it.
// - waiting to exporting are the working statuses: Trainer::working_ holds the run's id, and the
//   event follower fills step, losses and seconds_left.
// - The run task clears Trainer::working_ once the look run returns, then writes the end with
//   finished_at: ready (model_id and model_file name the kept look), failed (error), or stopped
//   (error null, or "Tarn closed while it was training." at shutdown). Nothing moves a run on from
//   there.
// - load_runs turns a record that an earlier Tarn left in a working status into stopped.
enum class RunStatus { Waiting, Fetching, Loading, Training, Exporting, Ready, Failed, Stopped };
std::string_view to_text(RunStatus status);
std::optional<RunStatus> run_status_from(std::string_view text);
// Under way or waiting to be: every status before "ready".
constexpr bool is_working(RunStatus status) { return status < RunStatus::Ready; }

// One kind; "text" is an older name of it.
enum class RunKind { Look };

struct RunOptions {
  uint32_t epochs = 0;
  double learning_rate = 0.0;
  uint32_t rank = 0;
  uint32_t max_length = 0;
  bool four_bit = false;
  bool operator==(const RunOptions&) const = default;
};

struct Run {
  std::string id;
  std::string name;
  std::string base;
  std::string base_name;
  uint64_t examples = 0;
  std::string source;
  RunOptions options;
  RunStatus status = RunStatus::Waiting;
  std::string created_at;
  std::optional<std::string> finished_at;
  uint64_t fetch_done = 0;
  uint64_t fetch_total = 0;
  uint32_t step = 0;
  uint32_t total_steps = 0;
  double epoch = 0.0;
  std::vector<std::pair<double, double>> losses;
  std::optional<uint64_t> seconds_left;
  std::optional<std::string> gpu_mem;
  std::optional<std::string> error;
  std::optional<std::string> model_id;
  std::optional<std::string> model_file;
  uint64_t model_bytes = 0;
  std::optional<std::pair<double, uint32_t>> paced_from;
  RunKind kind = RunKind::Look;
  std::optional<looks::LookRun> look;

  // Takes one bridge event's progress in.
  void apply(const BridgeEvent& event);

  bool operator==(const Run&) const = default;
};

nlohmann::ordered_json to_json(const Run& run);
// One line, for the run message and the command results.
std::string to_compact_text(const Run& run);
// run.json: two spaces per level, no final newline.
std::string to_record_text(const Run& run);
// The record in `text`, or none when any rule of the record is broken.
std::optional<Run> parse_run(std::string_view text);

}  // namespace tarn_core::train
