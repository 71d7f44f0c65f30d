/*
 * Tests the UI event bus and its payloads. Each Receiver made by subscribe reads the bus's ring at
 * its own position. When the ring has passed it, it gets Lagged with a skipped count. Otherwise it
 * gets a Message, or Empty, Cancelled or Closed. The tests call send from one or many threads and
 * read with try_recv, which never waits, or with recv, which waits on a cancellation token and,
 * for a gathering receiver, may pause. The payload tests check that make_payload and to_payload
 * always give a JSON value that can be written, with null when conversion fails.
 */
#include "tarn_core/ui_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarn_core::ui_events {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Kind = Received::Kind;

// Builds a "video" event whose payload is the integer i, so the checks can read the order back
// through number_of.
UiEvent numbered(int i) { return UiEvent{"video", make_payload(ordered_json(i))}; }

// Assumes an integer payload: get<int> throws on anything else, so call it only on Message
// results.
int number_of(const Received& r) { return r.event.payload->get<int>(); }

// Reads everything that is there now, without waiting.
std::vector<Received> drain(Receiver& rx) {
  std::vector<Received> out;
  for (;;) {
    auto r = rx.try_recv();
    // Closed ends the loop without being returned, so a drained closed receiver gives the same
    // result as an empty one.
    if (r.kind == Kind::Empty || r.kind == Kind::Closed) return out;
    out.push_back(std::move(r));
  }
}

// With no receiver, send returns the event. After that copy is reset the weak pointer expires,
// which shows the bus kept no reference to the payload. Once a receiver exists, send returns
// nullopt.
TEST(UiEventBus, MessageSentWithNoReceiverIsNotStored) {
  Bus bus;
  auto ev = numbered(1);
  std::weak_ptr<const ordered_json> held = ev.payload;
  auto back = bus.send(std::move(ev));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->name, "video");
  back.reset();
  EXPECT_TRUE(held.expired()) << "the bus kept a message nobody could read";

  auto rx = bus.subscribe();
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
  EXPECT_FALSE(bus.send(numbered(2)).has_value());
  auto r = rx.try_recv();
  ASSERT_EQ(r.kind, Kind::Message);
  EXPECT_EQ(number_of(r), 2);
}

// A receiver starts at the bus's current position: early sees 1 and 2, late sees only 2.
TEST(UiEventBus, SubscriberSeesOnlyLaterMessages) {
  Bus bus;
  auto early = bus.subscribe();
  (void)bus.send(numbered(1));
  auto late = bus.subscribe();
  (void)bus.send(numbered(2));
  auto e = drain(early);
  auto l = drain(late);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(number_of(e[0]), 1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(number_of(l[0]), 2);
}

// Sending 1025 messages into a 1024-slot ring overwrites message 0. The first recv reports Lagged
// with skipped 1, and 1 to 1024 follow in order.
TEST(UiEventBus, StalledReceiverGetsLagThenTheOldestHeldInOrder) {
  Bus bus;
  auto rx = bus.subscribe();
  for (int i = 0; i < 1025; ++i) EXPECT_FALSE(bus.send(numbered(i)).has_value());

  auto first = rx.recv(rt::CancellationToken::none());
  ASSERT_EQ(first.kind, Kind::Lagged);
  EXPECT_EQ(first.skipped, 1u);
  auto rest = drain(rx);
  ASSERT_EQ(rest.size(), 1024u);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(rest[i].kind, Kind::Message);
    ASSERT_EQ(number_of(rest[i]), i + 1);
  }
}

// A reader lapped again and again by a publisher: each lag counts exactly the messages it lost, so
// the numbers it reads and the counts it is told add up to every message sent, in order. A gathering
// reader also pauses after each whole ring it reads.
TEST(UiEventBus, AReceiverChasingAFasterPublisherLosesCountsAndOrderNever) {
  // Runs once with no pause and once with Bus::kGather, so both recv paths are chased by the
  // publisher.
  for (const rt::Clock::duration gather : {rt::Clock::duration::zero(), Bus::kGather}) {
    SCOPED_TRACE(gather.count());
    Bus bus;
    auto rx = bus.subscribe(gather);
    constexpr int kSent = 100000;
    std::thread publisher([&] {
      for (int i = 0; i < kSent; ++i) (void)bus.send(numbered(i));
    });
    uint64_t expected = 0;
    // Each message read adds one to the total and each lag adds its skipped count. The number read
    // must equal the running total, so a lag that over- or under-counts fails at once.
    while (expected < kSent) {
      auto r = rx.recv(rt::CancellationToken::none());
      if (r.kind == Kind::Lagged) {
        ASSERT_GT(r.skipped, 0u);
        expected += r.skipped;
        continue;
      }
      ASSERT_EQ(r.kind, Kind::Message);
      ASSERT_EQ(static_cast<uint64_t>(number_of(r)), expected);
      ++expected;
    }
    publisher.join();
    EXPECT_EQ(expected, uint64_t{kSent});
    // The publisher has joined and every number up to kSent is accounted for, so nothing may be
    // left.
    EXPECT_TRUE(drain(rx).empty());
  }
}

// quick drains after every send and never falls behind. slow is sent 1100 messages into a 1024
// ring, so the first 1100 - 1024 = 76 are gone: one Lagged with skipped 76, then 76 to 1099, 1025
// results in all.
TEST(UiEventBus, LaggingReceiverDoesNotAffectAnother) {
  Bus bus;
  auto quick = bus.subscribe();
  auto slow = bus.subscribe();
  std::vector<int> quick_seen;
  for (int i = 0; i < 1100; ++i) {
    (void)bus.send(numbered(i));
    for (auto& r : drain(quick)) {
      ASSERT_EQ(r.kind, Kind::Message);
      quick_seen.push_back(number_of(r));
    }
  }
  ASSERT_EQ(quick_seen.size(), 1100u);
  for (int i = 0; i < 1100; ++i) ASSERT_EQ(quick_seen[i], i);

  auto s = drain(slow);
  ASSERT_EQ(s.size(), 1025u);
  ASSERT_EQ(s[0].kind, Kind::Lagged);
  EXPECT_EQ(s[0].skipped, 76u);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(number_of(s[i + 1]), 76 + i);
}

// The payload stays alive while b still holds it unread. Destroying b must drop the last
// reference, because a has already read it.
TEST(UiEventBus, PayloadIsLetGoOnceEveryReceiverHasReadOrLeft) {
  Bus bus;
  auto a = bus.subscribe();
  auto b = std::make_unique<Receiver>(bus.subscribe());
  auto ev = numbered(7);
  std::weak_ptr<const ordered_json> held = ev.payload;
  (void)bus.send(std::move(ev));
  {
    // r is scoped so its own payload reference is gone before the expiry checks.
    auto r = a.try_recv();
    ASSERT_EQ(r.kind, Kind::Message);
  }
  EXPECT_FALSE(held.expired()) << "b has not read it yet";
  b.reset();
  EXPECT_TRUE(held.expired()) << "a receiver that left still pins the message";
}

// recv blocks until the message sent about 20 ms later arrives. With nothing to read, it then
// returns Cancelled once the token is cancelled.
TEST(UiEventBus, RecvWaitsForAMessageAndRacesItsToken) {
  Bus bus;
  auto rx = bus.subscribe();
  rt::CancellationToken token;
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)bus.send(numbered(5));
  });
  auto r = rx.recv(token);
  sender.join();
  ASSERT_EQ(r.kind, Kind::Message);
  EXPECT_EQ(number_of(r), 5);

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv(token).kind, Kind::Cancelled);
  canceller.join();

  // A message already there is given even to a cancelled token; nothing is lost by cancelling.
  (void)bus.send(numbered(6));
  // A waiting message beats the cancelled token. The next call, with nothing held, returns
  // Cancelled.
  auto again = rx.recv(token);
  ASSERT_EQ(again.kind, Kind::Message);
  EXPECT_EQ(number_of(again), 6);
  EXPECT_EQ(rx.recv(token).kind, Kind::Cancelled);
}

TEST(UiEventBus, GatheringPauseNeitherDelaysALoneMessageNorOutlivesItsToken) {
  Bus bus;
  // A one-hour gather makes any real pause obvious: the one-minute bound below fails unless the
  // token cuts the pause short.
  auto rx = bus.subscribe(std::chrono::hours(1));
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)bus.send(numbered(1));
  });
  // Nothing was taken before, so the receiver waits for the sender rather than pausing.
  auto r = rx.recv(rt::CancellationToken::none());
  sender.join();
  ASSERT_EQ(r.kind, Kind::Message);

  // Now it pauses; the token still ends the pause.
  rt::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  const auto start = rt::Clock::now();
  EXPECT_EQ(rx.recv(token).kind, Kind::Cancelled);
  EXPECT_LT(rt::Clock::now() - start, std::chrono::minutes(1));
  canceller.join();
}

// Destroying the bus wakes the receiver blocked in recv with Closed. The receiver that has not
// read yet still gets the held message first, and Closed only after it.
TEST(UiEventBus, ClosedAfterWhatItHeld) {
  auto bus = std::make_unique<Bus>();
  auto drained = bus->subscribe();
  auto waiting = bus->subscribe();
  (void)bus->send(numbered(1));
  EXPECT_EQ(waiting.try_recv().kind, Kind::Message);

  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_EQ(waiting.recv(rt::CancellationToken::none()).kind, Kind::Closed);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  bus.reset();
  t.join();
  EXPECT_TRUE(woke);

  auto r = drained.try_recv();
  ASSERT_EQ(r.kind, Kind::Message);
  EXPECT_EQ(number_of(r), 1);
  EXPECT_EQ(drained.recv(rt::CancellationToken::none()).kind, Kind::Closed);
}

// The reader sleeps 200 ms after each message. Since 3000 sends finish while it has read fewer
// than 20, send cannot have waited for it.
TEST(UiEventBus, PublisherNeverWaitsWhileAReceiverSleeps) {
  Bus bus;
  auto rx = bus.subscribe();
  std::atomic<int> read{0};
  rt::CancellationToken stop;
  std::thread reader([&] {
    for (;;) {
      auto r = rx.recv(stop);
      if (r.kind == Kind::Cancelled || r.kind == Kind::Closed) return;
      ++read;
      // A reader that is slow between messages.
      rt::sleep_for(200ms, stop);
    }
  });
  (void)bus.send(numbered(-1));
  while (read.load() == 0) std::this_thread::sleep_for(1ms);

  constexpr int kSends = 3000;
  for (int i = 0; i < kSends; ++i) (void)bus.send(numbered(i));
  // Had a send waited for the reader, the reader would have read about as many as were sent.
  EXPECT_LT(read.load(), 20);
  stop.cancel();
  reader.join();
}

// Four threads each send 200 values of the form p * 10000 + i, 800 in all. That is under the
// ring's 1024, so no receiver lags. Both receivers must see the same sequence, and each
// publisher's indices must rise by one from 0.
TEST(UiEventBus, ConcurrentPublishersGiveEveryReceiverTheSameOrder) {
  Bus bus;
  constexpr int kPublishers = 4;
  constexpr int kEach = 200;  // fewer than the ring holds, so nobody lags
  std::vector<Receiver> rxs;
  for (int i = 0; i < 2; ++i) rxs.push_back(bus.subscribe());
  std::vector<std::vector<int>> seen(rxs.size());
  std::vector<std::thread> readers;
  for (size_t k = 0; k < rxs.size(); ++k) {
    readers.emplace_back([&, k] {
      while (seen[k].size() < size_t{kPublishers * kEach}) {
        auto r = rxs[k].recv(rt::CancellationToken::none());
        ASSERT_EQ(r.kind, Kind::Message);
        seen[k].push_back(number_of(r));
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) (void)bus.send(numbered(p * 10000 + i));
    });
  }
  for (auto& t : publishers) t.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(seen[0], seen[1]);
  std::vector<int> last(kPublishers, -1);
  for (int v : seen[0]) {
    // Splits a value back into publisher and index. This works only because kEach stays below
    // 10000.
    const int p = v / 10000, i = v % 10000;
    ASSERT_EQ(i, last[p] + 1) << "publisher " << p << "'s messages out of order";
    last[p] = i;
  }
}

// Its to_json always throws, so it checks that a failed conversion gives a null payload rather
// than an error.
struct Unwritable {};
void to_json(ordered_json&, const Unwritable&) { throw std::runtime_error("cannot be written"); }

struct Clip {
  std::string id;
  int progress;
};
void to_json(ordered_json& j, const Clip& c) { j = ordered_json{{"id", c.id}, {"progress", c.progress}}; }

TEST(UiEventPayload, EveryPayloadCanBeWrittenOut) {
  struct Case {
    const char* what;
    ordered_json in;
    std::string want;
  };
  // Each case pairs an input with the exact dump text. Key order is kept and valid UTF-8 is
  // unchanged. Invalid bytes in values, array elements and keys become the sequence shown in want,
  // and a discarded value is written as null.
  const std::vector<Case> cases = {
      {"keys keep their order", ordered_json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}},
       R"({"z":1,"a":{"y":true,"b":null}})"},
      {"valid UTF-8 unchanged", ordered_json("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
      {"invalid text replaced", ordered_json{{"text", std::string("ab\xFF" "c")}},
       "{\"text\":\"ab\xEF\xBF\xBD" "c\"}"},
      {"inside arrays", ordered_json::array({std::string("\xC3"), 1}), "[\"\xEF\xBF\xBD\",1]"},
      {"invalid key replaced, order kept",
       ordered_json{{"first", 1}, {std::string("k\xFE"), 2}, {"last", 3}},
       "{\"first\":1,\"k\xEF\xBF\xBD\":2,\"last\":3}"},
      {"discarded becomes null", ordered_json(ordered_json::value_t::discarded), "null"},
  };
  for (const auto& c : cases) {
    auto p = make_payload(c.in);
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->dump(), c.want) << c.what;
  }
}

TEST(UiEventPayload, TypedPayloadsConvertAndFailuresBecomeNull) {
  EXPECT_EQ(to_payload(Clip{"c1", 40})->dump(), R"({"id":"c1","progress":40})");
  EXPECT_EQ(to_payload(std::vector<std::string>{"a", "b"})->dump(), R"(["a","b"])");
  auto failed = to_payload(Unwritable{});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->is_null());
}

// The first publish comes before any subscriber, so it is dropped. The receiver then sees only
// settings and train, and train's payload is null because Unwritable throws. The receiver_count
// check assumes nothing else in this process is still subscribed to BUS.
TEST(UiEventBus, PublishReachesTheProcessBusOnlyWhenSomebodyListens) {
  publish("video", ordered_json{{"before", true}});
  auto rx = subscribe();
  EXPECT_EQ(BUS->receiver_count(), 1u);
  publish("settings", std::string("language"));
  publish("train", Unwritable{});
  auto r = rx.try_recv();
  ASSERT_EQ(r.kind, Kind::Message);
  EXPECT_EQ(r.event.name, "settings");
  EXPECT_EQ(*r.event.payload, ordered_json("language"));
  auto failed = rx.try_recv();
  ASSERT_EQ(failed.kind, Kind::Message);
  EXPECT_EQ(failed.event.name, "train");
  EXPECT_TRUE(failed.event.payload->is_null());
  EXPECT_EQ(rx.try_recv().kind, Kind::Empty);
  // BUS.get() and *BUS must name the same bus object.
  EXPECT_EQ(&BUS.get(), &*BUS);
}

}  // namespace
}  // namespace tarn_core::ui_events
