// The application side of the bridge script: one bridge command as a child of Tarn, its output in
// the run's train.log, its events.jsonl followed into the run record, and the texts of a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/process.h"

namespace tarn_core::train {

class Trainer;

// One line of events.jsonl.
struct BridgeEvent {
  enum class Kind { Fetch, Start, Step, Note, Error, Exit };
  Kind kind = Kind::Note;
  uint64_t done = 0;   // fetch
  uint64_t total = 0;  // fetch; start (within 32 bits)
  uint32_t step = 0;
  std::optional<double> epoch;
  std::optional<double> loss;
  std::optional<std::string> gpu_mem;
  double at = 0.0;
  std::string text;  // note, error
  int32_t code = 1;  // exit

  // None for a line that is no usable event.
  static std::optional<BridgeEvent> parse(std::string_view line);
  bool operator==(const BridgeEvent&) const = default;
};

// Adds the bridge's variables to `cmd` and takes out those that would lead Python astray.
void bridge_env(const std::filesystem::path& train_folder, process::Command& cmd);

// The events of the complete lines added to `events` since `offset`; `offset` and `pending` move on.
std::vector<BridgeEvent> read_new_events(const std::filesystem::path& events, uint64_t& offset,
                                         std::string& pending);

// Reads the new events and applies them to the run in one change; notes and errors go to the log.
void follow_events(Trainer& trainer, const std::string& run_id, const std::filesystem::path& events,
                   uint64_t& offset, std::string& pending);

// The one message a failed bridge command shows, from the tail of its log.
std::string explain_failure(std::string_view log);

inline constexpr std::string_view kTrainingStopped = "The training was stopped.";

}  // namespace tarn_core::train
