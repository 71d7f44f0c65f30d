// What the event bus costs at 10,000 events a second, publish to recv, with one receiver.
//
// The publisher is paced by absolute deadlines. Its share is the time spent inside publish (which
// never waits, so that time is an upper bound of its CPU time); the receiver's is its thread's whole
// CPU time, wake-ups included. The pacing loop's own CPU time is shown beside them as the peer: the
// price of one timed sleep per event on this machine. Budget: under 5% of one core.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "tarn_core/ui_events.h"

namespace {

namespace ui_events = tarn_core::ui_events;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kEventsPerSecond = 10000;
constexpr auto kRunFor = std::chrono::seconds(3);
constexpr double kBudgetPercent = 5.0;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct Paced {
  double thread_cpu = 0;  // the whole loop, sleeps included
  double in_publish = 0;  // seconds spent inside publish
  long sent = 0;
};

// Runs the paced loop for kRunFor, publishing a chat piece at each tick.
Paced paced_loop() {
  const auto period = std::chrono::nanoseconds(1'000'000'000 / kEventsPerSecond);
  const auto start = Clock::now();
  const double cpu0 = thread_cpu_seconds();
  Paced out;
  Clock::duration in_publish{};
  for (long i = 0;; ++i) {
    const auto due = start + period * i;
    if (due - start >= kRunFor) break;
    std::this_thread::sleep_until(due);
    const auto t0 = Clock::now();
    ui_events::publish("chat", ordered_json{{"kind", "delta"}, {"requestId", "req-1"}, {"text", "word "}});
    in_publish += Clock::now() - t0;
    ++out.sent;
  }
  out.thread_cpu = thread_cpu_seconds() - cpu0;
  out.in_publish = std::chrono::duration<double>(in_publish).count();
  return out;
}

void BM_PacedPublishToRecv(benchmark::State& state) {
  for (auto _ : state) {
    auto rx = ui_events::subscribe();
    tarn_core::rt::CancellationToken stop;
    std::atomic<long> received{0};
    std::atomic<long> lagged{0};
    double receiver_cpu = 0;
    std::thread receiver([&] {
      const double cpu0 = thread_cpu_seconds();
      for (;;) {
        auto r = rx.recv(stop);
        if (r.kind == ui_events::Received::Kind::Message) {
          benchmark::DoNotOptimize(r.event.payload.get());
          received.fetch_add(1, std::memory_order_relaxed);
        } else if (r.kind == ui_events::Received::Kind::Lagged) {
          lagged.fetch_add(static_cast<long>(r.skipped), std::memory_order_relaxed);
        } else {
          break;
        }
      }
      receiver_cpu = thread_cpu_seconds() - cpu0;
    });

    const double proc0 = process_cpu_seconds();
    const auto wall0 = Clock::now();
    const auto publishing = paced_loop();
    // Let the receiver take the last message before it is stopped.
    while (received.load() + lagged.load() < publishing.sent) std::this_thread::yield();
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    stop.cancel();
    receiver.join();
    const double proc = process_cpu_seconds() - proc0;

    const double publish_cpu = publishing.in_publish;
    const double pacing_cpu = publishing.thread_cpu - publishing.in_publish;
    const double bus_pct = 100.0 * (publish_cpu + receiver_cpu) / wall;
    state.counters["events_per_s"] = static_cast<double>(publishing.sent) / wall;
    state.counters["publish_cpu_pct"] = 100.0 * publish_cpu / wall;
    state.counters["recv_cpu_pct"] = 100.0 * receiver_cpu / wall;
    state.counters["pacing_cpu_pct"] = 100.0 * pacing_cpu / wall;
    state.counters["bus_cpu_pct"] = bus_pct;
    state.counters["process_cpu_pct"] = 100.0 * proc / wall;
    state.counters["lagged"] = static_cast<double>(lagged.load());
    std::printf("bus cost at %.0f events/s: %.2f%% of one core (publish %.2f%%, recv %.2f%%; "
                "pacing alone %.2f%%); budget %.0f%%: %s\n",
                static_cast<double>(publishing.sent) / wall, bus_pct, 100.0 * publish_cpu / wall,
                100.0 * receiver_cpu / wall, 100.0 * pacing_cpu / wall, kBudgetPercent,
                bus_pct < kBudgetPercent ? "within" : "OVER");
    if (bus_pct >= kBudgetPercent) state.SkipWithError("over the 5% budget");
  }
}
BENCHMARK(BM_PacedPublishToRecv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare cost of one message through the ring, sender and receiver on one thread.
void BM_SendThenTryRecv(benchmark::State& state) {
  ui_events::Bus bus;
  auto rx = bus.subscribe();
  auto payload = ui_events::make_payload(ordered_json{{"kind", "delta"}, {"text", "word "}});
  for (auto _ : state) {
    (void)bus.send({"chat", payload});
    auto r = rx.try_recv();
    benchmark::DoNotOptimize(r.event.payload.get());
  }
}
BENCHMARK(BM_SendThenTryRecv);

// The same with the payload built and checked each time, as publish does.
void BM_PublishedPieceThenTryRecv(benchmark::State& state) {
  ui_events::Bus bus;
  auto rx = bus.subscribe();
  for (auto _ : state) {
    (void)bus.send({"chat", ui_events::make_payload(
                                ordered_json{{"kind", "delta"}, {"requestId", "req-1"}, {"text", "word "}})});
    auto r = rx.try_recv();
    benchmark::DoNotOptimize(r.event.payload.get());
  }
}
BENCHMARK(BM_PublishedPieceThenTryRecv);

}  // namespace

BENCHMARK_MAIN();
