/*
 * Tests forward_ui_events, which drains a ui_events::Bus receiver into an Emitter and adds "tarn:"
 * in front of each topic, and ui_event_bridge, which subscribes by itself to the process-wide BUS.
 * Most tests fill a bus and then close it by resetting its owning pointer, so the forwarding loop
 * ends by itself once it has drained what the receiver held. They then check what RecordingEmitter
 * captured and what LogCapture collected. The last test runs the bridge on its own thread and
 * stops it through its cancellation token.
 */
#include "ui_event_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"

namespace tarn_lib {
namespace {

using nlohmann::ordered_json;
using tarn_core::Error;
using tarn_core::Result;
namespace ui_events = tarn_core::ui_events;

// One emitter call: the full event name and the payload as it reached the emitter.
struct Emitted {
  std::string name;
  ordered_json payload;
};

// Records what reaches the window; refuses names on its list as the shell would.
struct RecordingEmitter {
  std::vector<Emitted> seen;
  std::vector<std::string> refuse;
  Emitter emitter() {
    // The lambda captures this, so the RecordingEmitter must outlive every call through the
    // returned Emitter; each test keeps it on the stack across the forwarding call.
    return [this](std::string_view name, const ordered_json& payload) -> Result<void> {
      // Recorded before the refusal check, so a refused name still appears in seen; the refusal
      // test expects two entries for that reason.
      seen.push_back({std::string(name), payload});
      for (const auto& r : refuse) {
        if (r == name) return Error("event name not accepted");
      }
      return {};
    };
  }
};

// Builds a bus message whose payload is wrapped by make_payload.
ui_events::UiEvent event(std::string topic, ordered_json payload) {
  return {std::move(topic), ui_events::make_payload(std::move(payload))};
}

TEST(UiEventBridge, EmitsEachMessageAsTarnTopicInOrder) {
  auto bus = std::make_unique<ui_events::Bus>();
  auto rx = bus->subscribe();
  (void)bus->send(event("video", ordered_json::array({1, 2})));
  (void)bus->send(event("train", "x"));
  (void)bus->send({"chat", ui_events::to_payload(ordered_json{{"kind", "delta"}})});
  bus.reset();  // closes the bus, so the loop ends after what it held

  RecordingEmitter rec;
  forward_ui_events(std::move(rx), rec.emitter(), tarn_core::rt::CancellationToken::none());
  ASSERT_EQ(rec.seen.size(), 3u);
  EXPECT_EQ(rec.seen[0].name, "tarn:video");
  EXPECT_EQ(rec.seen[0].payload, ordered_json::array({1, 2}));
  EXPECT_EQ(rec.seen[1].name, "tarn:train");
  EXPECT_EQ(rec.seen[2].name, "tarn:chat");
  // Compared as dumped text rather than as json, so the key order of the ordered_json object is
  // checked too.
  EXPECT_EQ(rec.seen[2].payload.dump(), R"({"kind":"delta"})");
}

TEST(UiEventBridge, RefusedEmitIsDroppedAndTheNextGoesOut) {
  auto bus = std::make_unique<ui_events::Bus>();
  auto rx = bus->subscribe();
  (void)bus->send(event("bad topic", 1));
  (void)bus->send(event("update", 2));
  bus.reset();

  tarn_test::LogCapture log;
  RecordingEmitter rec;
  // The refused name carries the prefix, because the emitter sees the full event name.
  rec.refuse = {"tarn:bad topic"};
  forward_ui_events(std::move(rx), rec.emitter(), tarn_core::rt::CancellationToken::none());
  EXPECT_EQ(log.text(), "") << "a refused emit is not logged";
  ASSERT_EQ(rec.seen.size(), 2u);
  EXPECT_EQ(rec.seen[1].name, "tarn:update");
  EXPECT_EQ(rec.seen[1].payload, ordered_json(2));
}

TEST(UiEventBridge, AfterALagEmitsTheOldestHeldInOrder) {
  auto bus = std::make_unique<ui_events::Bus>();
  auto rx = bus->subscribe();
  // 1025 sends to a receiver this test expects to hold 1024: the oldest, payload 0, is lost, one
  // lag of 1 is warned, and payloads 1 through 1024 follow in order.
  for (int i = 0; i < 1025; ++i) (void)bus->send(event("video", i));
  bus.reset();

  tarn_test::LogCapture log;
  RecordingEmitter rec;
  forward_ui_events(std::move(rx), rec.emitter(), tarn_core::rt::CancellationToken::none());
  const std::string text = log.text();
  EXPECT_NE(text.find(" WARN tarn_lib: UI event bridge skipped 1 events\n"), std::string::npos) << text;
  // Exactly one line in the log, the lag warning.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  ASSERT_EQ(rec.seen.size(), 1024u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(rec.seen[i].payload, ordered_json(i + 1));
}

struct Unwritable {};
// A to_json overload that always throws, so building the payload's json fails.
void to_json(ordered_json&, const Unwritable&) { throw std::runtime_error("cannot be written"); }

TEST(UiEventBridge, UnwritablePayloadArrivesAsNull) {
  auto bus = std::make_unique<ui_events::Bus>();
  auto rx = bus->subscribe();
  (void)bus->send({"video", ui_events::to_payload(Unwritable{})});
  bus.reset();

  RecordingEmitter rec;
  forward_ui_events(std::move(rx), rec.emitter(), tarn_core::rt::CancellationToken::none());
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_TRUE(rec.seen[0].payload.is_null());
}

TEST(UiEventBridge, ProcessBridgeSubscribesAndStopsOnItsToken) {
  RecordingEmitter rec;
  // Atomic because the bridge thread increments it while the test thread polls it.
  std::atomic<int> emitted{0};
  Emitter inner = rec.emitter();
  Emitter counting = [&](std::string_view name, const ordered_json& payload) {
    auto r = inner(name, payload);
    ++emitted;
    return r;
  };
  tarn_core::rt::CancellationToken token;
  // The bridge subscribes on its own thread, so the test waits for a receiver before publishing;
  // without the wait, the message could be sent before anyone listens.
  std::thread bridge([&] { ui_event_bridge(counting, token); });
  while (ui_events::BUS->receiver_count() == 0) std::this_thread::yield();
  ui_events::publish("runtime", ordered_json{{"kind", "started"}});
  while (emitted.load() == 0) std::this_thread::yield();
  // Cancelled only after the first emit, so exactly one message goes through.
  token.cancel();
  bridge.join();
  ASSERT_EQ(rec.seen.size(), 1u);
  EXPECT_EQ(rec.seen[0].name, "tarn:runtime");
  // Once the bridge has returned, its receiver is gone from the global bus.
  EXPECT_EQ(ui_events::BUS->receiver_count(), 0u);
}

}  // namespace
}  // namespace tarn_lib
