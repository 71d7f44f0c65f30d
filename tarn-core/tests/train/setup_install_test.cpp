/*
 * Tests the video-training setup in several parts. First, how each step's byte report maps onto
 * one progress measure for the whole setup, and how reports are throttled and published as state
 * events. Next, how run_uv runs uv with a fixed environment and turns failures into errors taken
 * from setup.log, and how folder sizes and their growth are measured. Last, whole setups run
 * against a local HTTPS server from ToolChainServer, with fake uv and torch programs switched by
 * the FAKE_UV and FAKE_TORCH environment variables. TrainerTest supplies make(), home() and the
 * async runtime. SetupTest adds the server and run_setup, which starts a setup and waits until the
 * trainer is no longer busy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "process_support.h"
#include "tarn_core/train/setup.h"
#include "train/programs_folder.h"
#include "train/toolchain_server.h"
#include "train/trainer_fixture.h"

namespace tarn_core::train {
namespace {

using namespace fixture;
using setup::SetupProgress;
using setup::SetupStep;
using tarn_test::eventually;

// These texts are compared exactly with the trainer's progress titles and errors.
const std::string kUvTitle = "Getting the installer (uv)";
const std::string kTorchTitle = "Getting PyTorch and the trainer's packages";
const std::string kStopped = "The setup was stopped. Start it again to go on where it was.";

// A setup just begun: on the uv step, nothing done, the whole total, no error.
SetupProgress fresh() { return SetupProgress{kUvTitle, 0, setup::TOTAL_BYTES, std::nullopt}; }

// Counts published train events equal to exactly {"kind": "state"}; the tests take these as the
// sign that progress was published.
size_t state_events(ui_events::Receiver& rx) {
  size_t n = 0;
  for (const auto& e : train_events(rx)) n += e == ordered_json{{"kind", "state"}};
  return n;
}

TEST_F(TrainerTest, SetupProgressMapsEachStepOntoTheWholeSetup) {
  struct Case {
    const char* why;
    SetupStep step;
    uint64_t done, total;
    std::string title;
    uint64_t expected;
  };
  // Expected is the step's start within the whole plus its done, with done capped at the step's
  // total and a total of 0 taken as 1. Trainer at 5 of 0 gives its start plus 1. Torch at
  // 3366000000 of 3400000000 adds that done to its start. Vision's oversized done is held at
  // TOTAL_BYTES, and Check at 0 of 0 already gives TOTAL_BYTES.
  const Case cases[] = {
      {"within the step", SetupStep::Uv, 100, 15722003, kUvTitle, 100},
      {"more than the step's total counts as its total", SetupStep::Uv, 20000000, 15722003, kUvTitle, 15722003},
      {"a step total of 0 counts as 1", SetupStep::Trainer, 5, 0, "Getting the video trainer (musubi-tuner)",
       37722003 + 1},
      {"PyTorch at its cap", SetupStep::Torch, 3366000000, 3400000000, kTorchTitle, 41490947 + 3366000000ull},
      {"never above the whole total", SetupStep::Vision, 9000000000, 9000000000,
       "Getting the captioning model (Qwen2.5-VL 3B)", setup::TOTAL_BYTES},
      {"the check is the whole total", SetupStep::Check, 0, 0, "Checking the graphics card", setup::TOTAL_BYTES},
  };
  TrainerOptions o;
  // A zero interval, so no report in these cases is held back by throttling.
  o.setup_publish_interval = 0ms;
  auto t = make(std::move(o));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh progress, so the previous case's step and done do not carry
    // over.
    t->set_setup_progress(fresh());
    SetupPublish published;
    t->on_setup_progress(c.step, c.done, c.total, published);
    const auto got = t->setup_progress();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->step, c.title);
    EXPECT_EQ(got->done, c.expected);
    EXPECT_EQ(got->total, setup::TOTAL_BYTES);
  }
  // A report never revives a cleared or failed setup.
  ui_events::Receiver rx = ui_events::subscribe();
  SetupPublish published;
  t->set_setup_progress(std::nullopt);
  t->on_setup_progress(SetupStep::Vision, 1, 2, published);
  EXPECT_FALSE(t->setup_progress());
  const SetupProgress failed{kTorchTitle, 7, setup::TOTAL_BYTES, std::string("no")};
  t->set_setup_progress(failed);
  t->on_setup_progress(SetupStep::Vision, 1, 2, published);
  // A failed progress keeps its step, done and error, whatever later reports say.
  EXPECT_EQ(t->setup_progress(), failed);
  EXPECT_EQ(state_events(rx), 0u);
}

TEST_F(TrainerTest, WithTheComputersUvItsStepLeavesTheTotals) {
  constexpr uint64_t kUvBytes = 15722003;
  // With the computer's own uv, the uv step's bytes leave the total and every later step's start
  // moves down by them. For example, Torch at 3366000000 lands at its usual start minus 15722003,
  // plus that done.
  constexpr uint64_t kTotal = setup::TOTAL_BYTES - kUvBytes;
  struct Case {
    SetupStep step;
    uint64_t done, total;
    uint64_t expected;
  };
  const Case cases[] = {
      {SetupStep::Python, 0, 22000000, 0},
      {SetupStep::Torch, 3366000000, 3400000000, 41490947 - kUvBytes + 3366000000ull},
      {SetupStep::Vision, 9000000000, 9000000000, kTotal},
      {SetupStep::Check, 0, 0, kTotal},
  };
  TrainerOptions o;
  o.setup_publish_interval = 0ms;
  // This system layout's lookup finds no program, yet it alone drops the uv step from the total
  // that looks_state reports.
  o.tools = setup::ToolLayout::system([](std::string_view) { return std::optional<fs::path>(); });
  auto t = make(std::move(o));
  EXPECT_EQ(t->looks_state(home() / "train", std::nullopt).setup_bytes, kTotal);
  for (const auto& c : cases) {
    SCOPED_TRACE(setup::step_title(c.step));
    t->set_setup_progress(SetupProgress{kUvTitle, 0, kTotal, std::nullopt});
    SetupPublish published;
    t->on_setup_progress(c.step, c.done, c.total, published);
    EXPECT_EQ(t->setup_progress()->done, c.expected);
  }
  // A trainer with the default tools keeps the full total.
  EXPECT_EQ(make()->looks_state(home() / "train", std::nullopt).setup_bytes, setup::TOTAL_BYTES);
}

TEST_F(TrainerTest, SetupProgressIsThrottledWithinAStepOnly) {
  TrainerOptions o;
  // An hour-long interval, so during the test only reports exempt from throttling can publish.
  o.setup_publish_interval = std::chrono::hours(1);
  auto t = make(std::move(o));
  t->set_setup_progress(fresh());
  ui_events::Receiver rx = ui_events::subscribe();
  SetupPublish published;
  t->on_setup_progress(SetupStep::Uv, 1, 10, published);  // the first report is always published
  t->on_setup_progress(SetupStep::Uv, 2, 10, published);
  t->on_setup_progress(SetupStep::Uv, 3, 10, published);
  EXPECT_EQ(state_events(rx), 1u);
  // Throttled reports still update the stored progress; they are only kept from being published.
  EXPECT_EQ(t->setup_progress()->done, 3u) << "kept unpublished";
  t->on_setup_progress(SetupStep::Python, 0, 22000000, published);
  t->on_setup_progress(SetupStep::Python, 22000000, 22000000, published);
  // The first Python report publishes because its step differs from the last; the second, in the
  // same step, is throttled.
  EXPECT_EQ(state_events(rx), 1u) << "the step change alone";
}

TEST_F(TrainerTest, SetupOperationsWithoutASetupRunning) {
  auto t = make();
  ui_events::Receiver rx = ui_events::subscribe();
  // Cancel and clear with no setup change nothing and publish nothing.
  t->install_video_cancel();
  t->install_video_clear();
  EXPECT_FALSE(t->setup_progress());
  EXPECT_EQ(state_events(rx), 0u);
  // A running setup is never cleared.
  t->set_setup_progress(fresh());
  t->install_video_clear();
  EXPECT_EQ(t->setup_progress(), fresh());
  EXPECT_EQ(state_events(rx), 0u);
  // A failed one is, once.
  t->set_setup_progress(SetupProgress{kUvTitle, 0, setup::TOTAL_BYTES, std::string("x")});
  t->install_video_clear();
  t->install_video_clear();
  EXPECT_FALSE(t->setup_progress());
  EXPECT_EQ(state_events(rx), 1u);

  // Without a current async runtime, install_video refuses and sets no progress, so the state
  // never shows a setup that has no task to end it.
  rt::set_current(nullptr);
  auto refused = t->install_video();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "The setup needs the app's async runtime.");
  EXPECT_FALSE(t->setup_progress()) << "no progress without a task behind it";
  rt::set_current(runtime_);
  // Once stopped, the trainer refuses to start a setup.
  t->stop();
  auto closing = t->install_video();
  ASSERT_FALSE(closing.ok());
  EXPECT_EQ(closing.error().message(), "Tarn is closing.");
}

TEST(SetupPieces, RunUvEnvironmentAndItsError) {
  tarn_test::TempDir dir;
  const fs::path train = dir.path();
  ::setenv("PIP_INDEX_URL", "http://elsewhere.invalid", 1);
  ::setenv("VIRTUAL_ENV", "/somewhere", 1);
  struct Case {
    const char* why;
    std::string before;  // setup.log before the run
    std::string script;  // uv.exe's body after its first line
    bool ok;
    std::string error;
  };
  // The error is the last six lines of setup.log after uv's output is added to it, with CRLF and
  // LF both ending lines and the whole text trimmed only at its ends. Four old lines plus three
  // new ones give o2 through "  n3", keeping its leading spaces. A log that is not UTF-8 gives an
  // empty error, and a death by signal counts as a failure.
  const Case cases[] = {
      {"success", "", "exit 0", true, ""},
      {"the last six lines of the whole log, CRLF ends too, trimmed at both ends only", "o1\no2\no3\no4\n",
       "printf 'n1\\r\\nn2\\n  n3 \\n'; exit 4", false,
       "o2\no3\no4\nn1\nn2\n  n3"},
      {"a log that is not UTF-8 gives the empty text", "\xff\xfe\n", "echo late; exit 1", false, ""},
      {"a signal is no success", "", "kill -9 $$", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    tarn_test::write_file(train / "setup.log", c.before);
    // uv.exe is a shell script here: it saves its environment to uv.exe.env, then runs the case's
    // body.
    tarn_test::write_file(setup::uv_exe(train), "#!/bin/sh\nenv > \"$0.env\"\n" + c.script + "\n");
    ::chmod(setup::uv_exe(train).c_str(), 0755);
    auto got = setup::run_uv(setup::uv_exe(train), train, {"pip", "install"}, rt::CancellationToken::none());
    if (c.ok) {
      EXPECT_TRUE(got.ok()) << got.error().full();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().full(), c.error);
    }
  }
  // A leading newline lets every expected line, the first included, be searched with a newline on
  // both sides. The file holds the last case's environment.
  const std::string env = "\n" + tarn_test::read_file(setup::uv_exe(train).string() + ".env");
  // uv keeps its cache and Python installs under the train folder, uses only uv-managed Python,
  // and runs with progress output and its own config off.
  for (const std::string& line : {"UV_CACHE_DIR=" + (train / "cache").string(),
                                 "UV_PYTHON_INSTALL_DIR=" + (train / "python").string(),
                                 std::string("UV_PYTHON_PREFERENCE=only-managed"), std::string("UV_NO_PROGRESS=1"),
                                 std::string("UV_NO_CONFIG=1")}) {
    EXPECT_NE(env.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // PIP_INDEX_URL and VIRTUAL_ENV, set in this process above, must not reach uv's environment.
  EXPECT_EQ(env.find("PIP_INDEX_URL"), std::string::npos);
  EXPECT_EQ(env.find("VIRTUAL_ENV"), std::string::npos);
  ::unsetenv("PIP_INDEX_URL");
  ::unsetenv("VIRTUAL_ENV");

  fs::remove(setup::uv_exe(train));
  // A missing program gives the start failure, not a run error.
  auto missing = setup::run_uv(setup::uv_exe(train), train, {"venv"}, rt::CancellationToken::none());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "uv did not start");
  fs::remove(train / "setup.log");
  // A folder in the place of setup.log leaves the log unwritable, and run_uv reports that as its
  // error.
  fs::create_directories(train / "setup.log");
  auto no_log = setup::run_uv(setup::uv_exe(train), train, {"venv"}, rt::CancellationToken::none());
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error().message(), "Could not write " + (train / "setup.log").string());
}

// How many folders under `root` this process holds open.
size_t open_folders_under(const fs::path& root) {
  // Reads the link target of each descriptor in /proc/self/fd, a Linux view. It counts only the
  // targets that are folders under root. A descriptor closed during the walk gives a link error
  // and is skipped.
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(it->path(), link_ec);
    if (!link_ec && target.string().starts_with(root.string()) && fs::is_directory(target, link_ec)) ++n;
  }
  return n;
}

// The walk passes over a folder that vanishes under it (uv removes its own while it works) and goes
// on with the rest; however deep the tree, it never holds ten folders open.
TEST(SetupPieces, FolderSizeWalksPastAVanishedFolder) {
  tarn_test::TempDir dir;
  // canonical makes the prefix test match the resolved paths that /proc link targets hold.
  const fs::path root = fs::canonical(dir.path());
  tarn_test::write_file(root / "a" / "x.bin", std::string(300, 'x'));
  tarn_test::write_file(root / "gone" / "y.bin", std::string(1000, 'y'));
  tarn_test::write_file(root / "gone" / "deeper" / "z.bin", std::string(1000, 'z'));
  fs::path deep = root / "deep";
  // Fifteen nested folders, deeper than the ten-folder bound checked below.
  for (int i = 0; i < 15; ++i) deep /= "d";
  tarn_test::write_file(deep / "w.bin", std::string(20, 'w'));
  bool removed = false;
  size_t most_open = 0;
  // The hook sees each folder the walk comes to. It records how many folders are open at that
  // moment and deletes "gone" with everything in it.
  const uint64_t size = setup::walk_size(root, [&](const fs::path& folder) {
    most_open = std::max(most_open, open_folders_under(root));
    if (folder.filename() == "gone") removed = fs::remove_all(folder) > 0;
  });
  EXPECT_TRUE(removed);
  // Only a's 300 bytes and the deep folder's 20 count; gone's 2000 bytes vanished before they
  // could be read.
  EXPECT_EQ(size, 320u);
  EXPECT_LT(most_open, 10u) << "with the one about to open, at most ten";
}

TEST(SetupPieces, FolderSizeAndItsGrowth) {
  tarn_test::TempDir dir;
  tarn_test::write_file(dir / "a" / "b" / "c.bin", std::string(300, 'x'));
  tarn_test::write_file(dir / "d.bin", std::string(20, 'x'));
  fs::create_symlink(dir / "d.bin", dir / "link.bin");
  fs::create_directory_symlink(dir / "a", dir / "loop");
  // Symlinks are neither counted nor followed: link.bin would add 20 and loop would add a's 300
  // again, yet the size stays 300 + 20.
  EXPECT_EQ(setup::folder_size(dir.path()), 320u) << "links are not followed";
  // A missing folder measures 0 instead of failing.
  EXPECT_EQ(setup::folder_size(dir / "missing"), 0u);

  // The growth since the watch began, capped at 99% of the total; a shrunk folder shows 0.
  std::mutex m;
  std::optional<uint64_t> seen;
  rt::CancellationToken stop;
  // watch_growth polls every 1ms on this thread until stop is cancelled. It reports the growth
  // since its start as the Torch step's done out of 1000.
  std::thread watch([&] {
    setup::watch_growth(
        dir.path(), SetupStep::Torch, 1000,
        [&](SetupStep step, uint64_t done, uint64_t total) {
          EXPECT_EQ(step, SetupStep::Torch);
          EXPECT_EQ(total, 1000u);
          std::lock_guard lk(m);
          seen = done;
        },
        1ms, stop);
  });
  // Waits until the latest report equals v; the mutex guards seen against the watcher thread.
  auto last_is = [&](uint64_t v) {
    return eventually([&] {
      std::lock_guard lk(m);
      return seen == v;
    });
  };
  EXPECT_TRUE(last_is(0));
  tarn_test::write_file(dir / "grown.bin", std::string(50, 'x'));
  // The folder grew from 320 to 370 bytes: growth 50.
  EXPECT_TRUE(last_is(50));
  tarn_test::write_file(dir / "grown.bin", std::string(5000, 'x'));
  // A growth of 4980 is capped at 99% of 1000, which is 990.
  EXPECT_TRUE(last_is(990));
  fs::remove_all(dir / "a");
  fs::remove(dir / "grown.bin");
  // Only d.bin's 20 bytes are left, below the 320 at the start, so the shrink shows as 0.
  EXPECT_TRUE(last_is(0));
  stop.cancel();
  watch.join();
}

// The whole setup against nginx over HTTPS. Public: the cases' preparations reach into it.
class SetupTest : public TrainerTest {
 public:
  // Unsets the fake programs' switches, so the next test starts without them.
  void TearDown() override {
    for (const char* v : {"FAKE_UV", "FAKE_TORCH"}) ::unsetenv(v);
    TrainerTest::TearDown();
  }
  // Builds a trainer that fetches from the local server through its client. tweak can change the
  // sources, such as one file's checksum, before the trainer takes them.
  std::shared_ptr<Trainer> make_setup(const std::function<void(setup::Sources&)>& tweak = {},
                                      setup::ToolLayout tools = {}) {
    TrainerOptions o;
    o.tools = std::move(tools);
    o.sources = server_.sources();
    if (tweak) tweak(o.sources);
    o.download_client = server_.client();
    return make(std::move(o));
  }
  fs::path train() const { return home() / "train"; }
  size_t transfers() const { return server_.transfers(); }
  // Starts a setup and waits for it to end: none (success) or its failed progress.
  std::optional<SetupProgress> run_setup(Trainer& t) {
    // install_video returns at once while the setup runs as a task. The setup has ended when
    // busy_reason clears, which may take up to 120s.
    EXPECT_TRUE(t.install_video().ok());
    EXPECT_TRUE(eventually([&] { return !t.busy_reason(); }, 120s));
    // A successful setup leaves no progress; a failed or stopped one leaves its progress with the
    // error.
    return t.setup_progress();
  }

  static constexpr const char* kCommit = ToolChainServer::kCommit;
  ToolChainServer server_;
};

TEST_F(SetupTest, AWholeSetupThenOneThatSkipsWhatIsThere) {
  tarn_test::LogCapture log;
  auto t = make_setup();
  ui_events::Receiver rx = ui_events::subscribe();
  // No progress left afterwards means success.
  EXPECT_FALSE(run_setup(*t));
  const auto record = setup::installed(train());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uv, "0.13.0");
  EXPECT_EQ(record->musubi, kCommit);
  EXPECT_EQ(record->torch, "2.5.1+cu124");
  EXPECT_TRUE(record->cuda);
  EXPECT_NE(log.text().find(std::string("Video training is set up: torch 2.5.1+cu124, musubi-tuner ") + kCommit),
            std::string::npos);
  // Four transfers: uv's archive, the trainer's archive and the two captioning files.
  EXPECT_EQ(transfers(), 4u);
  EXPECT_EQ(tarn_test::read_file(train() / "musubi-tuner" / "tarn-commit.txt"), kCommit);
  // Downloaded archives are removed once unpacked.
  EXPECT_FALSE(fs::exists(train() / "tools" / "uv.zip"));
  EXPECT_FALSE(fs::exists(train() / "cache" / (std::string("musubi-tuner-") + kCommit + ".zip")));
  EXPECT_GE(state_events(rx), 3u) << "the start, the steps, the end";

  // The record lost: nothing is fetched again, uv runs once more, the check writes a new record.
  fs::remove(setup::installed_file(train()));
  EXPECT_FALSE(run_setup(*t));
  EXPECT_TRUE(setup::installed(train()));
  // Still four: the second run fetched nothing.
  EXPECT_EQ(transfers(), 4u);
}

TEST_F(SetupTest, ACancelDuringPyTorchKeepsItsPlaceAndKillsUv) {
  auto t = make_setup();
  const fs::path pidfile = home() / "uv-pids";
  ::setenv("FAKE_UV", ("hang,ignore-term,grandchildren=2,grow=4096,pidfile=" + pidfile.string()).c_str(), 1);
  ASSERT_TRUE(t->install_video().ok());
  EXPECT_TRUE(t->install_video().ok()) << "a second start while one runs changes nothing";
  ASSERT_TRUE(eventually([&] { return fs::exists(pidfile); }, 120s));
  // uv and its two grandchildren: all three must be gone within 10s of the cancel.
  const auto pids = tarn_test::tree_pids(pidfile, 3);
  ASSERT_EQ(pids.size(), 3u);
  const auto running = t->setup_progress();
  ASSERT_TRUE(running && !running->error);
  EXPECT_EQ(running->step, kTorchTitle);
  t->install_video_cancel();
  ASSERT_TRUE(eventually([&] { return !t->busy_reason(); }, 60s));
  const auto stopped = t->setup_progress();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error, kStopped);
  EXPECT_EQ(stopped->step, kTorchTitle);
  // done stays inside the PyTorch step's span, between its start and the next step's start.
  EXPECT_GE(stopped->done, setup::step_offset(SetupStep::Torch));
  EXPECT_LT(stopped->done, setup::step_offset(SetupStep::Vision));
  EXPECT_TRUE(tarn_test::alive_after(pids, 10s).empty());
  // The two fetches before PyTorch are uv's archive and the trainer's archive.
  EXPECT_EQ(transfers(), 2u);

  ::unsetenv("FAKE_UV");
  EXPECT_FALSE(run_setup(*t));
  EXPECT_EQ(transfers(), 4u) << "only the captioning files are fetched";
}

TEST_F(SetupTest, FailuresAndLeftovers) {
  struct Case {
    const char* why;
    std::function<void(SetupTest&)> before;
    std::function<void(setup::Sources&)> tweak;
    const char* fake_uv;
    const char* fake_torch;
    std::function<void(const SetupProgress&)> check;  // of the ended setup's progress (none: success)
    size_t transfers;                                  // in this case
  };
  // Makes a check that the ended progress carries exactly this error.
  auto error_is = [](std::string text) {
    return [text](const SetupProgress& p) { EXPECT_EQ(p.error, text); };
  };
  // Each case sets the fake programs' modes, and can prepare files through before and change
  // sources through tweak. transfers counts this case's fetches alone: 1 when uv's archive is
  // refused, 2 when uv fails, 3 when a leftover archive is reused, and 4 for a full fetch.
  const Case cases[] = {
      {"no usable CUDA", {}, {}, "", "nocuda",
       error_is("PyTorch is in, but it cannot use the graphics card. Updating the NVIDIA driver may help."), 4},
      {"torch missing", {}, {}, "", "missing",
       [](const SetupProgress& p) {
         ASSERT_TRUE(p.error);
         // rfind at position 0 checks that the error begins with this text.
         EXPECT_EQ(p.error->rfind("PyTorch did not start: Traceback", 0), 0u) << *p.error;
         EXPECT_TRUE(p.error->ends_with("ModuleNotFoundError: No module named 'torch'")) << *p.error;
         EXPECT_EQ(p.step, "Checking the graphics card");
         EXPECT_EQ(p.done, setup::TOTAL_BYTES);
       },
       4},
      {"a warning before the check's JSON", {}, {}, "", "warn-first", {}, 4},
      {"uv failing after three lines, ten older ones in the log",
       [](SetupTest& s) {
         // Ten older lines plus uv's three new ones leave older 8 to 10 and uv's three as the
         // six-line error.
         std::string older;
         for (int i = 1; i <= 10; ++i) older += "older " + std::to_string(i) + "\n";
         tarn_test::write_file(s.train() / "setup.log", older);
         tarn_test::write_file(setup::python_exe(s.train()), "");  // so only the failing uv run writes
       },
       {}, "exit=1", "",
       error_is("PyTorch and the video trainer did not install: older 8\nolder 9\nolder 10\n"
                "Resolved 58 packages in 1.20s\n  x Failed to build `torch`\nerror: the stand-in was told to fail"),
       2},
      {"a uv archive without uv.exe", [](SetupTest& s) { s.server_.serve_uv_zip(ToolChainServer::uv_entries(false)); }, {}, "", "",
       error_is("The uv download held no uv.exe."), 1},
      {"a uv archive that escapes its folder",
       [](SetupTest& s) {
         // An entry named with ../ must be refused; after every case the test checks that
         // escaped.txt was never written.
         s.server_.serve_uv_zip(ordered_json::array(
             {{{"name", "uv.exe"}, {"data", "#!/bin/sh\n"}}, {{"name", "../escaped.txt"}, {"data", "x"}}}));
       }, {},
       "", "", error_is("Zip entry escapes target directory: ../escaped.txt"), 1},
      {"a wrong captioning digest", {}, [](setup::Sources& s) { s.vision[1].sha256 = std::string(64, '0'); }, "",
       "",
       [](const SetupProgress& p) {
         ASSERT_TRUE(p.error);
         EXPECT_EQ(p.error->rfind("Checksum mismatch for mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf", 0), 0u) << *p.error;
       },
       4},
      {"a good uv archive left behind is taken",
       [](SetupTest& s) { fs::copy_file(s.server_.root() / "uv.zip", s.train() / "tools" / "uv.zip"); }, {}, "", "", {}, 3},
      {"a bad uv archive left behind is fetched again",
       [](SetupTest& s) { tarn_test::write_file(s.train() / "tools" / "uv.zip", "stale"); }, {}, "", "", {}, 4},
      {"a trainer archive left behind is unpacked without a transfer",
       [](SetupTest& s) {
         // A leftover trainer archive in the cache, named by its commit, is unpacked without
         // fetching.
         fs::copy_file(s.server_.musubi_archive(), s.train() / "cache" / (std::string("musubi-tuner-") + kCommit + ".zip"));
       },
       {}, "", "", {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from an empty train folder with tools and cache made, because the leftover
    // cases copy files into them.
    fs::remove_all(train());
    fs::create_directories(train() / "tools");
    fs::create_directories(train() / "cache");
    // uv's archive is saved aside because a case may replace the server's copy; it is put back
    // after the case.
    const fs::path kept_uv = server_.root() / "uv.zip.kept";
    fs::copy_file(server_.root() / "uv.zip", kept_uv, fs::copy_options::overwrite_existing);
    if (c.before) c.before(*this);
    auto t = make_setup(c.tweak);
    ::setenv("FAKE_UV", c.fake_uv, 1);
    ::setenv("FAKE_TORCH", c.fake_torch, 1);
    const size_t before = transfers();
    const auto got = run_setup(*t);
    if (c.check) {
      ASSERT_TRUE(got);
      c.check(*got);
    } else {
      // Success leaves no progress and an installed record.
      EXPECT_FALSE(got) << (got && got->error ? *got->error : "");
      EXPECT_TRUE(setup::installed(train()));
    }
    EXPECT_EQ(transfers() - before, c.transfers);
    EXPECT_FALSE(fs::exists(train() / "escaped.txt"));
    fs::rename(kept_uv, server_.root() / "uv.zip");
  }
}

// The computer's programs: llama-server for the captions is looked for first, then uv; either missing
// ends the setup at once, with nothing fetched or run. Both found, the setup goes on without fetching uv.
TEST_F(SetupTest, TheComputersLlamaServerAndUvAreTakenAsTheyAre) {
  // A folder standing in for the computer's programs; each case places llama-server and uv in it
  // or leaves them out.
  tarn_test::TempDir engines;
  const setup::ToolLayout tools = setup::ToolLayout::system(tarn_test::programs_in(engines.path()));
  // Without the uv step, the whole is smaller by that step's size.
  const uint64_t total = setup::TOTAL_BYTES - setup::step_size(SetupStep::Uv);
  // Each start of uv, `--version` included, leaves a line here.
  const fs::path uv_ran = home() / "uv-ran";
  const auto ended_at_once = [&](std::string_view sentence) {
    // Ending at once means the error on the uv step, with nothing done, against the total without
    // uv. It also means uv never started and neither the environment nor setup.log was made.
    return [this, sentence, total, uv_ran](const std::optional<SetupProgress>& p) {
      ASSERT_TRUE(p);
      EXPECT_EQ(p->error, std::string(sentence));
      EXPECT_EQ(p->step, kUvTitle);
      EXPECT_EQ(p->done, 0u);
      EXPECT_EQ(p->total, total);
      EXPECT_FALSE(fs::exists(uv_ran)) << "uv was started";
      EXPECT_FALSE(fs::exists(train() / "env-video"));
      EXPECT_FALSE(fs::exists(train() / "setup.log"));
    };
  };
  struct Case {
    const char* why;
    bool llama_found, uv_found;
    const char* fake_torch;
    std::function<void(const std::optional<SetupProgress>&)> check;
    size_t transfers;  // the trainer's archive and the two captioning files, or nothing
  };
  const Case cases[] = {
      {"neither program: llama-server is the one asked for", false, false, "",
       ended_at_once(runtime::kCaptionEngineMissing), 0},
      {"no llama-server: nothing is fetched or run, uv included", false, true, "",
       ended_at_once(runtime::kCaptionEngineMissing), 0},
      {"uv missing: nothing is fetched or run", true, false, "", ended_at_once(runtime::kUvMissing), 0},
      {"both found, the check fails: its progress is the whole total without uv", true, true, "missing",
       [&](const std::optional<SetupProgress>& p) {
         ASSERT_TRUE(p && p->error);
         EXPECT_EQ(p->step, "Checking the graphics card");
         EXPECT_EQ(p->done, total);
         EXPECT_EQ(p->total, total);
       },
       3},
      {"both found: the environment in its Linux layout, the record naming that uv's version", true, true, "",
       [&](const std::optional<SetupProgress>& p) {
         EXPECT_FALSE(p) << (p && p->error ? *p->error : "");
         const auto record = setup::installed(train(), tools);
         ASSERT_TRUE(record);
         EXPECT_EQ(record->uv, "0.8.22");
         EXPECT_EQ(record->musubi, kCommit);
         EXPECT_TRUE(fs::is_regular_file(train() / "env-video" / "bin" / "python"));
         EXPECT_FALSE(fs::exists(train() / "env-video" / "Scripts"));
         EXPECT_FALSE(setup::installed(train())) << "no Windows layout";
         EXPECT_FALSE(fs::exists(train() / "tools"));
         EXPECT_TRUE(fs::exists(uv_ran)) << "the computer's uv ran";
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(train());
    fs::remove(uv_ran);
    for (const char* program : {"llama-server", "uv"}) fs::remove(engines / program);
    // llama-server is a link to the fake one.
    if (c.llama_found) fs::create_symlink(ToolChainServer::fakes() / "llama-server", engines / "llama-server");
    if (c.uv_found) {
      // The computer's uv is a wrapper: it appends its arguments to uv-ran, then hands over to the
      // fake uv.
      tarn_test::write_file(engines / "uv", "#!/bin/sh\necho \"$@\" >> '" + uv_ran.string() + "'\nexec '" +
                                                (ToolChainServer::fakes() / "uv").string() + "' \"$@\"\n");
      ::chmod((engines / "uv").c_str(), 0755);
    }
    ::setenv("FAKE_TORCH", c.fake_torch, 1);
    auto t = make_setup({}, tools);
    const size_t before = transfers();
    c.check(run_setup(*t));
    EXPECT_EQ(transfers() - before, c.transfers);
  }
}

TEST_F(SetupTest, TheTrainerIsUnpackedAgainUnlessItsCommitMatches) {
  auto t = make_setup();
  ASSERT_FALSE(run_setup(*t));
  const fs::path musubi = train() / "musubi-tuner";
  struct Case {
    std::string commit_text;
    bool unpacked;
  };
  // The commit file is trimmed before it is compared. The commit followed by CRLF and spaces
  // counts as a match, so the trainer folder, stray file included, is kept. Any other text has the
  // trainer archive fetched and unpacked anew, and the stray file is gone.
  for (const auto& c : {Case{std::string(kCommit) + "\r\n  ", false}, Case{"something else", true}}) {
    SCOPED_TRACE(c.commit_text);
    tarn_test::write_file(musubi / "tarn-commit.txt", c.commit_text);
    tarn_test::write_file(musubi / "stray.txt", "left by hand");
    const size_t before = transfers();
    ASSERT_FALSE(run_setup(*t));
    EXPECT_EQ(fs::exists(musubi / "stray.txt"), !c.unpacked);
    EXPECT_EQ(transfers() - before, c.unpacked ? 1u : 0u);
    EXPECT_EQ(tarn_test::read_file(musubi / "tarn-commit.txt"), c.unpacked ? kCommit : c.commit_text);
  }
}

}  // namespace
}  // namespace tarn_core::train
