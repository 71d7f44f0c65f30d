/*
 * Builds the Studio page's setup from the runtime manager and turns it into JSON. read first sizes
 * the largest GPU, then resolves the requested id: a look stands for its base model. It picks a
 * catalogue entry, falling back to the catalogue's default video model, and adds up what is left
 * to download for the model and its engine. It then lists installed models, looks and catalogue
 * choices, each with a memory fit check, before setting the problem text, display name and clip
 * defaults. to_json writes the fields in a fixed key order, with absent optionals as null.
 */
#include "tarn_core/video/setup.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/errors.h"
#include "tarn_core/runtime/add_on.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/manager.h"

namespace tarn_core::video::setup {

using nlohmann::ordered_json;
using runtime::Backend;
using runtime::CatalogModel;
using runtime::Component;

namespace {

// Bytes per GiB: a card of 25769803776 bytes divided by this gives a gpuGb of 24.0.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::string_view kLookPrefix = "look:";

// Download size of a catalogue model, as the sum of its artifacts' sizes; a model with no
// artifacts gives 0.
uint64_t artifact_bytes(const CatalogModel& m) {
  uint64_t sum = 0;
  for (const auto& a : m.artifacts) sum += a.bytes;
  return sum;
}

// A clip default as the catalogue holds it; each key falls back on its own.
uint32_t clip_default(const CatalogModel* entry, const char* key, uint32_t fallback) {
  if (!entry) return fallback;
  auto it = entry->defaults.find(key);
  if (it == entry->defaults.end()) return fallback;
  // A missing entry, a missing key or a value parse_unsigned rejects (the cap is the uint32
  // maximum) each gives the fallback, so a width of "abc" yields 832.
  const auto n = runtime::parse_unsigned(it->second, std::numeric_limits<uint32_t>::max());
  return n ? static_cast<uint32_t>(*n) : fallback;
}

// Chooses which engine must be installed: no entry gives Sd, family zell is checked before task,
// video and image tasks use Sd, and anything else uses Llama.
Component component_for(const CatalogModel* entry) {
  if (!entry) return Component::Sd;
  if (entry->family == "zell") return Component::Zell;
  if (entry->task == "video" || entry->task == "image") return Component::Sd;
  return Component::Llama;
}

}  // namespace

VideoSetup VideoSetup::read(runtime::RuntimeManager& manager, const std::optional<std::string>& model_id,
                            const std::filesystem::path& videos, const rt::CancellationToken& token) {
  const auto& parts = manager.parts();
  const runtime::Catalog& catalog = *parts.catalog;
  VideoSetup out;

  const Backend backend = manager.backend(token);
  const auto snapshot = parts.gpus->snapshot(token);
  uint64_t largest = 0;
  for (const auto& d : snapshot.devices) largest = std::max(largest, d.total_bytes);
  // gpuGb stays empty when no device is seen or every device reports zero bytes.
  if (!snapshot.devices.empty() && largest > 0) out.gpuGb = static_cast<double>(largest) / kGiB;
  // Without a known card size the answer is empty, so the JSON shows null rather than a guess.
  auto fits = [&](int64_t need) -> std::optional<bool> {
    if (!out.gpuGb) return std::nullopt;
    return runtime::fits_card(*out.gpuGb, static_cast<double>(need));
  };

  // A look stands for the model it was trained on.
  std::optional<std::string> id = model_id;
  std::optional<train::looks::Look> look;
  if (model_id) {
    // The look's base drives the catalogue and install lookups below, while look is kept for the
    // display name.
    if (auto found = manager.look(*model_id)) {
      look = found->first;
      id = look->base;
    }
  }

  const auto entries = parts.registry->entries();
  // Installed video models by id, pointing into entries, which lives for the rest of read.
  std::map<std::string, const runtime::InstalledModel*> video_entries;
  for (const auto& e : entries) {
    if (e.task == "video") video_entries.emplace(e.id, &e);
  }
  auto display_name = [&](const std::string& model) {
    const CatalogModel* m = catalog.find(model);
    return m ? m->displayName : model;
  };

  const CatalogModel* entry = nullptr;
  std::optional<runtime::InstalledModel> installed;
  bool requested_missing = false;
  const CatalogModel* named = id ? catalog.find(*id) : nullptr;
  // A catalogue video model that is not installed still becomes the entry, flagged so problem says
  // it must be downloaded; otherwise the installed model manager.video_model returns for id
  // decides the entry.
  if (named && named->task == "video") {
    if (video_entries.contains(*id)) {
      installed = manager.video_model(id);
      if (installed) entry = catalog.find(installed->id);
    } else {
      entry = named;
      requested_missing = true;
    }
  } else {
    installed = manager.video_model(id);
    if (installed) entry = catalog.find(installed->id);
  }
  // With nothing chosen, the catalogue default supplies sizes, memory need and clip defaults.
  if (!entry && catalog.defaultVideoModel) entry = catalog.find(*catalog.defaultVideoModel);

  const Component component = component_for(entry);
  uint64_t engine_bytes = 0;
  // Engine bytes count only when the component is not installed; a failed package lookup adds
  // nothing.
  if (!parts.engines->is_installed(component, manager.backend_now())) {
    if (auto packages = parts.engines->packages(component, backend); packages.ok()) {
      engine_bytes = runtime::package_bytes(*packages);
    }
  }
  // Model bytes count only when nothing is installed: a missing model with 5 GiB of artifacts and
  // an engine of 300 MB gives their sum.
  const uint64_t model_bytes = (!installed && entry) ? artifact_bytes(*entry) : 0;
  out.downloadBytes = model_bytes + engine_bytes;

  const auto looks = runtime::add_on::sorted_entries(manager.looks_folder());
  auto look_name = [&](const train::looks::Look& l) { return fmt::format("{} · {}", display_name(l.base), l.name); };

  // models lists installed video models first, then looks whose base is installed, with ids given
  // the look: prefix.
  for (const auto& e : entries) {
    if (e.task == "video") out.models.push_back({e.id, e.display_name});
  }
  for (const auto& l : looks) {
    if (video_entries.contains(l.base)) out.models.push_back({std::string(kLookPrefix) + l.slug, look_name(l)});
  }

  // choices spans every catalogue video model, installed or not, each checked against its own
  // minimum VRAM.
  for (const auto& m : catalog.models) {
    // Zell is offered only where it can run.
    if (m.task != "video" || (m.family == "zell" && manager.zell_platform_problem(backend))) continue;
    out.choices.push_back({m.id, m.displayName, m.description, artifact_bytes(m), m.minVramGb,
                           video_entries.contains(m.id), fits(m.minVramGb)});
  }
  // Looks whose base is not in the catalogue are skipped; the rest reuse the base's size, memory
  // need and installed state.
  for (const auto& l : looks) {
    const CatalogModel* base = catalog.find(l.base);
    if (!base) continue;
    out.choices.push_back({std::string(kLookPrefix) + l.slug, look_name(l),
                           fmt::format("Your look, trained in Tarn on {}.", base->displayName), artifact_bytes(*base),
                           base->minVramGb, video_entries.contains(base->id), fits(base->minVramGb)});
  }

  // With no entry, minVramGb is 0, and fits then asks fits_card about zero when the card size is
  // known.
  out.minVramGb = entry ? entry->minVramGb : 0;
  out.fits = fits(out.minVramGb);

  // entry is non-null here, since requested_missing is set only together with entry = named.
  if (requested_missing) {
    out.problem = fmt::format("{} is not downloaded yet.", entry->displayName);
  } else {
    out.problem = manager.video_problem(id);
  }
  // Zell's files on disk change nothing here: without CUDA, or on the computer's programs, it cannot run.
  if (component == Component::Zell) {
    // A Zell platform problem replaces any earlier problem; an empty result leaves it in place.
    if (auto problem = manager.zell_platform_problem(backend)) out.problem = std::move(problem);
  }

  if (entry) out.modelId = entry->id;
  // Name precedence: the look's name, then the installed model's name, then the catalogue name,
  // then a fixed placeholder.
  if (look) {
    out.modelName = look_name(*look);
  } else if (installed) {
    out.modelName = installed->display_name;
  } else if (entry) {
    out.modelName = entry->displayName;
  } else {
    out.modelName = "No video model";
  }
  // Each key falls back separately, to 832 by 480 and 33 frames at 16 fps, matching the struct's
  // defaults.
  out.width = clip_default(entry, "width", 832);
  out.height = clip_default(entry, "height", 480);
  out.frames = clip_default(entry, "frames", 33);
  out.fps = clip_default(entry, "fps", 16);
  out.folder = display_path(videos);
  return out;
}

namespace {

// An unknown fit becomes JSON null, kept distinct from false.
ordered_json bool_or_null(const std::optional<bool>& b) { return b ? ordered_json(*b) : ordered_json(nullptr); }

}  // namespace

// ordered_json keeps keys in insertion order, so the output follows the order of these
// assignments.
ordered_json to_json(const VideoSetup& s) {
  ordered_json j = ordered_json::object();
  j["problem"] = s.problem ? ordered_json(*s.problem) : ordered_json(nullptr);
  j["modelId"] = s.modelId ? ordered_json(*s.modelId) : ordered_json(nullptr);
  j["modelName"] = s.modelName;
  j["downloadBytes"] = s.downloadBytes;
  j["width"] = s.width;
  j["height"] = s.height;
  j["frames"] = s.frames;
  j["fps"] = s.fps;
  ordered_json models = ordered_json::array();
  for (const auto& m : s.models) models.push_back(ordered_json{{"id", m.id}, {"name", m.name}});
  j["models"] = std::move(models);
  ordered_json choices = ordered_json::array();
  for (const auto& c : s.choices) {
    ordered_json o = ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["description"] = c.description;
    o["bytes"] = c.bytes;
    o["minVramGb"] = c.minVramGb;
    o["installed"] = c.installed;
    o["fits"] = bool_or_null(c.fits);
    choices.push_back(std::move(o));
  }
  j["choices"] = std::move(choices);
  j["minVramGb"] = s.minVramGb;
  j["fits"] = bool_or_null(s.fits);
  j["gpuGb"] = s.gpuGb ? ordered_json(*s.gpuGb) : ordered_json(nullptr);
  j["folder"] = s.folder;
  return j;
}

}  // namespace tarn_core::video::setup
