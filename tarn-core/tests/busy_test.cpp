/*
 * Tests BusyRegistry. busy_reasons asks every registered check once, in registration order, and
 * drops repeated reasons only when the text matches exactly. A check that returns an error counts
 * as idle and is logged under its registered name. first_busy_reason stops asking at the first
 * reason it gets. Checks are asked with the registry unlocked, so a check may register another one
 * while the walk runs.
 */
#include "tarn_core/busy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <thread>

#include "log_capture.h"

namespace tarn_core {
namespace {

using namespace std::chrono_literals;

// A check with a fixed answer that counts how often it was asked.
class FixedCheck : public BusyCheck {
 public:
  explicit FixedCheck(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::optional<std::string>> busy() override {
    // Counts calls, so each case can show that every check was asked exactly once, including those
    // whose reason was dropped as a repeat.
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  Result<std::optional<std::string>> answer_;
};

// The three kinds of answer: an empty optional is idle, a string is the reason, and an Error is a
// check that could not answer.
Result<std::optional<std::string>> idle() { return std::optional<std::string>(); }
Result<std::optional<std::string>> reason(std::string r) { return std::optional<std::string>(std::move(r)); }
Result<std::optional<std::string>> fails() { return Error("state unreadable"); }

TEST(BusyRegistry, ReasonsInRegistrationOrderWithoutRepeats) {
  struct Entry {
    const char* name;
    Result<std::optional<std::string>> answer;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::vector<std::string> want;
  };
  // Each case lists the checks in the order they are registered and the reasons expected back, in
  // order.
  const std::vector<Case> cases = {
      {"nothing registered", {}, {}},
      {"everything idle",
       {{"RuntimeManager", idle()}, {"ModelDownloadService", idle()}, {"VideoStudio", idle()},
        {"Trainer", idle()}, {"Chat", idle()}, {"Pictures", idle()}},
       {}},
      {"a download in both services is listed once",
       {{"RuntimeManager", reason("a model is downloading")},
        {"ModelDownloadService", reason("a model is downloading")},
        {"VideoStudio", idle()}},
       {"a model is downloading"}},
      {"registration order, not reason order",
       {{"RuntimeManager", idle()}, {"VideoStudio", reason("a clip is rendering")},
        {"Trainer", reason("a look is training")}, {"Chat", reason("Chat is answering")},
        {"Pictures", reason("a picture is being made")}},
       {"a clip is rendering", "a look is training", "Chat is answering", "a picture is being made"}},
      {"an erring check counts as idle and the rest are still asked",
       {{"VideoStudio", fails()}, {"Trainer", reason("the training tools are being set up")}},
       {"the training tools are being set up"}},
      {"exact text only: case differs, both kept",
       {{"A", reason("a clip is rendering")}, {"B", reason("A clip is rendering")},
        {"C", reason("a clip is rendering")}},
       {"a clip is rendering", "A clip is rendering"}},
  };
  // A fresh registry for each case. The checks are kept here so their counters can be read after
  // the walk.
  for (const auto& c : cases) {
    BusyRegistry registry;
    std::vector<std::shared_ptr<FixedCheck>> checks;
    for (const auto& e : c.entries) {
      checks.push_back(std::make_shared<FixedCheck>(e.answer));
      registry.register_check(e.name, checks.back());
    }
    EXPECT_EQ(registry.busy_reasons(), c.want) << c.what;
    for (const auto& check : checks) EXPECT_EQ(check->asked, 1) << c.what;
  }
}

TEST(BusyRegistry, ErringCheckIsLoggedByItsRegisteredName) {
  tarn_test::LogCapture log;
  BusyRegistry registry;
  registry.register_check("Trainer", std::make_shared<FixedCheck>(fails()));
  registry.register_check("Chat", std::make_shared<FixedCheck>(reason("Chat is answering")));
  EXPECT_EQ(registry.busy_reasons(), std::vector<std::string>{"Chat is answering"});
  const std::string text = log.text();
  // The warning carries the updater's log target and names the check as it was registered. The
  // line count then shows that the one failing check is the only thing logged.
  EXPECT_NE(text.find(" WARN tarn_core::update::updater: Could not ask Trainer whether it is busy\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(BusyRegistry, FirstReasonStopsTheWalk) {
  tarn_test::LogCapture log;
  BusyRegistry registry;
  auto erring = std::make_shared<FixedCheck>(fails());
  auto idle_one = std::make_shared<FixedCheck>(idle());
  auto busy_one = std::make_shared<FixedCheck>(reason("a clip is rendering"));
  auto after = std::make_shared<FixedCheck>(reason("Chat is answering"));
  registry.register_check("Trainer", erring);
  registry.register_check("RuntimeManager", idle_one);
  registry.register_check("VideoStudio", busy_one);
  registry.register_check("Chat", after);
  EXPECT_EQ(registry.first_busy_reason(), std::optional<std::string>("a clip is rendering"));
  // Trainer errs and RuntimeManager is idle, so neither stops the walk. Only VideoStudio's reason
  // does, which leaves Chat unasked.
  EXPECT_EQ(after->asked, 0) << "nothing after the first reason is asked";
  EXPECT_NE(log.text().find("Could not ask Trainer whether it is busy\n"), std::string::npos) << log.text();
  BusyRegistry quiet;
  quiet.register_check("Pictures", std::make_shared<FixedCheck>(idle()));
  EXPECT_EQ(quiet.first_busy_reason(), std::nullopt);
}

// Registering a name a second time adds an entry instead of replacing the first, so both checks
// are asked.
TEST(BusyRegistry, SameNameTwiceKeepsBothEntries) {
  BusyRegistry registry;
  auto first = std::make_shared<FixedCheck>(idle());
  auto second = std::make_shared<FixedCheck>(reason("a clip is rendering"));
  registry.register_check("VideoStudio", first);
  registry.register_check("VideoStudio", second);
  EXPECT_EQ(registry.busy_reasons(), std::vector<std::string>{"a clip is rendering"});
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 1);
}

// Registers another check from a second thread while it is being asked; that registration can only
// finish in time when the registry's lock is not held around the call.
class RegisteringCheck : public BusyCheck {
 public:
  explicit RegisteringCheck(BusyRegistry& r) : registry_(r) {}
  Result<std::optional<std::string>> busy() override {
    // Only the first call starts the thread. Later calls just answer, so the second walk in the
    // test neither spawns nor waits again.
    if (t_.joinable() || done_) return std::optional<std::string>("a look is training");
    t_ = std::thread([this] {
      registry_.register_check("Late", std::make_shared<FixedCheck>(reason("late")));
      done_ = true;
    });
    // Waits up to about two seconds. If the registry held its lock around busy(), register_check
    // on the other thread would block and done_ would stay false.
    for (int i = 0; i < 2000 && !done_; ++i) std::this_thread::sleep_for(1ms);
    registered_while_asked = done_;
    return std::optional<std::string>("a look is training");
  }
  void join() { t_.join(); }
  bool registered_while_asked = false;

 private:
  BusyRegistry& registry_;
  std::thread t_;
  std::atomic<bool> done_{false};
};

TEST(BusyRegistry, ChecksRunWithTheRegistryUnlocked) {
  BusyRegistry registry;
  auto check = std::make_shared<RegisteringCheck>(registry);
  registry.register_check("Trainer", check);
  // The entry added during the walk is not part of it; the next walk asks it.
  EXPECT_EQ(registry.busy_reasons(), std::vector<std::string>{"a look is training"});
  // Joined before the second walk, so the late entry is surely in place when it runs.
  check->join();
  EXPECT_TRUE(check->registered_while_asked);
  // Late was registered after Trainer, so its reason follows Trainer's.
  EXPECT_EQ(registry.busy_reasons(), (std::vector<std::string>{"a look is training", "late"}));
}

}  // namespace
}  // namespace tarn_core
