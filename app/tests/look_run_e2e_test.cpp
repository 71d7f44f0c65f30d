// Look runs inside the real tarn-test, headless over the loopback host, on a home laid down as the
// setup and the downloads leave it: the stand-in tool chain, the built-in catalogue's base model made
// tiny, the llama and sd engines as the processor's packages with their stand-ins.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "headless_tarn.h"
#include "process_support.h"
#include "shell/tests/http_client.h"
#include "support/engine_runs.h"
#include "support/test_support.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/train/looks_run.h"
#include "train/look_home.h"

namespace {

namespace fs = std::filesystem;
namespace look_home = tarn_test::look_home;
using namespace std::chrono_literals;
using nlohmann::json;
using tarn_test::builtin;
using tarn_test::read_or_empty;

class LookRunsThroughTarn : public ::testing::Test {
 public:
  static void SetUpTestSuite() { chain_ = std::make_unique<look_home::SuiteChain>(); }
  static void TearDownTestSuite() { chain_.reset(); }

 protected:
  void SetUp() override {
    if (!fs::exists(tarn_test::program("tarn-test"))) GTEST_SKIP() << "tarn-test is not built";
    ASSERT_TRUE(chain_->ready) << "the shared tool chain could not be made";
  }

  // A home under `folder` with everything a look run needs, on the processor's engines.
  static fs::path lay_home(const fs::path& folder) {
    const fs::path home = folder / "home";
    // The Linux layout of the environment, as the computer's uv makes it.
    look_home::lay_tool_chain(chain_->shared, home / "train", tarn_core::train::setup::ToolLayout::system({}));
    auto catalog = tarn_core::runtime::Catalog::parse(builtin("catalog.json").dump());
    EXPECT_TRUE(catalog.ok());
    const auto* base = catalog->find("wan2.1-t2v-1.3b");
    EXPECT_NE(base, nullptr);
    look_home::lay_base_model(chain_->shared, *base, home / "models" / base->family);
    // The computer's engines: the stand-ins under their Linux names, in the home's engines folder.
    tarn_test::install_stand_in("llama-server", engines_of(home) / "llama-server");
    tarn_test::put_sd_cli(engines_of(home));
    return home;
  }
  static fs::path engines_of(const fs::path& home) { return home.parent_path() / "engines"; }

  // Where the home's base model is converted to.
  static tarn_core::train::looks::BaseOutputs converted_bases(const fs::path& home) {
    auto catalog = tarn_core::runtime::Catalog::parse(builtin("catalog.json").dump());
    EXPECT_TRUE(catalog.ok());
    const auto* base = catalog->find("wan2.1-t2v-1.3b");
    const fs::path folder = home / "models" / base->family;
    return tarn_core::train::looks::base_outputs(home / "train/bases", folder / base->artifacts.front().file,
                                                 folder / std::string(tarn_core::text::trim(base->defaults.at("t5xxl"))));
  }

  static std::vector<std::string> environment(const fs::path& home, std::vector<std::string> extra = {}) {
    extra.push_back("TARN_TEST_PAGE_WATCHDOG_MS=3600000");
    extra.push_back("TARN_RS_BACKEND=CPU");
    extra.push_back(tarn_test::engines_setting(engines_of(home)));
    return extra;
  }

  static json start(const tarn_test::HeadlessTarn& tarn, const json& request) {
    auto r = tarn.ipc("train_start_look", json{{"request", request}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  // The run `id` in each "tarn:train" payload, up to the one in which it stopped working; `meanwhile`
  // sees each of them.
  static std::vector<json> run_until_done(tarn_shell_test::SseReader& events, const std::string& id,
                                          const std::function<void(const json&)>& meanwhile = {}) {
    std::vector<json> out;
    for (;;) {
      auto [name, data] = events.next();
      if (name != "tarn:train") continue;
      const json payload = json::parse(data);
      if (!payload.contains("run") || payload["run"]["id"] != id) continue;
      out.push_back(payload["run"]);
      if (meanwhile) meanwhile(out.back());
      const std::string status = out.back()["status"];
      if (status == "ready" || status == "failed" || status == "stopped") return out;
    }
  }

  static std::vector<std::string> stages(const std::vector<json>& seen) {
    std::vector<std::string> out;
    for (const auto& r : seen) {
      const std::string at = r["look"]["stage"].get<std::string>() + "/" + r["status"].get<std::string>();
      if (out.empty() || out.back() != at) out.push_back(at);
    }
    return out;
  }

  static json learn_from() {
    return json{{"name", "Golden walk"},
                {"files", {chain_->shared.clip(1).string(), chain_->shared.clip(2).string(), chain_->shared.photo().string()}}};
  }

  static std::unique_ptr<look_home::SuiteChain> chain_;
};
std::unique_ptr<look_home::SuiteChain> LookRunsThroughTarn::chain_;

// Two clips and a photo become a kept look; a second run from the first one's pieces skips what is
// done. The second home lies under a folder whose name holds an apostrophe, and holds the base as an
// older conversion left it, its patch embedding in ggml's four dimensions: the trainer, as strict as
// the real one, loads only the five of its Conv3d, so that base is converted again.
TEST_F(LookRunsThroughTarn, ClipsAndAPhotoBecomeALookThenItsPiecesAnother) {
  for (const char* folder : {"plain", "Kim's files"}) {
    SCOPED_TRACE(folder);
    tarn_test::TempDir temp;
    const fs::path home = lay_home(temp / folder);
    const bool old_base = std::string(folder) != "plain";
    const auto converted = converted_bases(home);
    if (old_base) {
      look_home::write_converted_dit(converted.model, {2, 3, 2, 2});
      tarn_test::write_file(converted.text_encoder, "fp8");
    }
    tarn_test::HeadlessTarn tarn(home, environment(home), temp / "out");
    tarn_shell_test::SseReader events(tarn.session().port, tarn.session().cookie, 300s);

    const json started = start(tarn, learn_from());
    ASSERT_EQ(started["status"], "waiting") << started.dump();
    const std::string id = started["id"];
    EXPECT_EQ(started["examples"], 3);
    EXPECT_EQ(started["source"], "2 clips and 1 photo");
    const auto seen = run_until_done(events, id);
    const json& done = seen.back();
    ASSERT_EQ(done["status"], "ready") << done.dump() << "\n" << read_or_empty(home / "train/runs" / id / "train.log");
    EXPECT_EQ(stages(seen), (std::vector<std::string>{"base/waiting", "base/fetching", "prepare/fetching",
                                                      "caption/fetching", "cache/loading", "train/loading",
                                                      "train/training", "train/exporting", "sample/exporting",
                                                      "sample/ready"}));
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(done["modelId"], "look:golden-walk");
    const fs::path kept = home / "add-ons/looks/golden-walk.safetensors";
    EXPECT_EQ(done["modelFile"], kept.string());
    EXPECT_TRUE(fs::is_regular_file(kept));
    EXPECT_TRUE(fs::is_regular_file(home / "add-ons/looks/golden-walk.json"));
    EXPECT_EQ(done["look"]["sample"], (home / "videos/looks" / (id + ".avi")).string())
        << read_or_empty(home / "logs/tarn.log");
    EXPECT_EQ(look_home::patch_shape(converted.model), (std::vector<uint64_t>{2, 3, 1, 2, 2}));
    if (old_base) {
      EXPECT_EQ(read_or_empty(converted.text_encoder), "fp8") << "only the outdated file is made again";
    }
    // The loss chart: every step with its own loss (the stand-in's 0.1 / step), though the trainer
    // first redraws each new step with the loss of the one before.
    ASSERT_EQ(done["losses"].size(), done["totalSteps"].get<size_t>()) << done["losses"].dump();
    for (size_t i = 0; i < done["losses"].size(); ++i) {
      const double step = static_cast<double>(i + 1);
      EXPECT_EQ(done["losses"][i], json::array({step, std::stod(fmt::format("{:.4f}", 0.1 / step))}));
    }

    const json again = start(tarn, {{"name", "Golden walk"}, {"fromRun", id}});
    ASSERT_EQ(again["status"], "waiting") << again.dump();
    EXPECT_EQ(again["source"], "3 pieces and photos of an earlier run");
    const auto second = run_until_done(events, again["id"]);
    ASSERT_EQ(second.back()["status"], "ready") << second.back().dump();
    const auto second_stages = stages(second);
    ASSERT_GE(second_stages.size(), 2u);
    EXPECT_EQ(second_stages[1], "cache/loading") << "bases, pieces and captions are all there";
    EXPECT_EQ(second.back()["modelId"], "look:golden-walk-2");

    auto runs = json::parse(tarn.ipc("train_runs").body);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["id"], again["id"]);
  }
}

TEST_F(LookRunsThroughTarn, AnOutOfMemoryTrainerFailsTheRun) {
  tarn_test::TempDir temp;
  const fs::path home = lay_home(temp.path());
  tarn_test::HeadlessTarn tarn(home, environment(home, {"FAKE_MUSUBI=oom"}), temp / "out");
  tarn_shell_test::SseReader events(tarn.session().port, tarn.session().cookie, 300s);
  const json started = start(tarn, learn_from());
  const auto seen = run_until_done(events, started["id"]);
  EXPECT_EQ(seen.back()["status"], "failed");
  EXPECT_EQ(seen.back()["error"],
            "The graphics card ran out of memory. Pick a smaller model, a shorter longest example, or close what else "
            "uses the card.");
  EXPECT_EQ(seen.back()["look"]["stage"], "train");
  EXPECT_EQ(json::parse(tarn.ipc("train_state").body)["working"], nullptr);
}

// A stop while the trainer works ends the run stopped without an error, and the trainer's whole tree
// (two children deaf to SIGTERM with it) is gone.
TEST_F(LookRunsThroughTarn, AStopDuringTrainingLeavesNoProcess) {
  tarn_test::TempDir temp;
  const fs::path home = lay_home(temp.path());
  const fs::path pids = temp / "trainer.pids";
  tarn_test::HeadlessTarn tarn(home, environment(home, {"FAKE_MUSUBI=hang,grandchildren=2,pidfile=" + pids.string()}),
                               temp / "out");
  tarn_shell_test::SseReader events(tarn.session().port, tarn.session().cookie, 300s);
  const json started = start(tarn, learn_from());
  const std::string id = started["id"];
  bool asked = false;
  std::vector<pid_t> tree;
  const auto seen = run_until_done(events, id, [&](const json& run) {
    if (asked || run["look"]["stage"] != "train") return;
    // The trainer writes its tree once it has started, and then says nothing more.
    EXPECT_TRUE(tarn_test::eventually([&] { return tarn_test::tree_pids(pids, 3).size() == 3; }, 120s));
    tree = tarn_test::tree_pids(pids, 3);
    EXPECT_EQ(tarn.ipc("train_stop", json{{"id", "not-" + id}}.dump()).body, "null");
    EXPECT_EQ(tarn.ipc("train_stop", json{{"id", id}}.dump()).body, "null");
    asked = true;
  });
  ASSERT_TRUE(asked) << seen.back().dump();
  EXPECT_EQ(seen.back()["status"], "stopped");
  EXPECT_EQ(seen.back()["error"], nullptr);
  EXPECT_FALSE(seen.back()["finishedAt"].is_null());
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_TRUE(tarn_test::alive_after(tree, 10s).empty());
}

}  // namespace
