// The sd arguments of a video and the two rewrites of the model's extra flags.
#include <cctype>
#include <limits>

#include <re2/re2.h>

#include "tarn_core/runtime/video_engine_request.h"
#include "tarn_core/runtime/video_engine_text.h"
#include "tarn_core/text.h"

namespace tarn_core::runtime {

namespace {

// 512 MiB kept free beyond the text encoder's own size before tune_flags lets it off the CPU.
constexpr std::uint64_t kEncoderHeadroomBytes = 512ull * 1024 * 1024;

std::string side_file(const std::filesystem::path& model, const std::string& name) {
  // An absolute name replaces the whole path, as operator/ does.
  return (model.parent_path() / name).string();
}

const RE2& add_on_tag() {
  static const RE2 re("(?i)<lora:[^>]*>");
  return re;
}

}  // namespace

// Builds sd's arguments in a fixed order: the fixed options, then optional flow shift and side
// files, then the flags text split on Unicode space, then the negative prompt when it is not
// blank.
std::vector<std::string> VideoRequest::args(const std::filesystem::path& model_path,
                                            const std::filesystem::path& output) const {
  std::string cleaned = clean_text(prompt);
  // Tags are removed after cleaning and the text is not cleaned again.
  RE2::GlobalReplace(&cleaned, add_on_tag(), "");

  // model, when set, takes the place of model_path as the diffusion model.
  std::vector<std::string> a = {
      "-M", "vid_gen",
      "--diffusion-model", model ? *model : model_path.string(),
      "-p", cleaned,
      "-W", std::to_string(width),
      "-H", std::to_string(height),
      "--video-frames", std::to_string(frames),
      "--fps", std::to_string(fps),
      "--steps", std::to_string(steps),
      "--cfg-scale", format_number(cfg),
      "-s", std::to_string(seed),
      "--sampling-method", sampler,
      "-o", output.string(),
  };
  // A flow shift of zero or less is not passed at all.
  if (flow_shift > 0) {
    a.push_back("--flow-shift");
    a.push_back(format_number(flow_shift));
  }
  // Side files lie beside the model passed in, even when a merged copy replaces it above.
  if (t5xxl) {
    a.push_back("--t5xxl");
    a.push_back(side_file(model_path, *t5xxl));
  }
  if (vae) {
    a.push_back("--vae");
    a.push_back(side_file(model_path, *vae));
  }
  if (high_noise) {
    a.push_back("--high-noise-diffusion-model");
    a.push_back(side_file(model_path, *high_noise));
  }
  for (auto piece : text::split_unicode_space(flags)) a.emplace_back(piece);
  if (!text::trim(negative).empty()) {
    a.push_back("-n");
    a.push_back(clean_text(negative));
  }
  return a;
}

std::vector<std::string> command_line(const std::filesystem::path& program, const std::filesystem::path& model,
                                      const VideoRequest& request, const std::filesystem::path& output) {
  std::vector<std::string> line{program.string()};
  auto rest = request.args(model, output);
  line.insert(line.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return line;
}

// Rewrites the flags for one run: with room on a CUDA card it strips te=cpu from every --backend
// list, and on CUDA with a compute capability major above 7 it adds --sage-attn once.
std::string tune_flags(std::string_view flags, std::uint64_t encoder_bytes,
                       const std::optional<std::string>& compute_capability, std::uint64_t budget_bytes,
                       bool cuda) {
  // room needs a non-zero encoder size, and the first bound keeps the sum from overflowing; a 4
  // GiB encoder needs a budget of at least 4.5 GiB.
  bool room = cuda && encoder_bytes != 0 && encoder_bytes <= std::numeric_limits<std::uint64_t>::max() - kEncoderHeadroomBytes &&
              budget_bytes >= encoder_bytes + kEncoderHeadroomBytes;
  auto pieces = text::split_unicode_space(flags);
  std::vector<std::string> kept;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (room && pieces[i] == "--backend") {
      // A --backend with no value after it is dropped, and the loop ends.
      if (i + 1 >= pieces.size()) break;
      std::string_view value = pieces[++i];
      std::vector<std::string_view> items;
      size_t start = 0;
      for (;;) {
        size_t comma = value.find(',', start);
        std::string_view item = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Only an item that is exactly te=cpu in any letter case is dropped; "TE=CPU,x=y" keeps
        // "x=y", and a list of te=cpu alone drops the whole --backend pair.
        bool te_cpu = item.size() == 6;
        for (size_t k = 0; te_cpu && k < 6; ++k)
          te_cpu = std::tolower(static_cast<unsigned char>(item[k])) == "te=cpu"[k];
        if (!te_cpu) items.push_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      if (!items.empty()) {
        kept.emplace_back("--backend");
        kept.push_back(join_pieces(items, ","));
      }
      continue;
    }
    kept.emplace_back(pieces[i]);
  }
  if (cuda && compute_capability) {
    std::string_view cc = text::trim(*compute_capability);
    // The major version is the text before the first dot: "8.6" gives 8 and adds the flag, "7.5"
    // gives 7 and does not.
    auto major = parse_video_u32(cc.substr(0, cc.find('.')));
    bool has_sage = false;
    for (const auto& k : kept) has_sage = has_sage || k == "--sage-attn";
    if (major && *major > 7 && !has_sage) kept.emplace_back("--sage-attn");
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(kept[i]);
  }
  return out;
}

// Removes every --sage-attn and rejoins the rest with single spaces.
std::string drop_sage_attention(std::string_view flags) {
  std::vector<std::string_view> kept;
  for (auto piece : text::split_unicode_space(flags))
    if (piece != "--sage-attn") kept.push_back(piece);
  return join_pieces(kept, " ");
}

}  // namespace tarn_core::runtime
