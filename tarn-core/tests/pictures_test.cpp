// Pictures over a render that the test holds: the id and prompt checks, the job map behind cancel
// and busy, the outcomes of a render, and shutdown; then the id rule as the conversation store
// shares it, and Pictures inside the App with the stand-in sd program.
#include "tarn_core/pictures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "runtime/scripted_cards.h"
#include "support/test_support.h"
#include "tarn_core/app.h"
#include "tarn_core/chat/store.h"
#include "tarn_core/runtime/builtin_texts.h"
#include "tarn_core/runtime/catalog.h"
#include "tarn_core/runtime/engine_packages.h"
#include "tarn_core/runtime/manager.h"
#include "tarn_core/runtime/model_registry.h"
#include "tarn_core/runtime/video_engine_stage.h"

namespace tarn_core::pictures {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using runtime::RenderedPicture;

// A render that waits for the test's cue or its token, whichever comes first.
class HeldRender : public PictureRender {
 public:
  // Records the prompt and output, counts the entry, then blocks until the test posts a cue or the
  // token is cancelled. The callback takes the mutex before notifying. That way a cancel cannot
  // wake the condition variable between the waiter's predicate check and its sleep, which would
  // lose the wakeup.
  Result<RenderedPicture> render_picture(const std::string& prompt, const fs::path& output,
                                         const rt::CancellationToken& cancel) override {
    // Registered before the lock is taken: a token cancelled already runs the callback at once.
    const auto reg = cancel.on_cancel([this] {
      std::lock_guard g(m_);
      cv_.notify_all();
    });
    std::unique_lock lk(m_);
    prompts_.push_back(prompt);
    outputs_.push_back(output);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return cue_.has_value() || cancel.is_cancelled(); });
    // A posted cue takes priority over cancellation. The render reports stopped() only when the
    // token fired with no cue waiting.
    if (!cue_) return runtime::stopped();
    auto out = *cue_;
    // The cue is consumed, so one finish() serves exactly one render and the next render blocks
    // again.
    cue_.reset();
    return out;
  }

  // entered_ counts every call over the object's life. Tests that loop must therefore pass a
  // growing n.
  void wait_entered(int n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  // Whichever waiting render wakes first takes the cue. Tests call this only when one render is
  // still waiting.
  void finish(Result<RenderedPicture> outcome) {
    std::lock_guard lk(m_);
    cue_ = std::move(outcome);
    cv_.notify_all();
  }
  std::vector<std::string> prompts() {
    std::lock_guard lk(m_);
    return prompts_;
  }
  std::vector<fs::path> outputs() {
    std::lock_guard lk(m_);
    return outputs_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  // Holds the single outcome waiting to be handed out; it is nullopt when there is none.
  std::optional<Result<RenderedPicture>> cue_;
  std::vector<std::string> prompts_;
  std::vector<fs::path> outputs_;
};

class PicturesTest : public ::testing::Test {
 protected:
  fs::path home() const { return temp_.path() / "home"; }
  // Unwraps the Result and returns only the busy message, or nullopt when no picture is being
  // made.
  std::optional<std::string> busy() { return pictures_.busy().value(); }
  // Runs make on its own thread, because the render blocks until the test calls finish or cancels.
  std::future<Result<runtime::Picture>> make(std::string id, std::string prompt) {
    return std::async(std::launch::async, [this, id, prompt] { return pictures_.make(id, prompt); });
  }

  tarn_test::TempDir temp_;
  // Members are built in declaration order, so temp_ and render_ exist before pictures_ is built
  // from them. Paths::at only records the home and creates nothing.
  std::shared_ptr<HeldRender> render_ = std::make_shared<HeldRender>();
  Pictures pictures_{Paths::at(home()), render_};
};

// Only the path, the 64, the 128 and the 1234 reach the JSON below, as file, width, height and
// elapsedMs.
RenderedPicture rendered(const fs::path& path) { return RenderedPicture{path, 7, 64, 128, 1234}; }

TEST_F(PicturesTest, AMadePictureAndBusyFromTheChecksToTheRenderEnd) {
  EXPECT_EQ(busy(), std::nullopt);
  // The render receives only "a red fox": the bytes around it are trimmed away, as the prompts()
  // check shows.
  auto made = make("p-1", "\xE3\x80\x80 a red fox \n");
  render_->wait_entered(1);
  // Busy holds from the moment the checks pass until the render ends, not just while the render
  // runs.
  EXPECT_EQ(busy(), "a picture is being made");
  EXPECT_EQ(render_->prompts(), std::vector<std::string>{"a red fox"});
  // The output is always pictures/<id>.png under the home.
  EXPECT_EQ(render_->outputs(), std::vector<fs::path>{home() / "pictures/p-1.png"});
  render_->finish(rendered(home() / "pictures/p-1.png"));
  auto picture = made.get();
  ASSERT_TRUE(picture.ok()) << picture.error().full();
  EXPECT_EQ(busy(), std::nullopt);
  const ordered_json expected = {{"id", "p-1"}, {"prompt", "a red fox"}, {"file", (home() / "pictures/p-1.png").string()},
                                 {"width", 64}, {"height", 128}, {"elapsedMs", 1234}};
  // The dumps are compared, so both the keys and their order id, prompt, file, width, height,
  // elapsedMs must match.
  EXPECT_EQ(runtime::to_json(*picture).dump(), expected.dump());
}

// A blank or empty prompt is refused with one message. A bad id is reported even when the prompt
// is blank too, because the id is checked first.
TEST_F(PicturesTest, RefusedMakesNeverRegisterAJob) {
  struct Case {
    std::string id, prompt, message;
  } cases[] = {
      {"p-1", " \n\t ", "Write what the picture should show."},
      {"p-1", "", "Write what the picture should show."},
      // The id comes first.
      {"p 1", " ", "Not a picture id: p 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + "|" + c.prompt);
    auto r = pictures_.make(c.id, c.prompt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.message);
  }
  // The render was never reached and no job is left behind.
  EXPECT_TRUE(render_->prompts().empty());
  EXPECT_EQ(busy(), std::nullopt);
}

// An error of the stopped kind becomes "Stopped." whatever its words. The same words without the
// kind pass through unchanged. Context and cause are joined by ": ".
TEST_F(PicturesTest, WhatARenderEndsWithBecomesTheAnswer) {
  struct Case {
    const char* what;
    Error error;
    std::string answer;
  } cases[] = {
      {"stopped, by its kind", runtime::stopped(), "Stopped."},
      {"stopped with other words", Error("cut short").with_kind(std::string(runtime::kStoppedKind)), "Stopped."},
      {"the stop's words without its kind", Error("Video generation was stopped."), "Video generation was stopped."},
      {"a failure with its cause", Error("exit 3").context("Picture engine failed (exit 3). tail"),
       "Picture engine failed (exit 3). tail: exit 3"},
  };
  // Counts the renders started so far, because HeldRender's entry counter is never reset between
  // rows.
  int entered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = make("p-1", "fox");
    render_->wait_entered(++entered);
    render_->finish(c.error);
    auto r = made.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), c.answer);
    EXPECT_EQ(busy(), std::nullopt) << "a failed make leaves no job";
  }
}

TEST_F(PicturesTest, CancelReachesOnlyItsOwnRunningJob) {
  // Nothing runs under the id yet: no effect, and a later make is not touched by it.
  pictures_.cancel("p-1");
  // Both jobs start on separate threads; waiting for two entries makes sure each holds its own
  // token.
  auto first = make("p-1", "fox");
  auto other = make("p-2", "owl");
  render_->wait_entered(2);
  // Only p-2's token is cancelled. p-1's render keeps waiting for a cue.
  pictures_.cancel("p-2");
  auto stopped = other.get();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().full(), "Stopped.");
  EXPECT_EQ(busy(), "a picture is being made") << "p-1 still runs";

  // A second make of the running id is refused and changes nothing of the first.
  auto again = pictures_.make("p-1", "cat");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "That picture is already being made.");
  EXPECT_EQ(render_->prompts().size(), 2u);
  // p-1 is now the only waiting render, so it takes this cue.
  render_->finish(rendered(home() / "pictures/p-1.png"));
  auto done = first.get();
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_EQ(done->prompt, "fox");
  EXPECT_EQ(busy(), std::nullopt);
  // Cancelling an id whose job has finished does nothing.
  pictures_.cancel("p-1");
}

TEST_F(PicturesTest, ShutdownStopsRunningAndLaterPictures) {
  auto running = make("p-1", "fox");
  render_->wait_entered(1);
  // Shutdown cancels the running job's token, so its render returns stopped().
  pictures_.shutdown();
  EXPECT_EQ(running.get().error().full(), "Stopped.");
  // A later job starts out cancelled, so the render stops it at its first wait.
  auto later = pictures_.make("p-2", "owl");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().full(), "Stopped.");
  EXPECT_EQ(busy(), std::nullopt);
}

// Every rule breach is refused by pictures and conversations alike before anything is touched.
TEST(FileIds, EveryOperationRefusesABadIdBeforeTheDisk) {
  tarn_test::TempDir temp;
  auto render = std::make_shared<HeldRender>();
  Pictures pictures(Paths::at(temp / "home"), render);
  const chat::ChatStore store(temp / "home/chats");
  const std::string accepted[] = {std::string(64, 'a'), "0123456789-abcdefghijklmnopqrstuvwxyz-ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                  "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "-"};
  for (const auto& id : accepted) {
    SCOPED_TRACE(id);
    // value_or({}) turns a refusal into a failed comparison here rather than an error to unwrap.
    EXPECT_EQ(store.path(id).value_or({}), temp / "home/chats" / (id + ".json"));
  }
  const std::string refused[] = {std::string(65, 'a'), "", "a_b", "a.b", "..", "a/b", "a\\b", "a b", "caf\xC3\xA9",
                                 std::string("a\0b", 3)};
  for (const auto& id : refused) {
    SCOPED_TRACE(id);
    EXPECT_EQ(pictures.make(id, "fox").error().full(), "Not a picture id: " + id);
    const std::string message = "Not a conversation id: " + id;
    EXPECT_EQ(store.path(id).error().full(), message);
    EXPECT_EQ(store.get(id).error().full(), message);
    EXPECT_EQ(store.remove(id).error().full(), message);
    EXPECT_EQ(store.save(ordered_json{{"id", id}}).error().full(), message);
  }
  // For the empty id the message ends right after the colon and space.
  EXPECT_EQ(pictures.make("", "fox").error().full(), "Not a picture id: ");
  EXPECT_TRUE(render->prompts().empty());
  // No operation created the home, not even the chats folder.
  EXPECT_FALSE(fs::exists(temp / "home")) << "nothing was created";
}

// The App's own Pictures over the runtime manager, with the stand-in sd as the processor's package.
TEST(PicturesInTheApp, MakesAPictureAndStopsEveryLaterOneAtShutdown) {
  tarn_test::TempDir temp;
  const fs::path home = temp / "home";
  auto catalog = runtime::Catalog::parse(runtime::builtin_catalog_text());
  ASSERT_TRUE(catalog.ok());
  const auto* model = catalog->find(*catalog->defaultImageModel);
  ASSERT_NE(model, nullptr);
  for (size_t i = 0; i < model->artifacts.size(); ++i) {
    const fs::path file = home / "models" / model->family / model->artifacts[i].file;
    tarn_test::write_file(file, "weights");
    ASSERT_TRUE(runtime::write_side_record(file, *model, std::nullopt, i == 0).ok());
  }
  const auto engines = ordered_json::parse(runtime::builtin_engines_text());
  const fs::path sd = home / "runtime/bin/cpu/sd";
  // The version recorded here is read from the builtin engines text, so it equals the version that
  // text lists for sd.
  tarn_test::write_file(sd / "installed.json",
                        ordered_json{{"component", "sd"}, {"version", engines["components"]["sd"]["version"]}}.dump());
  fs::copy_file(fs::path(TARN_SOURCE_DIR) / "tests/fakes/sd.py", sd / "sd-cli.exe");
  // Adds owner read, write and execute so the copied script can be started.
  fs::permissions(sd / "sd-cli.exe", fs::perms::owner_all, fs::perm_options::add);

  app::App::Options o;
  o.backend_preset = runtime::Backend::Cpu;
  o.inventory = tarn_test::scripted_inventory(std::make_shared<tarn_test::Cards>());
  auto app = app::App::create(Paths::at(home), std::move(o));
  ASSERT_TRUE(app.ok()) << app.error().full();
  // The Pictures handle is kept and used again after the App shuts down.
  auto pictures = (*app)->pictures();
  auto first = pictures->make("p-1", "a fox");
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(first->file, home / "pictures/p-1.png");
  EXPECT_TRUE(fs::is_regular_file(home / "pictures/p-1.png"));

  (*app)->shutdown();
  auto later = pictures->make("p-2", "an owl");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().full(), "Stopped.");
  // The stopped make wrote no file.
  EXPECT_FALSE(fs::exists(home / "pictures/p-2.png"));
  EXPECT_EQ(pictures->busy().value(), std::nullopt);
}

}  // namespace
}  // namespace tarn_core::pictures
