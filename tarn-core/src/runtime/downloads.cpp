/*
 * Builds the library's model lists and its published state. Catalogue models and registry files
 * become AvailableModel entries, registry files become LibraryModel entries, and every structure
 * turns into ordered JSON whose key order is the order of assignment. The refresh step drops
 * installed entries that a download, pause or stop still covers, matching names the way
 * is_installed_name does. Sizes are rounded to tenths of a GB for the offered list and left
 * unrounded for the installed list. Non-finite numbers are written as null.
 */
#include "tarn_core/runtime/downloads.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "tarn_core/ui_events.h"

namespace tarn_core::runtime {

using nlohmann::ordered_json;

namespace {

bool contains(const std::vector<std::string>& list, std::string_view id) {
  for (const auto& s : list) {
    if (s == id) return true;
  }
  return false;
}

// An empty optional becomes JSON null rather than a missing key, so every key the to_json
// functions assign is present in the output.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// NaN and infinities have no JSON form, so they are written as null.
ordered_json number(double d) { return std::isfinite(d) ? ordered_json(d) : ordered_json(nullptr); }

// A 32-bit float written as its own shortest text, not as the longer double it widens to.
ordered_json number(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  // std::to_chars without a precision writes the shortest text that reads back as the same float,
  // and strtod turns that text into the nearest double: 0.1f is sent as 0.1 instead of
  // 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return ordered_json(std::strtod(std::string(buf, r.ptr).c_str(), nullptr));
}

// Converts without the undefined behaviour of an out-of-range cast: NaN gives 0, and values at or
// beyond either end clamp to that end. The upper literal rounds to 2^63 as a double, so 2^63
// itself clamps to the maximum.
int64_t saturating_i64(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

DownloadState LibraryState::download_state(std::string_view id) const {
  DownloadState s;
  // Offered when any entry of the available list has this id; the loop has no early exit, so the
  // whole list is scanned.
  for (const auto& m : availableModels) s.offered = s.offered || m.model == id;
  s.downloading = contains(downloadingModels, id);
  s.paused = contains(pausedModels, id);
  if (auto it = downloadingProgress.find(std::string(id)); it != downloadingProgress.end()) s.progress = it->second;
  if (auto it = failed.find(std::string(id)); it != failed.end()) s.error = it->second;
  return s;
}

// Models the service still owns in any way (downloading, paused or stopping) are matched against
// each installed name, so none of them is listed as installed while the service works on it.
void LibraryState::apply_refresh(std::vector<AvailableModel> available, std::vector<LibraryModel> installed) {
  std::vector<std::string> busy = downloadingModels;
  busy.insert(busy.end(), pausedModels.begin(), pausedModels.end());
  busy.insert(busy.end(), stoppingModels.begin(), stoppingModels.end());
  std::vector<LibraryModel> kept;
  for (auto& m : installed) {
    if (!is_installed_name(m.name, busy)) kept.push_back(std::move(m));
  }
  availableModels = std::move(available);
  installedModelNames.clear();
  // installedModelNames is rebuilt from the kept entries, so it names exactly the installed list,
  // in the same order.
  for (const auto& m : kept) installedModelNames.push_back(m.name);
  installedModels = std::move(kept);
}

// Four matches per candidate e: n equals e; n is e plus ":latest"; n is e plus ':' and any tag; e
// is n plus ":latest". With names {"llama"}, "llama:7b" matches; with {"llama:latest"}, "llama"
// matches but "llama:7b" does not.
bool is_installed_name(std::string_view n, const std::vector<std::string>& names) {
  constexpr std::string_view kLatest = ":latest";
  for (const std::string& e : names) {
    if (n == e) return true;
    if (n.size() == e.size() + kLatest.size() && n.substr(0, e.size()) == e && n.substr(e.size()) == kLatest)
      return true;
    if (n.size() > e.size() && n.substr(0, e.size()) == e && n[e.size()] == ':') return true;
    if (e.size() == n.size() + kLatest.size() && std::string_view(e).substr(0, n.size()) == n &&
        std::string_view(e).substr(n.size()) == kLatest)
      return true;
  }
  return false;
}

ordered_json to_json(const AvailableModel& m) {
  ordered_json j;
  j["model"] = m.model;
  j["fullName"] = opt(m.fullName);
  j["description"] = opt(m.description);
  j["tasks"] = m.tasks;
  j["requiredVramInGB"] = opt(m.requiredVramInGB);
  j["modelRegistry"] = opt(m.modelRegistry);
  // The double overload of number writes a non-finite size as null.
  j["sizeInGB"] = m.sizeInGB ? number(*m.sizeInGB) : ordered_json(nullptr);
  j["type"] = opt(m.type);
  j["contextTokens"] = opt(m.contextTokens);
  return j;
}

ordered_json to_json(const LibraryModel& m) {
  ordered_json j;
  j["name"] = m.name;
  j["modifiedAt"] = m.modifiedAt;
  j["digest"] = opt(m.digest);
  j["useCase"] = opt(m.useCase);
  // Here sizeInGB is a float, so the float overload writes its shortest float text.
  j["sizeInGB"] = m.sizeInGB ? number(*m.sizeInGB) : ordered_json(nullptr);
  j["shortDescription"] = opt(m.shortDescription);
  j["aiModelRegistry"] = m.aiModelRegistry;
  return j;
}

ordered_json to_json(const DownloadState& s) {
  ordered_json j;
  j["offered"] = s.offered;
  j["downloading"] = s.downloading;
  j["paused"] = s.paused;
  j["progress"] = s.progress ? number(*s.progress) : ordered_json(nullptr);
  j["error"] = opt(s.error);
  return j;
}

ordered_json to_json(const LibraryState& s) {
  ordered_json j;
  j["availableModels"] = ordered_json::array();
  for (const auto& m : s.availableModels) j["availableModels"].push_back(to_json(m));
  j["installedModels"] = ordered_json::array();
  for (const auto& m : s.installedModels) j["installedModels"].push_back(to_json(m));
  j["installedModelNames"] = s.installedModelNames;
  j["isLoading"] = s.isLoading;
  j["downloadingModels"] = s.downloadingModels;
  j["textDownloadingCount"] = s.textDownloadingCount;
  j["pausedModels"] = s.pausedModels;
  j["downloadingProgress"] = ordered_json::object();
  for (const auto& [id, p] : s.downloadingProgress) j["downloadingProgress"][id] = number(p);
  j["deletingModels"] = s.deletingModels;
  j["stoppingModels"] = s.stoppingModels;
  j["failed"] = ordered_json::object();
  for (const auto& [id, text] : s.failed) j["failed"][id] = text;
  return j;
}

// ordered_json keeps insertion order, so assigning "source" before copying the state's keys puts
// it first; the values are moved out of the temporary state object.
ordered_json downloads_payload(const LibraryState& s) {
  ordered_json j;
  j["source"] = "library";
  ordered_json state = to_json(s);
  for (auto it = state.begin(); it != state.end(); ++it) j[it.key()] = std::move(it.value());
  return j;
}

void publish_library_state(const LibraryState& s) { ui_events::publish("downloads", downloads_payload(s)); }

// Example: 4,321,000,000 bytes is 4.321 GB; times 10 is 43.21, rounded to 43, divided back to 4.3.
double catalog_size_in_gb(uint64_t bytes) {
  return std::round(static_cast<double>(bytes) / 1e9 * 10.0) / 10.0;
}

// Dividing by 1e8 gives tenths directly: 4,321,000,000 bytes is 43.21 tenths, rounded to 43,
// giving 4.3.
double file_size_in_gb(uint64_t bytes) { return std::round(static_cast<double>(bytes) / 1e8) / 10.0; }

AvailableModel available_model(const CatalogModel& model) {
  AvailableModel a;
  a.model = model.id;
  a.fullName = model.displayName;
  a.description = catalog_description(model);
  // The task label comes first, followed by every capability.
  a.tasks.push_back(task_label(model.task));
  a.tasks.insert(a.tasks.end(), model.capabilities.begin(), model.capabilities.end());
  a.requiredVramInGB = model.minVramGb;
  a.modelRegistry = "TARN";
  uint64_t total = 0;
  // The listed size is the sum of all of the model's artifacts.
  for (const auto& art : model.artifacts) total += art.bytes;
  a.sizeInGB = catalog_size_in_gb(total);
  a.type = task_label(model.task);
  a.contextTokens = model.n_ctx();
  return a;
}

AvailableModel local_available_model(const InstalledModel& entry) {
  AvailableModel a;
  a.model = entry.id;
  a.fullName = entry.display_name;
  a.description = import_note(entry);
  a.tasks = {task_label(entry.task), "local-file"};
  // An entry with a problem gets no VRAM figure. Otherwise the figure is the size in whole GB
  // rounded up, plus one: a 4.3e9-byte file gives 5, then 6. A saturated maximum is kept as it is,
  // so the +1 cannot overflow.
  if (!entry.problem) {
    const int64_t gb = saturating_i64(std::ceil(static_cast<double>(entry.size) / 1e9));
    a.requiredVramInGB = gb == std::numeric_limits<int64_t>::max() ? gb : gb + 1;
  }
  a.modelRegistry = "TARN";
  a.sizeInGB = file_size_in_gb(entry.size);
  a.type = task_label(entry.task);
  // With file facts, the context length is taken from them, or 8192 when they lack it; without
  // facts it is 0.
  a.contextTokens = entry.facts ? entry.facts->arch_number("context_length").value_or(8192) : 0u;
  return a;
}

LibraryModel library_model(const InstalledModel& entry) {
  LibraryModel m;
  m.name = entry.id;
  // A missing download time is written as an empty string, since modifiedAt is not optional.
  m.modifiedAt = entry.downloaded_at ? time_text::format_rfc3339(*entry.downloaded_at) : std::string();
  m.digest = entry.sha256;
  m.useCase = entry.task;
  // Unlike the offered list, this size is the plain quotient, not rounded to tenths.
  m.sizeInGB = static_cast<float>(static_cast<double>(entry.size) / 1e9);
  m.shortDescription = entry.display_name;
  return m;
}

std::vector<AvailableModel> available_models(const Catalog& catalog, ModelRegistry& registry) {
  std::vector<AvailableModel> out;
  // Catalogue entries are all added. A registry entry is added only when insert reports its id as
  // new, so a downloaded catalogue model appears once, with the catalogue's details.
  std::set<std::string> ids;
  for (const auto& m : catalog.models) {
    out.push_back(available_model(m));
    ids.insert(m.id);
  }
  for (const auto& e : registry.entries()) {
    if (ids.insert(e.id).second) out.push_back(local_available_model(e));
  }
  return out;
}

std::vector<LibraryModel> installed_models(ModelRegistry& registry) {
  std::vector<LibraryModel> out;
  for (const auto& e : registry.entries()) out.push_back(library_model(e));
  return out;
}

}  // namespace tarn_core::runtime
