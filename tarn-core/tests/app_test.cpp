#include "tarn_core/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "release_test_key.h"
#include "support/test_support.h"
#include "tarn_core/pictures.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/runtime/backend.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/downloads.h"
#include "tarn_core/runtime/gpu_inventory.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/update/source.h"
#include "tarn_core/update/updater.h"
#include "tarn_core/video/studio.h"

namespace {

namespace fs = std::filesystem;
using tarn_core::app::App;
namespace gpu = tarn_core::runtime::gpu_inventory;
using tarn_test::count;

// An inventory that lists no device and counts how often it was asked.
std::shared_ptr<gpu::GpuInventory> no_devices(std::shared_ptr<std::atomic<int>> probes) {
  gpu::GpuInventory::Options o;
  o.probe = [probes](const std::string&, const gpu::EnginePath&, const tarn_core::rt::CancellationToken&) {
    ++*probes;
    return gpu::ProbeResult{};
  };
  return gpu::GpuInventory::create(std::move(o));
}

App::Options over(std::shared_ptr<gpu::GpuInventory> inventory) {
  App::Options o;
  o.inventory = std::move(inventory);
  return o;
}

std::shared_ptr<App> make_app(const fs::path& home, std::shared_ptr<std::atomic<int>> probes) {
  auto app = App::create(tarn_core::Paths::at(home), over(no_devices(std::move(probes))));
  EXPECT_TRUE(app) << app.error().full();
  return app ? *app : nullptr;
}

TEST(App, CreateMakesTheRuntimeFoldersAndLoadsTheSettings) {
  tarn_test::TempDir home;
  auto app = make_app(home.path(), std::make_shared<std::atomic<int>>(0));
  ASSERT_TRUE(app);
  for (const char* dir : {"runtime/downloads", "runtime/logs", "models", "tmp"}) {
    EXPECT_TRUE(fs::is_directory(home.path() / dir)) << dir;
  }
  EXPECT_TRUE(fs::is_regular_file(home.path() / "data/settings.json"));
  // The runtime manager is built from the built-in texts, over the given inventory.
  ASSERT_TRUE(app->runtime());
  const auto& parts = app->runtime()->parts();
  ASSERT_TRUE(parts.catalog && parts.client && parts.engines && parts.registry && parts.gpus);
  EXPECT_EQ(parts.catalog->models.size(), 7u);
  EXPECT_EQ(parts.paths.root(), home.path());
  EXPECT_EQ(app->runtime()->options().resume_delay, std::chrono::seconds(20));
  EXPECT_FALSE(app->runtime()->options().engine_override);
  EXPECT_EQ(app->runtime()->options().backend_preset, std::nullopt);
  // The runtime manager and the download service are the first busy checks; idle, they give no reason.
  ASSERT_TRUE(app->downloads());
  EXPECT_TRUE(app->downloads()->state().downloadingModels.empty());
  EXPECT_TRUE(app->busy()->busy_reasons().empty());
  EXPECT_FALSE(app->started());
  EXPECT_FALSE(app->shutdown_token().is_cancelled());
}

// The first failing step ends the build, and nothing after it runs.
TEST(App, CreateStopsAtTheFirstFailingStep) {
  // A regular file where a runtime folder must go, or a folder where the settings file must go.
  const char* cases[] = {"runtime", "tmp", "data/settings.json/x"};
  for (const char* blocked_at : cases) {
    struct {
      const char* blocked;
    } c{blocked_at};
    tarn_test::TempDir home;
    const fs::path blocked = home.path() / c.blocked;
    fs::create_directories(blocked.parent_path());
    if (std::string(c.blocked).find("settings.json") != std::string::npos) {
      // A folder in the settings file's place: the defaults cannot be saved.
      fs::create_directories(blocked);
    } else {
      tarn_test::write_file(blocked, "");
    }
    auto app = App::create(tarn_core::Paths::at(home.path()), over(no_devices(std::make_shared<std::atomic<int>>(0))));
    EXPECT_FALSE(app) << c.blocked;
    EXPECT_EQ(fs::is_regular_file(home.path() / "data/settings.json"), false) << c.blocked;
  }
}

// Built-in texts that cannot be read end the build with the runtime's message, after the settings.
TEST(App, CreateFailsWhenTheRuntimePartsCannotLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> catalog, engines;
    const char* message;
  } cases[] = {
      {"catalogue", "{not json", std::nullopt, "Cannot read runtime/catalog.json"},
      {"engine manifest", std::nullopt, "[1,", "Cannot read runtime/engines.json"},
  };
  for (const Case& c : cases) {
    tarn_test::TempDir home;
    App::Options options = over(no_devices(std::make_shared<std::atomic<int>>(0)));
    options.catalog_text = c.catalog;
    options.engines_text = c.engines;
    auto app = App::create(tarn_core::Paths::at(home.path()), std::move(options));
    ASSERT_FALSE(app) << c.name;
    EXPECT_EQ(app.error().message(), c.message) << c.name;
    EXPECT_TRUE(fs::is_regular_file(home.path() / "data/settings.json")) << c.name;
  }
}

// However often and from however many threads start runs, the work starts once: one backend line,
// one device read.
TEST(App, StartRunsOnce) {
  tarn_test::LogCapture log;
  tarn_test::TempDir home;
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto app = make_app(home.path(), probes);
  ASSERT_TRUE(app);
  // Installing the engine locator reads the devices once in the background; start reads them once more.
  for (int i = 0; i < 2000 && app->runtime()->gpus()->background_busy(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int before = probes->load();
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      app->start();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  app->start();
  EXPECT_TRUE(app->started());
  const std::string text = log.text();
  EXPECT_EQ(count(text, "Runtime backend: "), 1u) << text;
  EXPECT_EQ(count(text, " INFO tarn_core::runtime::manager: Runtime backend: Vulkan\n"), 1u) << text;
  EXPECT_EQ(probes->load() - before, 1);
  EXPECT_EQ(app->runtime()->backend(), tarn_core::runtime::Backend::Vulkan);
}

// With nothing running, the shutdown cancels the token and returns without waiting; a quit that
// came before the start task still lets the start choose the backend, once.
TEST(App, ShutdownCancelsFirstAndNeverWaitsWhenIdle) {
  tarn_test::LogCapture log;
  tarn_test::TempDir home;
  auto app = make_app(home.path(), std::make_shared<std::atomic<int>>(0));
  ASSERT_TRUE(app);
  bool cancelled_first = false;
  auto reg = app->shutdown_token().on_cancel([&] { cancelled_first = true; });
  const auto began = std::chrono::steady_clock::now();
  app->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(200));
  EXPECT_TRUE(cancelled_first);
  EXPECT_TRUE(app->shutdown_token().is_cancelled());
  EXPECT_TRUE(app->runtime()->shutdown_token().is_cancelled());
  app->shutdown();  // a second one does nothing more
  app->start();
  app->start();
  EXPECT_EQ(count(log.text(), "Runtime backend: "), 1u) << log.text();
}

// The start options reach the runtime manager.
TEST(App, OptionsReachTheRuntimeManager) {
  tarn_test::LogCapture log;
  tarn_test::TempDir home;
  auto probes = std::make_shared<std::atomic<int>>(0);
  App::Options o = over(no_devices(probes));
  o.resume_delay = std::chrono::milliseconds(5);
  o.backend_preset = tarn_core::runtime::Backend::Cpu;
  o.engine_override = [](tarn_core::runtime::Component, tarn_core::runtime::Backend) { return fs::path("/opt/engine"); };
  auto app = App::create(tarn_core::Paths::at(home.path()), std::move(o));
  ASSERT_TRUE(app) << app.error().full();
  const auto& runtime = (*app)->runtime();
  EXPECT_EQ(runtime->options().resume_delay, std::chrono::milliseconds(5));
  EXPECT_EQ(runtime->llama_server_path(tarn_core::runtime::Backend::Cuda), fs::path("/opt/engine"));
  (*app)->start();
  EXPECT_EQ(count(log.text(), " INFO tarn_core::runtime::manager: Runtime backend: CPU\n"), 1u) << log.text();
  (*app)->shutdown();
}

// The updater works on the App's own busy checks, settings and folders, and the update options
// reach it: a key list of the test builds adds its key, the built-in one has the vendor's only.
TEST(App, TheUpdaterSharesTheAppsChecksSettingsAndFolders) {
  struct Case {
    const char* name;
    std::optional<std::string> keys;
    size_t key_count;
  };
  const Case cases[] = {
      {"built-in keys", std::nullopt, 1},
      {"with the test key", std::string(tarn_core::update::source::builtin_release_keys()) +
                                std::string(tarn_test_keys::kReleaseTestKeyLine),
       2},
  };
  struct Render : tarn_core::BusyCheck {
    tarn_core::Result<std::optional<std::string>> busy() override { return std::optional<std::string>("A render runs"); }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn_test::TempDir home;
    App::Options o = over(no_devices(std::make_shared<std::atomic<int>>(0)));
    o.update.release_keys = c.keys;
    auto app = App::create(tarn_core::Paths::at(home.path()), std::move(o));
    ASSERT_TRUE(app) << app.error().full();
    const auto& updater = (*app)->updater();
    ASSERT_TRUE(updater);
    EXPECT_EQ((*app)->update_source()->keys().size(), c.key_count);
    EXPECT_EQ(&updater->source(), (*app)->update_source().get());
    EXPECT_EQ(updater->staging(), (*app)->paths().tmp_dir() / "update");
    EXPECT_EQ(updater->first_busy_reason(), std::nullopt);
    (*app)->busy()->register_check("Render", std::make_shared<Render>());
    EXPECT_EQ(updater->first_busy_reason(), "A render runs");
    ASSERT_TRUE((*app)->settings()->set("UPDATE_CHANNEL", "dev"));
    EXPECT_EQ((*app)->update_source()->channel(), "dev");
  }
}

}  // namespace

namespace {

// The trainer is built over the runtime manager and answers as the busy check "Trainer"; the
// shutdown cancels its working run and gives it the trainer's stop wait.
TEST(App, TrainerIsABusyCheckAndStopsAtShutdown) {
  tarn_test::TempDir home;
  auto runtime = tarn_core::rt::Runtime::create();
  tarn_core::rt::set_current(runtime);
  std::atomic<bool> entered{false};
  std::atomic<int> polls{0};
  auto options = std::make_shared<tarn_core::train::TrainerOptions>();
  options->sleep = [&](std::chrono::milliseconds) { ++polls; };
  options->run_body = [&](const std::shared_ptr<tarn_core::train::Trainer>&, const std::string&,
                          const tarn_core::rt::CancellationToken& token) -> tarn_core::Result<void> {
    entered = true;
    while (!token.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tarn_core::Error("stopped");
  };
  App::Options o = over(no_devices(std::make_shared<std::atomic<int>>(0)));
  o.trainer = options;
  auto app = App::create(tarn_core::Paths::at(home.path()), std::move(o));
  ASSERT_TRUE(app) << app.error().full();
  const auto& trainer = (*app)->trainer();
  ASSERT_TRUE(trainer);
  EXPECT_EQ(trainer->folder(), home.path() / "train");
  tarn_core::train::Run run;
  run.id = "r";
  run.status = tarn_core::train::RunStatus::Waiting;
  ASSERT_TRUE(trainer->spawn_run(run).ok());
  ASSERT_TRUE(tarn_test::eventually([&] { return entered.load(); }));
  EXPECT_EQ((*app)->busy()->busy_reasons(), std::vector<std::string>{"a look is training"});
  (*app)->shutdown();
  ASSERT_TRUE(tarn_test::eventually([&] {
    auto r = trainer->find_run("r");
    return r && r->status == tarn_core::train::RunStatus::Stopped;
  }));
  EXPECT_EQ(trainer->find_run("r")->error, "Tarn closed while it was training.");
  EXPECT_TRUE((*app)->busy()->busy_reasons().empty());
  tarn_core::rt::set_current(nullptr);
}

}  // namespace

namespace {

// The start sets the work going in its order, and the shutdown stops it in its own, each service
// seen as its token is cancelled: the App's token first, the update loop, usage, the studio,
// Pictures, the trainer, Chat and the runtime manager last.
TEST(App, StartAndShutdownKeepTheirOrders) {
  tarn_test::TempDir home;
  auto runtime = tarn_core::rt::Runtime::create();
  tarn_core::rt::set_current(runtime);
  std::mutex m;
  std::vector<std::string> started, stopped;
  std::vector<tarn_core::rt::CancelRegistration> watching;
  const auto watch = [&](const std::string& name, const tarn_core::rt::CancellationToken& token) {
    watching.push_back(token.on_cancel([&, name] {
      std::lock_guard lk(m);
      stopped.push_back(name);
    }));
  };
  App::Options o = over(no_devices(std::make_shared<std::atomic<int>>(0)));
  o.update.first_check = std::chrono::hours(1);
  o.started = [&](std::string_view work, const tarn_core::rt::CancellationToken& stops) {
    {
      std::lock_guard lk(m);
      started.emplace_back(work);
    }
    watch(std::string(work), stops);
  };
  auto made = App::create(tarn_core::Paths::at(home.path()), std::move(o));
  ASSERT_TRUE(made) << made.error().full();
  const auto& app = *made;
  app->start();
  EXPECT_EQ(started, (std::vector<std::string>{"RuntimeManager", "Chat", "Usage", "UpdateLoop"}));
  watch("App", app->shutdown_token());
  watch("VideoStudio", app->studio()->shutdown_token());
  watch("Pictures", app->pictures()->shutdown_token());
  watch("Trainer", app->trainer()->shutdown_token());
  app->shutdown();
  {
    std::lock_guard lk(m);
    EXPECT_EQ(stopped, (std::vector<std::string>{"App", "UpdateLoop", "Usage", "VideoStudio", "Pictures", "Trainer",
                                                 "Chat", "RuntimeManager"}));
  }
  watching.clear();
  tarn_core::rt::set_current(nullptr);
}

}  // namespace
