// The picture request, its command line, and the picture run against the stand-in sd program.
#include "tarn_core/runtime/image_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "support/engine_runs.h"
#include "support/test_support.h"
#include "tarn_core/runtime/engine_process.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Defaults = std::map<std::string, std::string>;

// The built-in catalogue's picture model.
const Defaults kPictureModel = {
    {"width", "1024"}, {"height", "1024"}, {"steps", "8"}, {"cfg", "1.0"}, {"sampler", "euler"},
    {"weightType", ""}, {"loader", "diffusion"}, {"vae", "ae.safetensors"},
    {"llm", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"}, {"flags", "--offload-to-cpu --diffusion-fa"}, {"vramGb", "8"},
};

// The table pins number_or's rules. No text or empty text gives the fallback (7 here); blanks
// around the digits and a leading plus are accepted; negatives become 0; a lone sign, an exponent
// or trailing letters give the fallback. Values above 4294967295 clamp to it up to
// 9223372036854775807, while one more than that gives the fallback, and the most negative 64-bit
// value still gives 0.
TEST(ImageEngine, NumberOr) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t expected;
  } cases[] = {
      {std::nullopt, 7}, {"", 7},         {" 12 ", 12},        {"+12", 12},  {"-5", 0},
      {"+", 7},          {"-", 7},        {"1e3", 7},          {"12px", 7},  {"4294967296", 4294967295u},
      {"9223372036854775807", 4294967295u}, {"9223372036854775808", 7}, {"-9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    // Absent text is traced as "(none)", so each failing case can be told apart.
    SCOPED_TRACE(std::string(c.text.value_or("(none)")));
    EXPECT_EQ(image_engine::number_or(c.text, 7), c.expected);
  }
}

// Builds the sd command line from model defaults and checks it token for token against a fixed
// head plus a tail chosen per case.
TEST(ImageEngine, ArgumentsFromTheDefaults) {
  const ImageEngine engine("/opt/sd/sd-cli.exe", "/home/logs");
  const fs::path model = "/models/pic/z-image.gguf";
  const fs::path out = "/home/pictures/p.png";
  // The fixed head up to "-o"; "SEED" stands for the request's own seed.
  auto head = [&](const char* loader, const char* w, const char* h, const char* steps, const char* cfg) {
    return std::vector<std::string>{"/opt/sd/sd-cli.exe", "-M", "img_gen", loader, model.string(), "-p", "a fox",
                                    "-W", w, "-H", h, "--steps", steps, "--cfg-scale", cfg, "-s", "SEED",
                                    "--sampling-method", "euler", "-o", out.string()};
  };
  auto with = [](std::vector<std::string> a, std::vector<std::string> tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  // The cases pin these rules. The prompt is trimmed. Sizes round to the nearest multiple of 64
  // (1000 to 1024, 1056 to 1088), with 64 as the least. Unreadable numbers fall back to 1024, 8
  // steps and cfg 1.0, and 0 steps becomes 1. cfg is printed with one decimal. Only a loader of
  // "diffusion", in any letter case and without blanks, switches -m to --diffusion-model. A
  // relative vae or llm is resolved beside the model. Blank values are dropped, and flags split on
  // runs of blanks.
  struct Case {
    const char* name;
    Defaults defaults;
    std::string prompt;
    std::vector<std::string> expected;
  } cases[] = {
      {"the catalogue's picture model", kPictureModel, "  a fox \n",
       with(head("--diffusion-model", "1024", "1024", "8", "1.0"),
            {"--vae", "/models/pic/ae.safetensors", "--llm", "/models/pic/Qwen3-4B-Instruct-2507-Q4_K_M.gguf",
             "--offload-to-cpu", "--diffusion-fa"})},
      {"no defaults", {}, "a fox", head("-m", "1024", "1024", "8", "1.0")},
      {"sizes round to 64", {{"width", "1000"}, {"height", "1056"}}, "a fox", head("-m", "1024", "1088", "8", "1.0")},
      {"small and negative sizes", {{"width", "-5"}, {"height", "0"}}, "a fox", head("-m", "64", "64", "8", "1.0")},
      {"junk numbers", {{"width", "wide"}, {"height", "12.5"}, {"steps", "0"}, {"cfg", "strong"}}, "a fox",
       head("-m", "1024", "1024", "1", "1.0")},
      {"a whole cfg and a fraction", {{"cfg", " 4.5 "}, {"steps", "30"}}, "a fox", head("-m", "1024", "1024", "30", "4.5")},
      {"cfg 1", {{"cfg", "1"}}, "a fox", head("-m", "1024", "1024", "8", "1.0")},
      {"loader Diffusion", {{"loader", "Diffusion"}}, "a fox", head("--diffusion-model", "1024", "1024", "8", "1.0")},
      {"loader with a blank", {{"loader", " diffusion"}}, "a fox", head("-m", "1024", "1024", "8", "1.0")},
      {"blank vae, weight type and negative", {{"vae", "  "}, {"weightType", " "}, {"negative", "   "}}, "a fox",
       head("-m", "1024", "1024", "8", "1.0")},
      {"weight type and negative as stored", {{"weightType", " q8_0 "}, {"negative", " blur, noise "}}, "a fox",
       with(head("-m", "1024", "1024", "8", "1.0"), {"--type", " q8_0 ", "-n", " blur, noise "})},
      {"runs of blanks in flags", {{"flags", "   --vae-tiling \t  --diffusion-fa  "}, {"negative", "blur"}}, "a fox",
       with(head("-m", "1024", "1024", "8", "1.0"), {"--vae-tiling", "--diffusion-fa", "-n", "blur"})},
      {"an absolute vae path", {{"vae", "/shared/vae.safetensors"}}, "a fox",
       with(head("-m", "1024", "1024", "8", "1.0"), {"--vae", "/shared/vae.safetensors"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case makes its own request with a freshly drawn seed, so the expected line is complete
    // only once SEED is replaced.
    const ImageRequest r = ImageRequest::from_defaults(c.defaults, c.prompt);
    EXPECT_LT(r.seed, 2000000000u);
    auto expected = c.expected;
    for (auto& e : expected) {
      if (e == "SEED") e = std::to_string(r.seed);
    }
    EXPECT_EQ(image_engine::args(engine, model, r, out), expected);
  }
}

// Only the outer blanks are trimmed; quotes, the newline and the angle-bracket tag reach sd
// unchanged as one argument.
TEST(ImageEngine, PromptsPassUntouched) {
  const std::string prompt = "a \"red\" fox\nin <lora:x:1> snow";
  const ImageRequest r = ImageRequest::from_defaults({}, "\t" + prompt + " ");
  EXPECT_EQ(r.prompt, prompt);
  const auto a = image_engine::args(ImageEngine("sd", "logs"), "m.gguf", r, "p.png");
  // Index 6 follows the program, -M, img_gen, the loader switch, the model path and -p.
  EXPECT_EQ(a[6], prompt);
}

// Keys are camelCase and come in this order; the elapsed time is given in milliseconds.
TEST(ImageEngine, PictureJson) {
  const Picture p{"9b2f-1", "a \"red\" fox", "/home/u/Tarn-rs/pictures/9b2f-1.png", 1024, 768, 4321};
  EXPECT_EQ(to_json(p).dump(),
            R"({"id":"9b2f-1","prompt":"a \"red\" fox","file":"/home/u/Tarn-rs/pictures/9b2f-1.png",)"
            R"("width":1024,"height":768,"elapsedMs":4321})");
}

class ImageRunTest : public tarn_test::SdRunTest {
 protected:
  ImageRunTest() : SdRunTest("sd-image.log", "pictures/p-1.png") {}
  // The vae and the llm named in kPictureModel are written beside the model, because the arguments
  // resolve them in the model's folder.
  void SetUp() override {
    SdRunTest::SetUp();
    model_ = dir_ / "models/pic/z-image.gguf";
    tarn_test::write_file(model_, "GGUF");
    tarn_test::write_file(dir_ / "models/pic/ae.safetensors", "x");
    tarn_test::write_file(dir_ / "models/pic/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", "GGUF");
  }

  // A 128 by 64 picture in 3 steps; every other value is the catalogue's.
  ImageRequest request() const {
    Defaults d = kPictureModel;
    d["width"] = "128";
    d["height"] = "64";
    d["steps"] = "3";
    return ImageRequest::from_defaults(d, "a fox");
  }

  // Each call builds a fresh ImageEngine, so a case can pass its own cancel token and time limit.
  Result<RenderedPicture> render(const rt::CancellationToken& cancel = rt::CancellationToken::none(),
                                 std::chrono::steady_clock::duration limit = ImageEngine::kDefaultTimeLimit) {
    return ImageEngine(program_, logs_, limit).render(request(), model_, output_, cancel);
  }

  fs::path model_;
};

TEST_F(ImageRunTest, MakesAPngAndLogsBothStreamsAfterTheHeader) {
  auto result = render();
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(result->path, output_);
  EXPECT_EQ(std::tie(result->width, result->height), std::make_tuple(128u, 64u));
  const std::string probe = tarn_test::probe(output_);
  EXPECT_NE(probe.find("codec_name=png"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=128"), std::string::npos) << probe;
  EXPECT_NE(probe.find("height=64"), std::string::npos) << probe;

  const std::string log = tarn_test::read_file(log_);
  // The log begins with a newline and "=== " followed by the header, before anything the program
  // wrote.
  ASSERT_EQ(log.find("\n=== "), 0u);
  // The header runs from index 5 up to the next newline: for "\n=== abc\n..." it is "abc".
  const std::string header = log.substr(5, log.find('\n', 1) - 5);
  EXPECT_NE(header.find("Z " + program_.string() + " -M img_gen --diffusion-model " + model_.string() +
                        " -p a fox -W 128 -H 64 --steps 3 --cfg-scale 1.0 -s " + std::to_string(result->seed)),
            std::string::npos)
      << header;
  // Lines from the error stream land in the same log as standard output.
  EXPECT_NE(log.find("this line goes to the error stream"), std::string::npos);
  EXPECT_NE(log.find("save result to"), std::string::npos);
}

// A failure message is the exit code followed by the last 15 lines of the log. An exit of 0
// without a new file is a failure too, and a PNG already at the path does not count as the result.
TEST_F(ImageRunTest, FailuresCarryTheExitCodeAndTheLogTail) {
  struct Case {
    const char* name;
    const char* switches;
    bool older_png;
    int code;
  } cases[] = {
      {"exit 3", "exit=3", false, 3},
      {"exit 0 without a file", "no-output", false, 0},
      {"an older PNG at the path", "no-output", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.switches);
    if (c.older_png) tarn_test::write_file(output_, "an older picture");
    auto result = render();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "Picture engine failed (exit " + std::to_string(c.code) + "). " +
                                            engine_process::log_tail(log_, 15));
    // Neither a failed run nor an older file leaves a picture at the output path.
    EXPECT_FALSE(fs::exists(output_));
  }
}

// Whatever sd started goes with it, however it ended, before the render returns and the card is
// given back.
TEST_F(ImageRunTest, NoChildOfSdOutlivesTheRender) {
  for (const auto& c : tarn_test::kLeftBehind) {
    SCOPED_TRACE(c.name);
    const fs::path pidfile = dir_ / (std::string(c.name) + ".pids");
    fake(std::string(c.switches) + "pidfile=" + pidfile.string());
    EXPECT_EQ(render().ok(), c.ok);
    const auto pids = tarn_test::read_pids(pidfile);
    EXPECT_EQ(pids.size(), 5u) << "sd, two children and a grandchild under each";
    EXPECT_EQ(tarn_test::survivors(pids), std::vector<pid_t>{});
  }
}

// A cancel and a time-out both stop a hanging run; only the cancel deletes the partial PNG and
// counts as stopped.
TEST_F(ImageRunTest, CancelDeletesThePngAndATimeOutKeepsIt) {
  struct Case {
    const char* name;
    bool cancel;
    const char* message;
    bool png_stays;
  } cases[] = {
      {"a cancel", true, "Video generation was stopped.", false},
      {"a time-out", false, "The picture took longer than 0 minutes and was stopped.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pidfile = dir_ / (std::string(c.name) + ".pids");
    fake("hang,grandchildren=1,ignore-term,pidfile=" + pidfile.string());
    // Removed before each case, so the PNG checked afterwards is this run's.
    fs::remove(output_);
    rt::CancellationToken cancel;
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        // The cancel waits until the partial PNG exists and three pids are listed, so it lands
        // while the run is under way.
        tarn_test::eventually([&] { return fs::exists(output_) && tarn_test::read_pids(pidfile).size() == 3; }, 60s);
        cancel.cancel();
      });
    }
    // Long enough for the stand-in to write its partial PNG on a loaded machine.
    auto result = render(cancel, c.cancel ? ImageEngine::kDefaultTimeLimit : 20s);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(is_stopped(result.error()), c.cancel);
    EXPECT_EQ(fs::exists(output_), c.png_stays);
    // Every listed process is gone, whichever way the run ended.
    EXPECT_TRUE(tarn_test::all_gone(tarn_test::read_pids(pidfile)));
  }
}

}  // namespace
}  // namespace tarn_core::runtime
