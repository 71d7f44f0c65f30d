/*
 * Checks how a video request is built and turned into sd's command line.
 * VideoRequest::from_defaults reads a map of text settings plus the prompt, trimming, parsing,
 * rounding and clamping each value and falling back to a fixed default when a value does not
 * parse. args then lays the fields out in a fixed order, resolving file names against the main
 * model's folder, and command_line puts the program in front. Alongside are the helpers this path
 * relies on: clean_text, format_number, total_steps, tune_flags and drop_sage_attention, plus the
 * stage names and the stopped error a render reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarn_core/runtime/video_engine.h"
#include "tarn_core/runtime/video_engine_text.h"

namespace tarn_core::runtime {
namespace {

using Defaults = std::map<std::string, std::string>;

// An empty map gives every default. The seed is random, so only its range is checked.
TEST(VideoRequestTest, EmptyDefaultsGiveTheColumnDefaults) {
  auto r = VideoRequest::from_defaults({}, "a cat");
  EXPECT_EQ(r.prompt, "a cat");
  EXPECT_EQ(r.negative, "");
  EXPECT_EQ(r.width, 832u);
  EXPECT_EQ(r.height, 480u);
  EXPECT_EQ(r.frames, 33u);
  EXPECT_EQ(r.fps, 16u);
  EXPECT_EQ(r.steps, 20u);
  EXPECT_EQ(r.cfg, 6.0);
  EXPECT_EQ(r.flow_shift, 0.0);
  EXPECT_EQ(r.sampler, "euler");
  EXPECT_FALSE(r.t5xxl || r.vae || r.high_noise || r.add_on || r.model);
  EXPECT_EQ(r.flags, "");
  EXPECT_EQ(r.add_on_strength, 1.0);
  EXPECT_LT(r.seed, 2000000000u);
}

// Width and height go to the nearest multiple of 16, halves up, and are at least 16: 830 and 839
// give 832, while 840, which is 52.5 sixteens, gives 848. Frames go to the nearest 4k+1 and are at
// least 5: 34 gives 33, and 35 gives 37 since 35 - 1 = 34 is 8.5 fours. fps is at least 1 and
// steps at least 0. A value is trimmed, may carry one sign and must be a whole number that fits 64
// bits, or the default is used; results above the 32-bit range clamp to its maximum.
TEST(VideoRequestTest, IntegersAreRoundedAndClamped) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t expected;
  };
  // Tracing the 33554435 row in single precision: v - 1 = 33554434 lies halfway between the floats
  // 33554432 and 33554436 and rounds to the even one, 33554432. That is exactly 8388608 fours, so
  // the result is 33554433.
  const Case cases[] = {
      {"width", "830", 832},   {"width", "839", 832},   {"width", "840", 848},
      {"width", "7", 16},      {"width", "-100", 16},   {"width", " +840 ", 848},
      {"width", "9223372036854775807", kMax},  // v + 8 saturates instead of overflowing
      {"width", "9223372036854775808", 832},   // does not fit: the default
      {"width", "8.5", 832},   {"width", "", 832},      {"width", "+-5", 832},
      {"width", "\u00a0" "840\u3000", 848},     // Unicode blanks are trimmed
      {"height", "481", 480},  {"height", "4294967295", kMax},
      {"frames", "33", 33},    {"frames", "34", 33},    {"frames", "35", 37},
      {"frames", "39", 41},    {"frames", "1", 5},      {"frames", "0", 5},
      {"frames", "-9223372036854775808", 5},            // v - 1 saturates
      {"frames", "9223372036854775807", kMax},
      {"frames", "33554435", 33554433},                  // single precision; in double it would be 33554437
      {"fps", "0", 1},         {"fps", "-4", 1},        {"fps", "24", 24},
      {"fps", "99999999999", kMax},
      {"steps", "-3", 0},      {"steps", "7", 7},       {"steps", "x", 20},
  };
  for (const auto& c : cases) {
    auto r = VideoRequest::from_defaults({{c.key, c.value}}, "p");
    // Picks the field named by the row's key; any key other than the first four reads steps.
    std::uint32_t got = std::string(c.key) == "width"    ? r.width
                        : std::string(c.key) == "height" ? r.height
                        : std::string(c.key) == "frames" ? r.frames
                        : std::string(c.key) == "fps"    ? r.fps
                                                         : r.steps;
    EXPECT_EQ(got, c.expected) << c.key << " = \"" << c.value << "\"";
  }
}

// All five keys at once, showing that each is read independently of the others.
TEST(VideoRequestTest, WorkedDefaults) {
  auto r = VideoRequest::from_defaults(
      {{"width", "830"}, {"height", "481"}, {"frames", "34"}, {"fps", "0"}, {"steps", "-3"}}, "p");
  EXPECT_EQ(r.width, 832u);
  EXPECT_EQ(r.height, 480u);
  EXPECT_EQ(r.frames, 33u);
  EXPECT_EQ(r.fps, 1u);
  EXPECT_EQ(r.steps, 0u);
}

// cfg accepts a trimmed real with a sign or an exponent. Any leftover text, as in "6.0x", gives
// the default 6.0.
TEST(VideoRequestTest, RealsAndTexts) {
  struct Case {
    const char* value;
    double expected;
  };
  const Case cases[] = {{"6", 6.0},     {" 3.5 ", 3.5}, {"1e1", 10.0}, {"+2.5", 2.5},
                        {"-1.25", -1.25}, {"abc", 6.0}, {"", 6.0},     {"6.0x", 6.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(VideoRequest::from_defaults({{"cfg", c.value}}, "p").cfg, c.expected) << c.value;
  }
  // Text settings are handled in two ways. negative, sampler and flags are kept exactly, blanks
  // included. The file names t5xxl, vae, highNoise and addOn are trimmed, and a blank one counts
  // as unset.
  auto r = VideoRequest::from_defaults({{"negative", " blur "},
                                        {"sampler", " euler_a"},
                                        {"t5xxl", "   "},
                                        {"vae", " vae.safetensors "},
                                        {"highNoise", "hi.gguf"},
                                        {"addOn", ""},
                                        {"addOnStrength", "1.25"},
                                        {"flowShift", "3.0"},
                                        {"flags", " --a  --b "}},
                                       "p");
  EXPECT_EQ(r.negative, " blur ");
  EXPECT_EQ(r.sampler, " euler_a");
  EXPECT_FALSE(r.t5xxl);
  EXPECT_EQ(r.vae, "vae.safetensors");
  EXPECT_EQ(r.high_noise, "hi.gguf");
  EXPECT_FALSE(r.add_on);
  EXPECT_EQ(r.add_on_strength, 1.25);
  EXPECT_EQ(r.flow_shift, 3.0);
  EXPECT_EQ(r.flags, " --a  --b ");
}

// Seeds are drawn per request: twenty requests must not all share one, and each stays below
// 2000000000.
TEST(VideoRequestTest, SeedsVary) {
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 20; ++i) seeds.insert(VideoRequest::from_defaults({}, "p").seed);
  EXPECT_GT(seeds.size(), 1u);
  for (auto s : seeds) EXPECT_LT(s, 2000000000u);
}

// total_steps adds the number after the first --high-noise-steps to steps, and only when a
// high-noise model is set: 10 + 8 = 18. A missing, non-numeric, negative or too large value adds
// nothing. A leading '+' is accepted, and 10 + 4294967295 saturates at the 32-bit maximum.
TEST(VideoRequestTest, TotalSteps) {
  struct Case {
    bool high_noise;
    const char* flags;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {true, "--offload-to-cpu --high-noise-steps 8 --x", 18},
      {false, "--high-noise-steps 8", 10},
      {true, "--x --high-noise-steps", 10},
      {true, "--high-noise-steps abc", 10},
      {true, "--high-noise-steps -2", 10},
      {true, "--high-noise-steps +4", 14},
      {true, "--high-noise-steps 4294967296", 10},
      {true, "--high-noise-steps 4294967295", std::numeric_limits<std::uint32_t>::max()},
      {true, "--high-noise-steps 3 --high-noise-steps 5", 13},
      {true, "", 10},
  };
  for (const auto& c : cases) {
    VideoRequest r;
    r.steps = 10;
    r.flags = c.flags;
    if (c.high_noise) r.high_noise = "hi.gguf";
    EXPECT_EQ(r.total_steps(), c.expected) << c.flags;
  }
}

// Double quotes become single and backslashes become slashes. Any run of white space, Unicode
// included, becomes one blank and the ends are trimmed; other non-ASCII text passes unchanged.
TEST(CleanTextTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"say \"hi\"", "say 'hi'"},
      {"a\\b", "a/b"},
      {"  a \t\r\n  b  ", "a b"},
      {"a\u00a0\u2003\u3000b\u2028c\u0085", "a b c"},  // Unicode white space, not just ASCII
      {"\u00e9t\u00e9 \u732b", "\u00e9t\u00e9 \u732b"},
      {"", ""},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in), c.out) << c.in;
}

// Whole values keep ".0" up to 9999999 but 12345678 prints without it. There is never an exponent,
// so 1e20 and 1e-7 come out in full.
TEST(FormatNumberTest, Table) {
  struct Case {
    double x;
    const char* out;
  };
  const Case cases[] = {
      {6.0, "6.0"},        {-2.0, "-2.0"},      {0.0, "0.0"},         {3.0, "3.0"},
      {5.5, "5.5"},        {0.25, "0.25"},      {1.25, "1.25"},       {0.1, "0.1"},
      {9999999.0, "9999999.0"},                  {12345678.0, "12345678"},
      {1e20, "100000000000000000000"},           {1e-7, "0.0000001"},
      {-0.5, "-0.5"},      {3.14159, "3.14159"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_number(c.x), c.out) << c.x;
}

// The fixed part comes first in a set order. Then come the optional flow shift, text encoder, VAE
// and high-noise model, then the flags split on blanks, with -n last. r.model, when set, replaces
// the passed path after --diffusion-model, yet relative names still resolve against the passed
// model's folder, /models/wan, and an absolute name is kept. cfg 6 prints as 6.0, and the negative
// is cleaned like the prompt.
TEST(VideoArgsTest, InTheirOrder) {
  auto r = VideoRequest::from_defaults({{"cfg", "6"},
                                        {"flowShift", "3"},
                                        {"t5xxl", "umt5.gguf"},
                                        {"vae", "/abs/vae.safetensors"},
                                        {"highNoise", "hi.gguf"},
                                        {"flags", "--offload-to-cpu  --backend te=cpu"},
                                        {"negative", " no \"blur\" "}},
                                       "a cat");
  r.seed = 42;
  r.model = "/add-ons/merged.safetensors";
  std::vector<std::string> expected = {
      "-M", "vid_gen", "--diffusion-model", "/add-ons/merged.safetensors", "-p", "a cat",
      "-W", "832", "-H", "480", "--video-frames", "33", "--fps", "16", "--steps", "20",
      "--cfg-scale", "6.0", "-s", "42", "--sampling-method", "euler", "-o", "/out/clip.avi",
      "--flow-shift", "3.0",
      "--t5xxl", "/models/wan/umt5.gguf",
      "--vae", "/abs/vae.safetensors",
      "--high-noise-diffusion-model", "/models/wan/hi.gguf",
      "--offload-to-cpu", "--backend", "te=cpu",
      "-n", "no 'blur'",
  };
  EXPECT_EQ(r.args("/models/wan/main.gguf", "/out/clip.avi"), expected);

  // The same list with the program in front.
  auto line = command_line("/bin/sd-cli.exe", "/models/wan/main.gguf", r, "/out/clip.avi");
  ASSERT_EQ(line.size(), expected.size() + 1);
  EXPECT_EQ(line[0], "/bin/sd-cli.exe");
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), line.begin() + 1));
}

// Each row leaves out one optional argument: flow shift at 0 or below, a blank encoder or
// negative, or no VAE or high-noise model. The remaining 24 entries are the twelve fixed pairs
// from -M to -o, with the model path at index 3.
TEST(VideoArgsTest, OptionalArgumentsOnlyUnderTheirConditions) {
  struct Case {
    Defaults defaults;
    const char* absent;
  };
  const Case cases[] = {
      {{}, "--flow-shift"},
      {{{"flowShift", "0"}}, "--flow-shift"},
      {{{"flowShift", "-1"}}, "--flow-shift"},
      {{{"t5xxl", "   "}}, "--t5xxl"},
      {{{"negative", " \t "}}, "-n"},
      {{}, "--vae"},
      {{}, "--high-noise-diffusion-model"},
  };
  for (const auto& c : cases) {
    auto args = VideoRequest::from_defaults(c.defaults, "p").args("/m/x.gguf", "/o.avi");
    EXPECT_EQ(std::count(args.begin(), args.end(), c.absent), 0) << c.absent;
    EXPECT_EQ(args.size(), 24u);
    EXPECT_EQ(args[3], "/m/x.gguf");
  }
}

// The prompt is cleaned first and add-on tags are removed afterwards in any letter case, so the
// blank before a tag survives. The negative keeps its tag.
TEST(VideoArgsTest, PromptIsCleanedAndLosesItsAddOnTags) {
  auto r = VideoRequest::from_defaults({{"negative", "<lora:keep:1>"}}, "a \"red\"\\car\n  on   a road <LORA:Look:0.8>");
  auto args = r.args("/m/x.gguf", "/o.avi");
  // The blank before the removed tag stays: the text is not cleaned again.
  EXPECT_EQ(args[5], "a 'red'/car on a road ");
  EXPECT_EQ(args.back(), "<lora:keep:1>");
  EXPECT_EQ(VideoRequest::from_defaults({}, "<lora:a>x<Lora:b:1>y").args("/m", "/o")[5], "xy");
}

// tune_flags always folds white space. On CUDA only, it also drops te=cpu from --backend when the
// encoder plus 512 MiB fits the budget: 4000 MiB needs 4512 MiB, so a budget one byte short keeps
// it. An encoder size of 0 keeps it too, te=cpu matches in any letter case, a --backend left empty
// is removed, and the sum is checked without wrapping. On CUDA, a compute capability that parses
// as 8 or more adds --sage-attn once.
TEST(TuneFlagsTest, Table) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const std::string catalogue =
      "--offload-to-cpu --diffusion-fa --vae-tiling --vae-tile-overlap 0.25 --cache-mode easycache --backend te=cpu";
  struct Case {
    std::string flags;
    std::uint64_t encoder;
    std::optional<std::string> cc;
    std::uint64_t budget;
    bool cuda;
    std::string expected;
  };
  const Case cases[] = {
      {catalogue, 4000 * kMiB, "8.9", 8000 * kMiB, true,
       "--offload-to-cpu --diffusion-fa --vae-tiling --vae-tile-overlap 0.25 --cache-mode easycache --sage-attn"},
      {catalogue, 4000 * kMiB, "7.5", 8000 * kMiB, true,
       "--offload-to-cpu --diffusion-fa --vae-tiling --vae-tile-overlap 0.25 --cache-mode easycache"},
      // Vulkan or the processor: only the spacing is folded.
      {"  --a   --backend te=cpu \t --b ", 4000 * kMiB, "8.9", 8000 * kMiB, false, "--a --backend te=cpu --b"},
      {"--a --backend te=cpu", 0, std::nullopt, 8000 * kMiB, false, "--a --backend te=cpu"},
      // No room: the encoder stays on the processor.
      {"--backend te=cpu", 4000 * kMiB, std::nullopt, 4000 * kMiB + 512 * kMiB - 1, true, "--backend te=cpu"},
      {"--backend te=cpu", 4000 * kMiB, std::nullopt, 4000 * kMiB + 512 * kMiB, true, ""},
      {"--backend te=cpu", 0, std::nullopt, 8000 * kMiB, true, "--backend te=cpu"},
      {"--backend TE=CPU,vae=cpu --x", 1, std::nullopt, 8000 * kMiB, true, "--backend vae=cpu --x"},
      {"--x --backend", 1, std::nullopt, 8000 * kMiB, true, "--x"},
      {"--x --backend", 1, std::nullopt, 8000 * kMiB, false, "--x --backend"},
      {"--x", std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::numeric_limits<std::uint64_t>::max(),
       true, "--x"},  // the sum does not wrap into "room"
      // SageAttention from compute capability 8 up, never twice.
      {"--x --sage-attn", 0, "9.0", 0, true, "--x --sage-attn"},
      {"--x", 0, " 12 ", 0, true, "--x --sage-attn"},
      {"--x", 0, "8", 0, false, "--x"},
      {"--x", 0, "abc", 0, true, "--x"},
      {"--x", 0, "", 0, true, "--x"},
      {"", 0, "8.6", 0, true, "--sage-attn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tune_flags(c.flags, c.encoder, c.cc, c.budget, c.cuda), c.expected) << c.flags;
  }
}

// Only whole-word copies are removed, however many there are, and the rest is rejoined with single
// blanks; --sage-attnx is a different word and stays.
TEST(DropSageAttentionTest, RemovesEveryCopy) {
  EXPECT_EQ(drop_sage_attention("--sage-attn --diffusion-fa  --sage-attn"), "--diffusion-fa");
  EXPECT_EQ(drop_sage_attention("--sage-attn"), "");
  EXPECT_EQ(drop_sage_attention(" --a\t--sage-attnx "), "--a --sage-attnx");
}

// stage_name and stage_from_name invert each other for all five stages, and lower-case "loading"
// is not read as a stage name. A stopped error is recognised by its kind, not its text: a plain
// error with the same message is not stopped.
TEST(StageTest, NamesRoundTrip) {
  for (Stage s : {Stage::Loading, Stage::Sampling, Stage::Decoding, Stage::Reconstructing, Stage::Saving}) {
    EXPECT_EQ(stage_from_name(stage_name(s)), s);
  }
  EXPECT_FALSE(stage_from_name("loading"));
  EXPECT_TRUE(is_stopped(stopped()));
  EXPECT_EQ(stopped().message(), "Video generation was stopped.");
  EXPECT_FALSE(is_stopped(Error("Video generation was stopped.")));
}

}  // namespace
}  // namespace tarn_core::runtime
