// The start of a look run: its rules as tables, its refusals in their order over a trainer whose
// free-space reading the test sets, the run it makes from chosen files or an earlier run's pieces,
// two starts at once, a stop during a start and a folder change racing one.
#include "tarn_core/train/looks_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tarn_core/rt/task.h"
#include "tarn_core/train/looks_dataset.h"
#include "tarn_core/train/looks_run.h"
#include "tarn_core/train/record_json.h"
#include "tarn_core/train/setup.h"
#include "tarn_core/train/trainer.h"
#include "tarn_core/ui_events.h"
#include "train/look_home.h"
#include "train/sample_run.h"
#include "train/trainer_fixture.h"

namespace tarn_core::train {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixture;
using nlohmann::ordered_json;
using tarn_test::eventually;

// The fixture's catalogue with the text encoder and VAE the base model needs beside it.
constexpr const char* kCatalogWithBase = R"({"schema": 2, "models": [
  {"id": "wan2.1-t2v-1.3b", "displayName": "Wan Base", "family": "wan", "task": "video",
   "artifacts": [{"file": "wan.safetensors", "bytes": 5}, {"file": "umt5.safetensors", "bytes": 8},
                 {"file": "vae.safetensors", "bytes": 3}],
   "defaults": {"t5xxl": "umt5.safetensors", "vae": " vae.safetensors "}}]})";

// look_name trims blanks, including U+3000, falls back to "My look" when nothing is left, and cuts
// to 60 characters.
TEST(LookStartRules, NamesAndPasses) {
  const std::string seventy(70, 'n');
  struct NameCase {
    std::string requested, name;
  };
  const NameCase names[] = {
      {"Rainy streets", "Rainy streets"},
      {"  \t\u3000 ", "My look"},
      {"", "My look"},
      {seventy, std::string(60, 'n')},
      {"  " + std::string(59, 'a') + " b c", std::string(59, 'a') + " "},  // cut after trimming, not trimmed again
      {std::string(61, 'a'), std::string(60, 'a')},
      // Characters, not bytes: sixty-one of two bytes each keep sixty.
      {[] { std::string s; for (int i = 0; i < 61; ++i) s += "\u00e9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 60; ++i) s += "\u00e9"; return s; }()},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(looks::look_name(c.requested), c.name);
  }
  // look_epochs leaves a missing request at 0, so the run picks its passes, and holds a given
  // count between 1 and 40.
  const std::pair<std::optional<uint32_t>, uint32_t> passes[] = {
      {std::nullopt, 0}, {0, 1}, {1, 1}, {5, 5}, {40, 40}, {41, 40}, {99, 40}, {UINT32_MAX, 40}};
  for (const auto& [requested, expected] : passes) {
    SCOPED_TRACE(requested ? std::to_string(*requested) : "none");
    EXPECT_EQ(looks::look_epochs(requested), expected);
  }
}

TEST(LookStartRules, RunIds) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  struct Case {
    uint32_t pid, nanos;
    const char* id;
  };
  // The expected ids fit the pid's high 16 bits XORed with the low 16 bits of the nanoseconds, as
  // four lowercase hex digits: 0x30000 gives 0003, and with 0x3ABCD it is 0xABCD ^ 0x0003 = abce.
  const Case cases[] = {
      {1234, 0, "20260102-030405-0000"},              // a small pid shifts out entirely
      {0x30000, 0, "20260102-030405-0003"},
      {0x30000, 0x3ABCD, "20260102-030405-abce"},     // only the low 16 bits of the nanoseconds
      {0xFFFF0000u, 999999999, "20260102-030405-3600"},  // 999999999 = 0x3B9AC9FF; 0xC9FF ^ 0xFFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(looks::run_id(t, c.pid, c.nanos), c.id);
  }
  // A made id is the date, a dash, the time, a dash and four digits: 8 + 1 + 6 + 1 + 4 = 20
  // characters.
  const std::string made = looks::new_run_id();
  ASSERT_EQ(made.size(), 20u) << made;
  EXPECT_TRUE(well_formed_run_id(made)) << made;
  EXPECT_EQ(made[8], '-');
  EXPECT_EQ(made[15], '-');
}

TEST(LookStartRules, UsableFilesKeepTheFirstOfEachInOrder) {
  tarn_test::TempDir dir;
  const fs::path d = dir.path();
  // Endings are matched without regard to case (MP4, JPEG), and tiff counts as usable.
  for (const char* name : {"a.MP4", "b.jpeg", "c.webm", "notes.txt", "noext", ".mp4", "d.JPEG", "e.tiff"}) {
    tarn_test::write_file(d / name, "x");
  }
  // Names holding a newline or a carriage return are dropped; inputs_text writes one path per
  // line, so such a name could not be read back whole.
  tarn_test::write_file(d / "two\nlines.mp4", "x");
  tarn_test::write_file(d / "carriage\rreturn.jpg", "x");
  fs::create_directories(d / "folder.mp4");
  const std::vector<std::string> given = {
      (d / "a.MP4").string(),  (d / "notes.txt").string(), (d / "b.jpeg").string(), (d / "missing.mp4").string(),
      (d / "folder.mp4").string(), (d / "a.MP4").string(), (d / "two\nlines.mp4").string(),
      (d / "carriage\rreturn.jpg").string(), d.string() + "//c.webm", (d / "c.webm").string(), (d / "noext").string(),
      (d / ".mp4").string(), "", (d / "d.JPEG").string(), (d / "e.tiff").string()};
  // d//c.webm comes first and is kept as written; the later d/c.webm names the same file and is
  // dropped, as are the second a.MP4, notes.txt, the missing file, the folder, noext, .mp4 and the
  // empty entry.
  const std::vector<fs::path> expected = {d / "a.MP4", d / "b.jpeg", fs::path(d.string() + "//c.webm"), d / "d.JPEG",
                                          d / "e.tiff"};
  EXPECT_EQ(looks::usable_files(given), expected);
  // Spaces inside paths stay, and every path ends with a newline, the last one included.
  EXPECT_EQ(looks::inputs_text({"/x/a.mp4", "/y/b c.jpg"}), "/x/a.mp4\n/y/b c.jpg\n");
}

// A home with the tool chain, the base model and its neighbours, and files to learn from. The run
// body notes the run folder its task sees and waits for its stop, so a started run stays the
// working run until the test ends it.
class LookStart : public TrainerTest {
 protected:
  // What the trainer's tasks and its stop did; shared, since a task may outlive the fixture.
  struct Seen {
    // Guards task_dirs, which run bodies fill from their own threads.
    std::mutex m;
    std::map<std::string, fs::path> task_dirs;  // by run id
    // Counts the trainer's sleep calls; the stop test reads it to see the stop polling.
    std::atomic<int> stop_polls{0};
  };

  // The hooks capture seen_ by value, so a task still running after the fixture is gone writes
  // into the shared Seen.
  std::shared_ptr<Trainer> trainer(std::function<std::string()> now = {}) {
    TrainerOptions o;
    // Calls while_measuring_ before taking free_m_, so the hook may wait on other threads; then it
    // records the measured path and returns free_.
    o.free_bytes = [this](const fs::path& p) -> std::optional<uint64_t> {
      if (while_measuring_) while_measuring_();
      std::lock_guard lk(free_m_);
      measured_.push_back(p);
      return free_;
    };
    o.sleep = [seen = seen_](std::chrono::milliseconds d) {
      ++seen->stop_polls;
      std::this_thread::sleep_for(d);
    };
    // The body notes the run folder, then loops until its token is cancelled, so the run stays
    // working until finish() or a stop.
    o.run_body = [seen = seen_](const std::shared_ptr<Trainer>& t, const std::string& id,
                                const rt::CancellationToken& token) -> Result<void> {
      {
        std::lock_guard lk(seen->m);
        seen->task_dirs[id] = t->run_dir(id);
      }
      while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
      return Error("The training was stopped.");
    };
    // A fixed creation time unless the test gives its own clock.
    o.now_text = now ? std::move(now) : [] { return std::string("2026-11-02T09:30:00Z"); };
    return make(std::move(o), kCatalogWithBase);
  }

  fs::path train() const { return home() / "train"; }
  fs::path inputs() const { return home() / "inputs"; }
  fs::path model_dir() const { return home() / "models" / "wan"; }

  // nullopt means no reading, and a start then goes on without a room check.
  void set_free(std::optional<uint64_t> bytes) {
    std::lock_guard lk(free_m_);
    free_ = bytes;
  }

  void install_tools() { install_tools(train()); }
  // Writes the installed record and the files the start looks for: the python, the trainer script
  // and the two vision model files; without them the start answers "Set up video training first."
  void install_tools(const fs::path& folder) {
    tarn_test::write_file(setup::installed_file(folder),
                          setup::to_record_text(setup::VideoInstalled{"0.9", "abc", "2.7", true, "2026-11-01T00:00:00Z"}));
    for (const fs::path& p : {setup::python_exe(folder), folder / "musubi-tuner" / "wan_train_network.py",
                              folder / "vision" / "Qwen2.5-VL-3B-Instruct-Q4_K_M.gguf",
                              folder / "vision" / "mmproj-Qwen2.5-VL-3B-Instruct-Q8_0.gguf"}) {
      tarn_test::write_file(p, "x");
    }
  }

  // The record's task decides whether the base counts; with "image" it is refused as not
  // downloaded.
  void install_base(const std::string& task) {
    tarn_test::write_file(model_dir() / "wan.safetensors", "model");
    tarn_test::write_file(model_dir() / "wan.safetensors.json",
                          ordered_json{{"id", "wan2.1-t2v-1.3b"}, {"task", task}, {"source", "catalog"}}.dump());
    tarn_test::write_file(model_dir() / "umt5.safetensors", "encoder!");
    tarn_test::write_file(model_dir() / "vae.safetensors", "vae");
  }

  looks::BaseOutputs converted() const {
    return looks::base_outputs(train() / "bases", model_dir() / "wan.safetensors", model_dir() / "umt5.safetensors");
  }

  // `n` usable files named <stem><i>.<ending>.
  std::vector<std::string> files(size_t n, const std::string& stem = "clip", const std::string& ending = "mp4") {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      const fs::path p = inputs() / (stem + std::to_string(i) + "." + ending);
      if (!fs::exists(p)) tarn_test::write_file(p, "media");
      out.push_back(p.string());
    }
    return out;
  }

  // Everything in the runs folder, by name.
  std::vector<std::string> run_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(train() / "runs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Stops the working run and waits until the trainer has let it go.
  void finish(Trainer& t) {
    // Does nothing when no run is working, so refused cases can call it too.
    if (auto id = t.working_id()) t.stop_run(*id);
    ASSERT_TRUE(eventually([&] { return !t.working_id(); }));
  }

  // The run folder the task of run `id` saw, none before its task ran.
  std::optional<fs::path> task_dir(const std::string& id) const {
    std::lock_guard lk(seen_->m);
    auto it = seen_->task_dirs.find(id);
    return it == seen_->task_dirs.end() ? std::nullopt : std::optional<fs::path>(it->second);
  }
  size_t tasks_run() const {
    std::lock_guard lk(seen_->m);
    return seen_->task_dirs.size();
  }
  fs::path last_measured() {
    std::lock_guard lk(free_m_);
    return measured_.empty() ? fs::path() : measured_.back();
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  // Runs in the start's free-space check, while the start holds the slot ahead of its file work.
  std::function<void()> while_measuring_;
  std::mutex free_m_;
  // 100 GiB, more than any room check asks for.
  std::optional<uint64_t> free_ = 100 * kGiB;
  std::vector<fs::path> measured_;
};

looks::LookRequest request(std::string name, std::vector<std::string> files = {},
                           std::optional<std::string> from_run = std::nullopt,
                           std::optional<uint32_t> epochs = std::nullopt) {
  return looks::LookRequest{std::move(name), std::move(files), std::move(from_run), epochs};
}

// Folds a start and a refusal into one string, so one comparison checks either.
std::string refusal(const Result<Run>& r) { return r.ok() ? "started " + r->id : r.error().message(); }

// The closing check comes first: no tools or base are laid, and it still answers.
TEST_F(LookStart, AClosingTrainerRefusesFirst) {
  auto t = trainer();
  t->stop();
  EXPECT_EQ(refusal(t->start_look(request("x", files(1)))), "Tarn is closing.");
  EXPECT_TRUE(run_folders().empty());
}

// Everything is wrong at first; each row mends one thing, and the next check in order answers.
TEST_F(LookStart, RefusalsComeInOrderAndLeaveNothing) {
  auto t = trainer();
  const std::string kOther = "20260101-000000-0001";
  // 5.5 GiB free reads as 5 GB, since the message counts whole gigabytes rounded down.
  const std::string needs12 = "This needs about 12 GB free in " + train().string() + ", and there are 5 GB.";
  struct Step {
    const char* why;
    std::function<void()> change;
    looks::LookRequest req;
    std::string expected;
  };
  // One more than the 300 allowed.
  std::vector<std::string> too_many = files(301);
  // A folder, a missing file and a text file; none of them is usable.
  std::vector<std::string> unusable = {inputs().string(), (inputs() / "none.mp4").string()};
  tarn_test::write_file(inputs() / "notes.txt", "x");
  unusable.push_back((inputs() / "notes.txt").string());
  // Each change stays for the rows after it, so every row sees all that the rows before it mended.
  const Step steps[] = {
      {"no tools", [] {}, request("A", files(2)), "Set up video training first."},
      {"another run works",
       [&] {
         install_tools();
         t->load_runs();
         // A waiting run spawned straight into the trainer makes kOther the working run.
         ASSERT_TRUE(t->spawn_run(tarn_test::run_named(kOther, "2026-01-01T00:00:00Z", RunStatus::Waiting)).ok());
       },
       request("A", files(2)), "Look 20260101-000000-0001 is training. One trains at a time; wait for it or stop it."},
      {"no base model", [&] { finish(*t); }, request("A", files(2)),
       "Wan Base is not downloaded yet. Download it in Studio first."},
      {"the base is not a video model", [&] { install_base("image"); }, request("A", files(2)),
       "Wan Base is not downloaded yet. Download it in Studio first."},
      {"5 GiB and nothing converted", [&] {
         install_base("video");
         set_free(5 * kGiB + kGiB / 2);
       }, request("A", files(2)), needs12},
      {"5 GiB and one base converted", [&] { tarn_test::look_home::write_converted_dit(converted().model); },
       request("A", files(2)), needs12},
      {"the other converted file is a folder", [&] { fs::create_directories(converted().text_encoder); },
       request("A", files(2)), needs12},
      {"5 GiB with both converted: no file at all",
       [&] {
         // With both files converted the need drops to 3 GB, which 5.5 GiB covers, so the file
         // checks answer next.
         fs::remove(converted().text_encoder);
         tarn_test::write_file(converted().text_encoder, "fp8");
       },
       request("A"), "Add a few clips or photos to learn from."},
      {"only unusable files", [] {}, request("A", unusable), "Add a few clips or photos to learn from."},
      {"301 files", [] {}, request("A", too_many), "Give it at most 300 clips and photos; 10 to 50 is plenty."},
      {"300 files, but the runs folder is a file",
       [&] {
         fs::remove_all(train() / "runs");
         tarn_test::write_file(train() / "runs", "in the way");
       },
       request("A", std::vector<std::string>(too_many.begin(), too_many.begin() + 300)),
       "Could not create " + (train() / "runs").string() + "/"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    s.change();
    auto r = t->start_look(s.req);
    ASSERT_FALSE(r.ok()) << r->id;
    // A folder error names the run's own folder, whose name the test cannot know.
    EXPECT_EQ(r.error().message().substr(0, s.expected.size()), s.expected);
    // Messages other than the folder one must match whole.
    if (s.expected.rfind("Could not", 0) != 0) {
      EXPECT_EQ(r.error().message(), s.expected);
    }
    // Nothing but the run the test started itself.
    EXPECT_LE(t->runs().size(), 1u);
    for (const auto& folder : run_folders()) EXPECT_EQ(folder, kOther);
    EXPECT_EQ(t->working_id().value_or(kOther), kOther);
  }
  fs::remove(train() / "runs");
  // Every reading was of the training folder, and a start without a reading goes on.
  for (const auto& p : measured_) EXPECT_EQ(p, train());
  // No reading, and the converted model is removed so 12 GB would be needed: the start still goes
  // on.
  set_free(std::nullopt);
  fs::remove(converted().model);
  auto started = t->start_look(request("A", files(300)));
  ASSERT_TRUE(started.ok()) << started.error().full();
  EXPECT_EQ(started->examples, 300u);
  // All 300 files are clips, so the source names no photos.
  EXPECT_EQ(started->source, "300 clips");
  finish(*t);
}

TEST_F(LookStart, RoomCheckAtItsEdges) {
  install_tools();
  install_base("video");
  auto t = trainer();
  struct Case {
    size_t patch_dims;  // of the converted DiT; 0: nothing converted
    uint64_t free;
    bool starts;
  };
  // A DiT converted with ggml's four dimensions is converted again, so it needs the room of none.
  const Case cases[] = {{0, 12 * kGiB, true},    {0, 12 * kGiB - 1, false}, {5, 3 * kGiB, true},
                        {5, 3 * kGiB - 1, false}, {5, 0, false},             {4, 3 * kGiB, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + " with " + std::to_string(c.patch_dims) + " dimensions converted");
    // Five dimensions make a ready DiT; a four-dimensional one is converted again and so needs the
    // 12 GB of none.
    const bool converted_ok = c.patch_dims == 5;
    std::error_code ec;
    fs::remove_all(train() / "bases", ec);
    if (c.patch_dims != 0) {
      tarn_test::look_home::write_converted_dit(converted().model, c.patch_dims == 5
                                                                       ? std::vector<uint64_t>{2, 3, 1, 2, 2}
                                                                       : std::vector<uint64_t>{2, 3, 2, 2});
      tarn_test::write_file(converted().text_encoder, "fp8");
    }
    set_free(c.free);
    auto r = t->start_look(request("A", files(1)));
    EXPECT_EQ(r.ok(), c.starts) << refusal(r);
    // The message counts whole gigabytes rounded down: 3 GiB - 1 byte reads as 2 GB, 12 GiB - 1
    // byte as 11.
    if (!c.starts) {
      EXPECT_EQ(r.error().message(), "This needs about " + std::string(converted_ok ? "3" : "12") + " GB free in " +
                                         train().string() + ", and there are " + std::to_string(c.free >> 30) + " GB.");
    }
    // Also called for refused cases, where no run works and it returns at once.
    finish(*t);
  }
}

TEST_F(LookStart, TheRunMadeFromChosenFiles) {
  install_tools();
  install_base("video");
  auto t = trainer();
  auto rx = ui_events::subscribe();
  const auto clips = files(2, "clip", "MP4");
  const auto photos = files(1, "photo", "JPEG");
  tarn_test::write_file(inputs() / "notes.txt", "x");
  fs::create_directories(inputs() / "folder.mp4");
  // The duplicate, the folder, the missing file and the text file drop out, leaving clip0, photo0
  // and clip1 in that order.
  const std::vector<std::string> given = {clips[0], clips[0], (inputs() / "folder.mp4").string(),
                                          (inputs() / "missing.mp4").string(), (inputs() / "notes.txt").string(),
                                          photos[0], clips[1]};
  auto r = t->start_look(request("  Harbour at dusk ", given));
  ASSERT_TRUE(r.ok()) << r.error().full();
  const train::Run& run = *r;
  EXPECT_TRUE(well_formed_run_id(run.id));
  EXPECT_EQ(run.name, "Harbour at dusk");
  EXPECT_EQ(run.base, "wan2.1-t2v-1.3b");
  EXPECT_EQ(run.base_name, "Wan Base");
  // Three usable files give 3 examples and "2 clips and 1 photo", even with endings in capitals.
  EXPECT_EQ(run.examples, 3u);
  EXPECT_EQ(run.source, "2 clips and 1 photo");
  EXPECT_EQ(run.options, (RunOptions{3, 0.0002, 16, 1024, true}));
  EXPECT_EQ(run.status, RunStatus::Waiting);
  EXPECT_EQ(run.created_at, "2026-11-02T09:30:00Z");
  EXPECT_EQ(run.finished_at, std::nullopt);
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.model_id, std::nullopt);
  EXPECT_EQ(run.fetch_total, 0u);
  EXPECT_EQ(run.total_steps, 0u);
  EXPECT_TRUE(run.losses.empty());
  ASSERT_TRUE(run.look);
  // A new run starts in the Base stage with look->files set to its 3 examples.
  EXPECT_EQ(*run.look, (looks::LookRun{3, 0, 0, 0, looks::LookStage::Base, 1.0, std::nullopt, std::nullopt, std::nullopt}));
  const fs::path dir = train() / "runs" / run.id;
  // inputs.txt holds the kept files in their given order.
  EXPECT_EQ(tarn_test::read_file(dir / "inputs.txt"), clips[0] + "\n" + photos[0] + "\n" + clips[1] + "\n");
  EXPECT_EQ(parse_run(tarn_test::read_file(dir / "run.json")), run);
  EXPECT_EQ(t->working_id(), run.id);
  ASSERT_EQ(t->runs().size(), 1u);
  EXPECT_EQ(t->runs()[0], run);
  // The start publishes the run first and then a "state" message.
  const auto events = train_events(rx);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (ordered_json{{"run", to_json(run)}}));
  EXPECT_EQ(events[1], (ordered_json{{"kind", "state"}}));

  // While it works, any second start is turned away with its name.
  for (const auto& second : {request("B", files(1)), request("", {}), request("C", {}, "nope")}) {
    EXPECT_EQ(refusal(t->start_look(second)), "Harbour at dusk is training. One trains at a time; wait for it or stop it.");
  }
  finish(*t);
  // Only the one run folder was made.
  EXPECT_EQ(run_folders(), std::vector<std::string>{run.id});
}

TEST_F(LookStart, PassesAndNamesReachTheRecord) {
  install_tools();
  install_base("video");
  auto t = trainer();
  struct Case {
    std::string name;
    std::optional<uint32_t> epochs;
    std::string kept_name;
    uint32_t passes;
  };
  // A blank name with 0 passes gives "My look" and 1; 99 passes are held to 40; no request stays
  // 0.
  const Case cases[] = {{" \t ", 0, "My look", 1},
                        {std::string(70, 'x'), 99, std::string(60, 'x'), 40},
                        {"Plain", std::nullopt, "Plain", 0},
                        {"Seven", 7, "Seven", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept_name);
    auto r = t->start_look(request(c.name, files(1), std::nullopt, c.epochs));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->name, c.kept_name);
    EXPECT_EQ(r->look->epochs, c.passes);
    // The saved run.json holds the same passes.
    EXPECT_EQ(parse_run(tarn_test::read_file(train() / "runs" / r->id / "run.json"))->look->epochs, c.passes);
    finish(*t);
  }
}

TEST_F(LookStart, AnEarlierRunsPieces) {
  install_tools();
  install_base("video");
  auto earlier = tarn_test::run_named("20260101-000000-00aa", "2026-01-01T00:00:00Z");
  // earlier claims 9 files in its record, bare has no look at all, and emptied has only an empty
  // videos folder.
  earlier.look->files = 9;
  auto bare = tarn_test::run_named("20260101-000000-00bb", "2026-01-01T00:00:01Z");
  bare.look.reset();
  auto emptied = tarn_test::run_named("20260101-000000-00cc", "2026-01-01T00:00:02Z");
  for (const auto* r : {&earlier, &bare, &emptied}) write_run(*r, train() / "runs");
  for (const auto* r : {&earlier, &bare}) {
    const fs::path data = train() / "runs" / r->id / "data";
    tarn_test::write_file(data / "videos" / "p1.mp4", "piece one");
    tarn_test::write_file(data / "videos" / "p1.txt", "a caption");
    tarn_test::write_file(data / "videos" / "p2.mp4", "piece two");
    tarn_test::write_file(data / "images" / "s.jpg", "still");
    tarn_test::write_file(train() / "runs" / r->id / "inputs.txt", "/old/clip.mp4\n");
  }
  fs::create_directories(train() / "runs" / emptied.id / "data" / "videos");
  auto t = trainer();
  const auto before = run_folders();

  struct Refused {
    std::string from;
    std::string message;
  };
  // Unknown, path-like and empty ids are all "gone", and nothing is made.
  const Refused refused[] = {
      {"nope", "That run is gone."},
      {"../" + earlier.id, "That run is gone."},
      {"", "That run is gone."},
      {emptied.id, "The pieces of that run are gone; choose the clips and photos again."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.from);
    // The request's files are not looked at for an earlier run's pieces.
    EXPECT_EQ(refusal(t->start_look(request("A", files(400), c.from))), c.message);
    EXPECT_EQ(run_folders(), before);
    EXPECT_EQ(t->runs().size(), 3u);
  }

  struct Made {
    const train::Run* from;
    uint64_t examples;
  };
  // earlier keeps its recorded 9 files as examples; bare, with no look, counts its data: 2 videos
  // and 1 image make 3.
  for (const Made& m : {Made{&earlier, 9}, Made{&bare, 3}}) {
    SCOPED_TRACE(m.from->id);
    auto r = t->start_look(request("Again", {}, m.from->id));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->examples, m.examples);
    EXPECT_EQ(r->look->files, m.examples);
    EXPECT_EQ(r->source, "3 pieces and photos of an earlier run");
    const fs::path dir = train() / "runs" / r->id;
    EXPECT_EQ(tarn_test::read_file(dir / "data" / "videos" / "p1.txt"), "a caption");
    EXPECT_EQ(tarn_test::read_file(dir / "data" / "images" / "s.jpg"), "still");
    // The earlier run's inputs.txt and captions are copied along with the pieces.
    EXPECT_EQ(tarn_test::read_file(dir / "inputs.txt"), "/old/clip.mp4\n");
    EXPECT_EQ(looks::count_media(dir / "data"), (looks::MediaCount{2, 1}));
    finish(*t);
  }

  // A copy that fails takes the new folder with it.
  fs::create_symlink(home() / "nowhere", train() / "runs" / earlier.id / "data" / "videos" / "p3.txt");
  const auto with_two = run_folders();
  auto r = t->start_look(request("Again", {}, earlier.id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Could not copy the pieces of that run");
  EXPECT_GT(r.error().chain().size(), 1u) << "the copy's own error stays beneath";
  // The failed start removed its new folder.
  EXPECT_EQ(run_folders(), with_two);
  EXPECT_FALSE(t->working_id());
  // Three runs loaded at the start plus the two made above.
  EXPECT_EQ(t->runs().size(), 5u);
}

// From its working-run check to its spawn a start holds the slot: the training folder cannot move
// under its file work, and the trainer is busy meanwhile; a start that gives up lets the slot go.
TEST_F(LookStart, TheFolderStaysWhileAStartDoesItsFileWork) {
  install_tools();
  install_base("video");
  auto t = trainer();
  const fs::path elsewhere = home() / "elsewhere";
  struct Case {
    const char* name;
    looks::LookRequest req;
    bool starts;
  } cases[] = {
      {"a start that makes its run", request("Harbour", files(2)), true},
      {"a start refused after the check", request("Harbour", {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<void>> moved;
    std::optional<std::string> busy;
    // while_measuring_ runs inside the start's room check, when the start already holds the slot.
    while_measuring_ = [&] {
      moved = t->set_folder(elsewhere);
      busy = t->busy_reason();
    };
    auto run = t->start_look(c.req);
    while_measuring_ = nullptr;
    ASSERT_EQ(run.ok(), c.starts) << refusal(run);
    // The folder change was refused while the start held the slot, and nothing was made elsewhere.
    ASSERT_TRUE(moved);
    ASSERT_FALSE(moved->ok());
    EXPECT_EQ(moved->error().message(), "Wait for the training or the setup to finish first.");
    EXPECT_EQ(busy, "a look is training");
    EXPECT_EQ(t->folder(), train());
    EXPECT_FALSE(fs::exists(elsewhere));
    if (c.starts) {
      EXPECT_TRUE(fs::is_regular_file(train() / "runs" / run->id / "run.json"));
    }
    finish(*t);
    // Once the run is stopped, or none was made, the trainer is no longer busy.
    EXPECT_EQ(t->busy_reason(), std::nullopt);
  }
  // With no start holding the slot, the change now goes through.
  ASSERT_TRUE(t->set_folder(elsewhere).ok());
  EXPECT_EQ(t->folder(), elsewhere);
}

// Two starts let go together: one becomes the working run, the other is told its name and leaves
// nothing listed or on disk.
TEST_F(LookStart, TwoStartsAtOnceMakeOneRun) {
  install_tools();
  install_base("video");
  auto t = trainer();
  const auto clips = files(2);
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A fresh barrier each round lets both threads go at once.
    std::barrier together(2);
    // Both results start as errors, so a thread that never ran fails the check that exactly one
    // start succeeded.
    Result<train::Run> results[2] = {Error("not run"), Error("not run")};
    std::thread starts[2];
    for (int i = 0; i < 2; ++i) {
      starts[i] = std::thread([&, i] {
        together.arrive_and_wait();
        results[i] = t->start_look(request(i == 0 ? "First" : "Second", clips));
      });
    }
    for (auto& s : starts) s.join();
    ASSERT_NE(results[0].ok(), results[1].ok()) << refusal(results[0]) << " / " << refusal(results[1]);
    const int won = results[0].ok() ? 0 : 1;
    EXPECT_EQ(results[1 - won].error().message(),
              std::string(won == 0 ? "First" : "Second") + " is training. One trains at a time; wait for it or stop it.");
    EXPECT_EQ(t->working_id(), results[won]->id);
    // Each round adds one run and one folder, so the losing start left nothing.
    EXPECT_EQ(t->runs().size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(run_folders().size(), static_cast<size_t>(round + 1));
    finish(*t);
  }
}

// A stop while a start does its file work waits for the start, which sees Tarn closing before it
// saves and takes back what it made: no run task, no listed run, no new run folder.
TEST_F(LookStart, AStopDuringAStartWaitsAndLeavesNoRun) {
  install_tools();
  install_base("video");
  auto earlier = tarn_test::run_named("20260101-000000-00aa", "2026-01-01T00:00:00Z");
  write_run(earlier, train() / "runs");
  tarn_test::write_file(train() / "runs" / earlier.id / "data" / "videos" / "p1.mp4", "piece");
  const auto before = run_folders();
  struct Case {
    const char* name;
    looks::LookRequest req;
  } cases[] = {
      {"from chosen files", request("Harbour", files(2))},
      {"from an earlier run's pieces", request("Again", {}, earlier.id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh trainer for each case, since t->stop() leaves it closing.
    auto t = trainer();
    const int polls_before = seen_->stop_polls;
    std::atomic<bool> stopped{false};
    std::thread stopping;
    // Inside the room check a second thread stops the trainer; while the start is still inside,
    // the stop must be seen polling through sleep and not yet finished.
    while_measuring_ = [&] {
      stopping = std::thread([&] {
        t->stop();
        stopped = true;
      });
      EXPECT_TRUE(eventually([&] { return seen_->stop_polls > polls_before; })) << "the stop waits for the start";
      EXPECT_FALSE(stopped);
    };
    auto r = t->start_look(c.req);
    while_measuring_ = nullptr;
    if (stopping.joinable()) stopping.join();
    EXPECT_EQ(refusal(r), "Tarn is closing.");
    EXPECT_TRUE(stopped);
    // The stop ends soon after the start gives up the slot: fewer than 50 sleeps.
    EXPECT_LT(seen_->stop_polls - polls_before, 50) << "the stop ends once the start lets the slot go";
    // No run body ran, only the earlier run is listed and no new folder was made.
    EXPECT_EQ(tasks_run(), 0u);
    EXPECT_EQ(t->working_id(), std::nullopt);
    EXPECT_EQ(t->busy_reason(), std::nullopt);
    ASSERT_EQ(t->runs().size(), 1u);
    EXPECT_EQ(t->runs()[0].id, earlier.id);
    EXPECT_EQ(run_folders(), before);
  }
}

// A folder change and a start at once: the change lands wholly before the start, or is refused
// while the start holds the slot. Either way the run's record, its inputs, its task and the room
// check are all in the one folder the setting names.
TEST_F(LookStart, AFolderChangeRacingAStartLeavesTheRunInOneFolder) {
  install_base("video");
  const fs::path folders[2] = {train(), home() / "elsewhere"};
  // Both folders get the tools, so a start works in whichever one the setting names.
  for (const fs::path& f : folders) install_tools(f);
  auto t = trainer();
  const auto clips = files(2);
  // other() picks the folder the trainer is not on now.
  auto other = [&] { return same_folder(t->folder(), folders[0]) ? folders[1] : folders[0]; };
  // The record, the inputs, the task's folder and the last room reading all name the trainer's
  // current folder, and no other folder holds the run.
  auto expect_one_folder = [&](const train::Run& run) {
    const fs::path named = t->folder();
    const fs::path dir = named / "runs" / run.id;
    EXPECT_TRUE(fs::is_regular_file(run_json_path(dir))) << dir;
    EXPECT_TRUE(fs::is_regular_file(run_inputs_path(dir))) << dir;
    EXPECT_TRUE(eventually([&] { return task_dir(run.id).has_value(); }));
    EXPECT_EQ(task_dir(run.id), dir);
    EXPECT_EQ(last_measured(), named);
    for (const fs::path& f : folders) {
      if (!same_folder(f, named)) {
        EXPECT_FALSE(fs::exists(f / "runs" / run.id)) << f;
      }
    }
  };
  const std::string kBusy = "Wait for the training or the setup to finish first.";

  // The start first, held in its room check, and the change from another thread.
  {
    const fs::path from = t->folder();
    const fs::path to = other();
    std::optional<Result<void>> moved;
    // The change runs on another thread and is joined inside the room check, so it finishes while
    // the start holds the slot and must be refused.
    while_measuring_ = [&] { std::thread([&] { moved = t->set_folder(to); }).join(); };
    auto run = t->start_look(request("Start first", clips));
    while_measuring_ = nullptr;
    ASSERT_TRUE(run.ok()) << refusal(run);
    ASSERT_TRUE(moved);
    ASSERT_FALSE(moved->ok());
    EXPECT_EQ(moved->error().message(), kBusy);
    EXPECT_EQ(t->folder(), from);
    expect_one_folder(*run);
    finish(*t);
  }
  // The change first: the start reads the new folder, as its room check sees.
  {
    const fs::path to = other();
    ASSERT_TRUE(t->set_folder(to).ok());
    auto run = t->start_look(request("Change first", clips));
    ASSERT_TRUE(run.ok()) << refusal(run);
    EXPECT_EQ(t->folder(), to);
    expect_one_folder(*run);
    finish(*t);
  }

  constexpr int kRounds = 50;
  // Each round races the two threads off one barrier; either order is allowed, but the start
  // always succeeds and its run lands in one folder.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const fs::path from = t->folder();
    const fs::path to = other();
    std::barrier together(2);
    Result<train::Run> run = Error("not run");
    Result<void> moved = Error("not run");
    std::thread start([&] {
      together.arrive_and_wait();
      run = t->start_look(request("Round", clips));
    });
    std::thread change([&] {
      together.arrive_and_wait();
      moved = t->set_folder(to);
    });
    start.join();
    change.join();
    ASSERT_TRUE(run.ok()) << refusal(run);
    if (moved.ok()) {
      EXPECT_EQ(t->folder(), to);
    } else {
      EXPECT_EQ(moved.error().message(), kBusy);
      EXPECT_EQ(t->folder(), from);
    }
    expect_one_folder(*run);
    finish(*t);
  }
}

}  // namespace
}  // namespace tarn_core::train
