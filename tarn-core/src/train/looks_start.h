// The start of a look run: the page's request, the rules that shape the run it makes, and its id.
// Trainer::start_look (looks_start.cpp) puts them together.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::train::looks {

struct LookRequest {
  std::string name;
  std::vector<std::string> files;
  std::optional<std::string> from_run;  // an earlier run whose pieces are used again
  std::optional<uint32_t> epochs;
  bool operator==(const LookRequest&) const = default;
};

// The request as the page sends it: the object with its keys in any order, or the four values in
// order. The argument reader has seen the repeated keys (`repeated`, directly inside the object, in
// the body's order) and kept each one's last value; one of the request's own keys among them is
// refused.
Result<LookRequest> from_json(const nlohmann::ordered_json& v, std::type_identity<LookRequest>,
                              const std::vector<std::string>& repeated);

inline constexpr size_t MAX_FILES = 300;
inline constexpr size_t kMaxNameChars = 60;
// Room on the training folder's disk, with the base model still to convert and with it converted.
inline constexpr uint64_t kRoomToConvertBytes = 12ull << 30;
inline constexpr uint64_t kRoomConvertedBytes = 3ull << 30;

// The trimmed name cut to its first 60 characters, "My look" when nothing is left.
std::string look_name(std::string_view requested);
// The look part's passes: 0 asks for 1, more than 40 for 40, none leaves 0 for the run to choose.
uint32_t look_epochs(std::optional<uint32_t> requested);

// The files a run learns from: each path once (the first stays), only existing files with a clip or
// photo ending, in the given order. A path with a line break is dropped too: it would split its
// line of inputs.txt.
std::vector<std::filesystem::path> usable_files(const std::vector<std::string>& files);
// inputs.txt: each path and "\n".
std::string inputs_text(const std::vector<std::filesystem::path>& files);

// "%Y%m%d-%H%M%S-" of the local time, then (pid >> 16) XOR the low 16 bits of the nanoseconds
// within the second, as four lower-case hex digits.
std::string run_id(const std::tm& local, uint32_t pid, uint32_t nanos_in_second);
// The id for a run started now by this process.
std::string new_run_id();

}  // namespace tarn_core::train::looks
