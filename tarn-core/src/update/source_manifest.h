// A release manifest (latest.json) read into the build it describes, and the order of versions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/build_info.h"
#include "tarn_core/time_text.h"

namespace tarn_core::update::source {

using Timestamp = time_text::Timestamp;

// One build on a channel, as latest.json describes it.
struct Release {
  std::string channel;
  std::string version;
  std::string file;  // the installer's file name (a relative path is allowed)
  std::string url;   // where the installer is downloaded from
  std::string sha256;
  uint64_t size = 0;
  std::string commit;
  std::string notes;
  std::optional<Timestamp> published;

  // "0.5.52 (8d3d99c)", or the version alone without a commit.
  std::string title() const;
  // Whether this release is offered to `build` on `channel`.
  bool is_newer_than(const build_info::BuildInfo& build, std::string_view channel) const;
  // {channel, version, file, url, sha256, size, commit, notes, published, title}.
  nlohmann::ordered_json serialize() const;
};
void to_json(nlohmann::ordered_json& out, const Release& release);

// The release a manifest describes; none when it is not in the expected form.
std::optional<Release> parse_release(std::string_view manifest);

std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace tarn_core::update::source
