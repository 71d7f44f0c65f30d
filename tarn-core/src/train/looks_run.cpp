/*
 * Runs one look training run from its stored record to a saved look and a sample clip. run_look
 * builds a LookRunner, whose run() goes through the stages in order: convert the base files when
 * the converted pair is missing or unfit, prepare the run's media when its data folder is empty,
 * caption what has no caption, cache latents and text-encoder outputs, train, save the look into
 * the looks folder, then render a sample. Each stage first sets the run's stage and status through
 * the Trainer. Each outside step goes through bridge(), and a nonzero exit code becomes an error
 * built from the tail of the run's log. The GPU claim is held from before captioning until the
 * training command returns.
 */
#include "tarn_core/train/looks_run.h"

#include <algorithm>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tarn_core/fsutil.h"
#include "tarn_core/logging.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/text.h"
#include "tarn_core/time_text.h"
#include "tarn_core/train/bridge.h"
#include "tarn_core/train/log_tail.h"
#include "tarn_core/train/looks.h"
#include "tarn_core/train/looks_dataset.h"
#include "tarn_core/train/setup.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"

namespace tarn_core::train::looks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "tarn_core::train::looks";
// Returned when the "prepare" verb exits with code 3.
constexpr std::string_view kNothingUsable =
    "Nothing could be used: a clip needs two seconds of steady footage without a cut, and with something moving in "
    "it.";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Gives 0 for a missing or unreadable file; the converted base names and a run's model_bytes both
// rely on that.
uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return ec ? 0 : size;
}

// One look run's fixed facts and the bridge commands it runs.
class LookRunner {
 public:
  // The training folder, this run's folder and the tools' Python are resolved once here. The token
  // is held by reference, so it must outlive the runner.
  LookRunner(Trainer& trainer, const std::string& id, const rt::CancellationToken& token)
      : trainer_(trainer),
        id_(id),
        token_(token),
        train_(trainer.folder()),
        run_(trainer.run_dir(id)),
        python_(trainer.tools().python_exe(train_)) {}

  // Runs one bridge verb with `words` as its arguments for this run. The Result carries the
  // process's exit code, which callers compare with 0 (and with 3 for "prepare").
  Result<int> bridge(const std::vector<std::string>& words) {
    return trainer_.run_bridge(id_, python_, train_, run_, words, token_);
  }
  // What went wrong, from the log's tail as it stands now.
  std::string explanation() const { return explain_failure(log_tail(run_log_path(run_))); }

  Result<void> run();

 private:
  Result<void> trainer_commands(const BaseFiles& base, const BaseOutputs& converted, MediaCount media,
                                uint32_t passes, std::optional<runtime::GpuGuard>& gpu);
  Result<void> sample(const std::string& slug);
  Result<fs::path> caption_server(runtime::RuntimeManager& runtime);

  Trainer& trainer_;
  const std::string id_;
  const rt::CancellationToken& token_;
  const fs::path train_;
  const fs::path run_;
  const fs::path python_;
};

// The llama-server the captions are written with: the computer's own when the engines come from the
// computer (nothing is installed then), else the package, installed when it is missing.
Result<fs::path> LookRunner::caption_server(runtime::RuntimeManager& runtime) {
  auto& engines = *runtime.parts().engines;
  // With the computer's own engines nothing is installed: the llama program is looked up, and its
  // absence ends the run with the caption-engine-missing error.
  if (engines.uses_system_programs()) {
    auto found = engines.system_program(runtime::Component::Llama);
    if (!found) {
      return runtime::program_missing_error(runtime::kCaptionEngineMissing);
    }
    return *found;
  }
  const runtime::Backend backend = runtime.backend(token_);
  auto installed = engines.install(runtime::Component::Llama, backend, {}, token_);
  if (!installed.ok()) {
    return std::move(installed).error().context("Tarn's llama engine, which writes the captions, did not install");
  }
  // An install that comes back ok but false is treated as a stop, so the run ends with the stopped
  // text.
  if (!*installed) return Error(std::string(kTrainingStopped));
  // The event carries the manifest's llama version and the backend key, then the server path for
  // that backend is returned.
  runtime.record_event("engine_installed", std::nullopt,
                       fmt::format("llama {} ({})", engines.manifest_version(runtime::Component::Llama),
                                   runtime::key(backend)));
  return runtime.llama_server_path(backend);
}

Result<void> LookRunner::run() {
  const auto found = trainer_.find_run(id_);
  if (!found) return Error("The run is gone.");
  // Later stages read the name, base, example count and look options from this copy; the
  // update_run calls below do not change it.
  const Run record = *found;
  const auto base = base_files(trainer_);
  if (!base) return Error(record.base_name + " is not downloaded any more.");
  // The bridge script is written before any bridge call, so every run uses the script this build
  // writes.
  TARN_TRY(setup::write_bridge_script(train_));
  const BaseOutputs converted = base_outputs(train_ / "bases", base->model, base->text_encoder);
  const fs::path data = run_data_dir(run_);
  auto& runtime = *trainer_.runtime();

  // Both files there and the DiT one the trainer loads, or the stage runs (the script converts only
  // what is missing or outdated).
  const auto bases_ready = [&] {
    return is_file(converted.model) && is_file(converted.text_encoder) && patch_embedding_ready(converted.model);
  };
  if (!bases_ready()) {
    trainer_.set_stage(id_, LookStage::Base, RunStatus::Fetching, 2);
    std::error_code ec;
    fs::create_directories(train_ / "bases", ec);
    if (ec) return Error::from_error_code(ec);
    const int code = TARN_TRY(bridge({"wan-base", base->model.string(), base->text_encoder.string(),
                                      converted.model.string(), converted.text_encoder.string()}));
    // Checked again after the exit code: a zero exit that still leaves a file missing, or a DiT
    // whose patch embedding is not five-dimensional, also fails.
    if (code != 0 || !bases_ready()) {
      return Error(fmt::format("{} could not be made ready for training: {}", record.base_name, explanation()));
    }
  }

  // Prepare runs only on an empty data folder, so a run whose pieces were copied from an earlier
  // run skips it.
  if (const MediaCount had = count_media(data); had.pieces + had.photos == 0) {
    trainer_.set_stage(id_, LookStage::Prepare, RunStatus::Fetching, record.examples);
    const int code = TARN_TRY(bridge({"prepare", run_inputs_path(run_).string(), data.string()}));
    if (code == 3) return Error(std::string(kNothingUsable));
    if (code != 0) return Error("The clips could not be read: " + explanation());
  }

  const MediaCount media = count_media(data);
  const uint64_t items = media.pieces + media.photos;
  const uint32_t asked = record.look ? record.look->epochs : 0;
  // A requested pass count wins. A count of 0 (none asked) falls to epochs_for; for example, 25
  // items give 24 passes.
  const uint32_t passes = asked != 0 ? asked : epochs_for(items);
  trainer_.update_run(id_, [&](Run& r) {
    // For example, 24 passes over 25 items give 600 steps. The product is clamped to the uint32
    // maximum before it is narrowed.
    const uint64_t steps = static_cast<uint64_t>(passes) * items;
    r.total_steps = static_cast<uint32_t>(std::min<uint64_t>(steps, std::numeric_limits<uint32_t>::max()));
    if (r.look) {
      r.look->pieces = media.pieces;
      r.look->photos = media.photos;
      r.look->epochs = passes;
    }
  });

  // Held from here until the training command ends; dropping it on any early return frees the card.
  std::optional<runtime::GpuGuard> gpu = runtime.claim_gpu_for("training", kTrainingNeedBytes, token_);
  // An empty claim ends the run as stopped, before any captioning or training work starts.
  if (!gpu) return Error(std::string(kTrainingStopped));

  if (const uint64_t missing = count_uncaptioned(data); missing > 0) {
    trainer_.set_stage(id_, LookStage::Caption, RunStatus::Fetching, missing);
    const fs::path server = TARN_TRY(caption_server(runtime));
    // The model, then its projector: the bridge's caption verb takes them in that order.
    std::vector<std::string> words{"caption", data.string(), server.string()};
    for (const auto& f : setup::VISION_FILES) words.push_back((train_ / "vision" / f.file).string());
    const int code = TARN_TRY(bridge(words));
    // Counted again after the bridge, so a zero exit that left any item uncaptioned still fails.
    if (code != 0 || count_uncaptioned(data) > 0) return Error("The captions could not be written: " + explanation());
  }

  // The guard is passed by reference so the training stage can release the card as soon as its
  // command returns.
  TARN_TRY(trainer_commands(*base, converted, media, passes, gpu));

  // This is the file the training stage checked for; it is handed to save_look, which stores it
  // under the look's slug.
  const fs::path trained = run_output_dir(run_) / "look.safetensors";
  trainer_.update_run(id_, [](Run& r) {
    r.status = RunStatus::Exporting;
    r.seconds_left.reset();
  });
  Look look;
  look.name = record.name;
  look.base = record.base;
  // Without look options the look is saved at strength 1.0.
  look.strength = record.look ? record.look->strength : 1.0;
  look.run = id_;
  look.created_at = time_text::format_rfc3339(time_text::now());
  const fs::path looks_folder = runtime.looks_folder();
  const Look kept = TARN_TRY(save_look(looks_folder, trained, std::move(look)));
  // The kept file's name comes from the slug save_look chose, not from the run's name.
  const fs::path kept_file = looks_folder / (kept.slug + ".safetensors");
  // The "look:" id is what the run records, what the downloads event announces and what the sample
  // is rendered with.
  const std::string model_id = "look:" + kept.slug;
  trainer_.update_run(id_, [&](Run& r) {
    r.model_id = model_id;
    r.model_file = display_path(kept_file);
    r.model_bytes = size_or_zero(kept_file);
    if (r.look) r.look->look = model_id;
  });
  ui_events::publish("downloads", nlohmann::ordered_json{{"source", "train"}, {"installed", model_id}});

  // Runs after the look is saved and recorded; sample() returns ok even when the render fails.
  return sample(model_id);
}

Result<void> LookRunner::trainer_commands(const BaseFiles& base, const BaseOutputs& converted, MediaCount media,
                                       uint32_t passes, std::optional<runtime::GpuGuard>& gpu) {
  trainer_.set_stage(id_, LookStage::Cache, RunStatus::Loading, 0);
  const fs::path dataset = run_dataset_path(run_);
  // The dataset TOML is built from the counted pieces and photos and points at this run's data and
  // cache folders.
  TARN_TRY(errors::could_not_write(
      fsutil::write_file(dataset, write_dataset_toml(run_data_dir(run_), run_cache_dir(run_), media.pieces, media.photos)),
      dataset));
  const std::string musubi = (train_ / "musubi-tuner").string();
  // Latents are cached first, then the text-encoder outputs, and any nonzero exit stops before
  // training.
  const std::vector<std::vector<std::string>> caches = {
      {"trainer", musubi, "wan_cache_latents.py", "--dataset_config", dataset.string(), "--vae", base.vae.string()},
      {"trainer", musubi, "wan_cache_text_encoder_outputs.py", "--dataset_config", dataset.string(), "--fp8_t5",
       "--batch_size", "8", "--t5", converted.text_encoder.string()},
  };
  for (const auto& words : caches) {
    const int code = TARN_TRY(bridge(words));
    if (code != 0) return Error("The clips could not be read in for training: " + explanation());
  }

  trainer_.set_stage(id_, LookStage::Train, RunStatus::Loading, 0);
  std::vector<std::string> words = {"trainer", musubi};
  // The base is the converted DiT, so a run never trains on the unconverted download.
  for (auto& w : trainer_args(converted.model, dataset, run_output_dir(run_), passes)) words.push_back(std::move(w));
  auto ended = bridge(words);
  // The card is free for Studio as soon as training is over, whatever came of it.
  gpu.reset();
  const int code = TARN_TRY(std::move(ended));
  // A zero exit without look.safetensors in the output folder still fails, with the log's tail as
  // the whole message.
  if (code != 0 || !is_file(run_output_dir(run_) / "look.safetensors")) return Error(explanation());
  return ok();
}

Result<void> LookRunner::sample(const std::string& model_id) {
  trainer_.set_stage(id_, LookStage::Sample, RunStatus::Exporting, 0);
  // The sample's prompt is taken from the run's own data folder and stored next to the sample when
  // the render works.
  const std::string prompt = sample_prompt(run_data_dir(run_));
  const fs::path clip = sample_path(trainer_, id_);
  std::error_code ec;
  fs::create_directories(clip.parent_path(), ec);
  if (ec) return Error::from_error_code(ec);
  // The clip is rendered with the newly saved look's model id, into the run's path under the
  // videos folder.
  auto rendered = trainer_.runtime()->render_video(model_id, prompt, clip, {}, token_);
  if (rendered.ok()) {
    trainer_.update_run(id_, [&](Run& r) {
      if (!r.look) return;
      r.look->sample = display_path(rendered->file);
      r.look->sample_prompt = prompt;
    });
    return ok();
  }
  // The look is kept already: a missing sample is only worth a note.
  const std::string why = rendered.error().full();
  TARN_WARN(kLog, "The sample clip of training run {} was not made: {}", id_, why);
  runtime::engine_process::append_log(run_log_path(run_), "\nThe sample clip was not made: " + why);
  return ok();
}

}  // namespace

uint32_t epochs_for(uint64_t n) {
  if (n == 0) n = 1;
  // Rounds 600 / n to the nearest whole number: n of 25 gives 612 / 25 = 24, n of 1 gives 600 and
  // is clamped to 40, n of 1000 gives 1 and is raised to 3.
  const uint64_t passes = (600 + n / 2) / n;
  return static_cast<uint32_t>(std::clamp<uint64_t>(passes, 3, 40));
}

std::optional<BaseFiles> base_files(const Trainer& trainer) {
  const auto& parts = trainer.runtime()->parts();
  const auto entry = parts.registry->get(kBaseModel);
  // Only a registry entry whose task is "video" counts as the installed base.
  if (!entry || entry->task != "video") return std::nullopt;
  const runtime::CatalogModel* model = parts.catalog ? parts.catalog->find(kBaseModel) : nullptr;
  if (!model) return std::nullopt;
  // Takes a file name from the catalogue's defaults, trimmed, and puts it in the base model's
  // folder. For example, a base at <dir>/model.gguf with a t5xxl default of "t5.safetensors" gives
  // <dir>/t5.safetensors. An absent or blank name gives none.
  auto beside = [&](const char* key) -> std::optional<fs::path> {
    const auto it = model->defaults.find(key);
    if (it == model->defaults.end()) return std::nullopt;
    const std::string_view name = text::trim(it->second);
    if (name.empty()) return std::nullopt;
    return fs::path(entry->path).replace_filename(fs::path(std::string(name)));
  };
  auto t5 = beside("t5xxl");
  auto vae = beside("vae");
  // Both names are needed; a catalogue lacking either one makes the whole result none.
  if (!t5 || !vae) return std::nullopt;
  return BaseFiles{entry->path, std::move(*t5), std::move(*vae)};
}

bool patch_embedding_ready(const fs::path& dit) {
  // A real header is tens of kilobytes; the converted file itself is gigabytes and never read whole.
  constexpr uint64_t kHeaderLimit = 100'000'000;
  std::ifstream in(dit, std::ios::binary);
  unsigned char size_bytes[8] = {};
  // A safetensors file starts with the header's length as 8 bytes; a shorter file fails here.
  if (!in.read(reinterpret_cast<char*>(size_bytes), sizeof size_bytes)) return false;
  uint64_t size = 0;
  // The length is little-endian: byte 7 is shifted in first, so bytes 10 27 00 00 00 00 00 00 give
  // 0x2710, which is 10000.
  for (int i = 7; i >= 0; --i) size = size << 8 | size_bytes[i];
  std::error_code ec;
  const uint64_t file_bytes = fs::file_size(dit, ec);
  // The 8-byte read has succeeded, so the header must also fit in what follows it in the file.
  if (ec || size > kHeaderLimit || size > file_bytes - 8) return false;
  std::string header(static_cast<size_t>(size), '\0');
  if (!in.read(header.data(), static_cast<std::streamsize>(size))) return false;
  // Parsed without exceptions; text that is not JSON gives a discarded value, which the object
  // test below rejects.
  const auto parsed = nlohmann::json::parse(header, nullptr, false);
  if (!parsed.is_object()) return false;
  const auto entry = parsed.find("patch_embedding.weight");
  if (entry == parsed.end() || !entry->is_object()) return false;
  const auto shape = entry->find("shape");
  return shape != entry->end() && shape->is_array() && shape->size() == 5;
}

BaseOutputs base_outputs(const fs::path& bases, const fs::path& model, const fs::path& text_encoder) {
  // Named with each source's byte size: a model of 12345 bytes gives
  // "<kBaseModel>-12345-bf16.safetensors", so a changed download no longer matches the old file.
  return {bases / fmt::format("{}-{}-bf16.safetensors", kBaseModel, size_or_zero(model)),
          bases / fmt::format("umt5-xxl-{}-fp8.safetensors", size_or_zero(text_encoder))};
}

fs::path sample_path(const Trainer& trainer, std::string_view run_id) {
  return trainer.home().videos_dir() / "looks" / fmt::format("{}.avi", run_id);
}

Result<void> run_look(const std::shared_ptr<Trainer>& trainer, const std::string& run_id,
                      const rt::CancellationToken& token) {
  // A trainer already gone is reported the same way as a missing run.
  if (!trainer) return Error("The run is gone.");
  return LookRunner(*trainer, run_id, token).run();
}

}  // namespace tarn_core::train::looks
