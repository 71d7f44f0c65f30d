// Lock order: a bus's tail lock before a slot's lock. A receiver never takes the tail lock while it
// holds a slot's lock, and neither is held across a wait, a payload's construction or destruction, or
// a callback, so a slow receiver can delay a send by one short critical section at most.
#include "tarn_core/ui_events.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tarn_core/errors.h"

namespace tarn_core::ui_events {

using nlohmann::ordered_json;

namespace detail {

// The bus's locks are held for a few moves or copies of a slot's fields (topics are short texts) and
// never across a wait or a free, so spinning costs less than a mutex's two atomic operations per lock.
class SpinLock {
 public:
  void lock() noexcept {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        } else {
          // The holder was descheduled: let it run.
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Two cache lines each, so a reader at one slot and the sender at the next do not share one.
struct alignas(128) Slot {
  SpinLock m;
  // The message's position plus one, 0 while the slot was never written. Changed under `m`; read
  // without it by a receiver checking whether the slot holds what it wants.
  std::atomic<uint64_t> stamp{0};
  // Receivers that still have to read this message; the payload is let go when it reaches 0.
  size_t remaining = 0;
  // Held in place: a send costs no allocation of its own, and the last reader moves it out.
  UiEvent event;
};

struct Shared {
  SpinLock tail_m;
  // Changed under `tail_m`; a receiver that fell behind reads it without the lock.
  std::atomic<uint64_t> tail_pos{0};
  size_t receivers = 0;
  // Receivers blocked in recv; a send with none skips the wake-up call.
  size_t waiting = 0;
  bool closed = false;
  std::condition_variable_any cv;
  std::array<Slot, Bus::kSlots> slots;
};

}  // namespace detail

namespace {
constexpr size_t kSlots = Bus::kSlots;
}  // namespace

// ---- Bus ----

Bus::Bus() : s_(std::make_shared<detail::Shared>()) {}

Bus::~Bus() {
  {
    std::lock_guard lk(s_->tail_m);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

std::optional<UiEvent> Bus::send(UiEvent event) {
  if (put(event.name, event.payload)) return std::nullopt;
  return event;
}

bool Bus::put(std::string_view topic, Payload& payload) {
  // A topic short enough to sit in the slot's own text is written in place; a longer one is made
  // here, before any lock is taken.
  std::string long_topic;
  const bool in_place = topic.size() < 16;
  if (!in_place) long_topic.assign(topic);
  bool wake;
  {
    std::lock_guard lk(s_->tail_m);
    if (s_->receivers == 0) return false;
    const uint64_t pos = s_->tail_pos.load(std::memory_order_relaxed);
    auto& slot = s_->slots[pos % kSlots];
    {
      std::lock_guard slot_lk(slot.m);
      // Swapped, not assigned: the message it replaces leaves the slot without being freed here.
      if (!in_place) {
        slot.event.name.swap(long_topic);
      } else if (slot.event.name != topic) {
        // Fits the text's own room (or a larger one it already has): no allocation.
        slot.event.name.assign(topic);
      }
      slot.event.payload.swap(payload);
      slot.remaining = s_->receivers;
      slot.stamp.store(pos + 1, std::memory_order_release);
    }
    s_->tail_pos.store(pos + 1, std::memory_order_release);
    wake = s_->waiting > 0;
  }
  if (wake) s_->cv.notify_all();
  return true;
}

Receiver Bus::subscribe(rt::Clock::duration gather) {
  std::lock_guard lk(s_->tail_m);
  ++s_->receivers;
  return Receiver(s_, s_->tail_pos.load(std::memory_order_relaxed), gather);
}

size_t Bus::receiver_count() {
  std::lock_guard lk(s_->tail_m);
  return s_->receivers;
}

// ---- Receiver ----

Receiver::Receiver(std::shared_ptr<detail::Shared> shared, uint64_t next, rt::Clock::duration gather)
    : s_(std::move(shared)), next_(next), gather_(gather) {}

Receiver::Receiver(Receiver&& other) noexcept
    : s_(std::move(other.s_)),
      next_(other.next_),
      gather_(other.gather_),
      taken_since_pause_(other.taken_since_pause_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
    next_ = other.next_;
    gather_ = other.gather_;
    taken_since_pause_ = other.taken_since_pause_;
  }
  return *this;
}

Receiver::~Receiver() { release(); }

void Receiver::release() {
  if (!s_) return;
  uint64_t until;
  {
    std::lock_guard lk(s_->tail_m);
    --s_->receivers;
    until = s_->tail_pos.load(std::memory_order_relaxed);
  }
  // Sends from here on do not count this receiver; the ones before it did and wait for its read.
  const uint64_t from = std::max(next_, until >= kSlots ? until - kSlots : 0);
  for (uint64_t p = from; p < until; ++p) {
    auto& slot = s_->slots[p % kSlots];
    UiEvent done;
    {
      std::lock_guard lk(slot.m);
      if (slot.stamp.load(std::memory_order_relaxed) == p + 1 && slot.remaining > 0 && --slot.remaining == 0) {
        std::swap(done, slot.event);
      }
    }
  }
  s_.reset();
}

std::optional<Received> Receiver::take() {
  auto& slot = s_->slots[next_ % kSlots];
  // Looked at before its lock is taken: a receiver that finds nothing new yet, or one that fell
  // behind and chases the slot the sender writes next, keeps off the locks the sender needs.
  uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
  if (stamp <= next_) return std::nullopt;
  Received r;
  if (stamp == next_ + 1) {
    std::lock_guard lk(slot.m);
    stamp = slot.stamp.load(std::memory_order_relaxed);
    if (stamp == next_ + 1) {
      // The last reader takes the message out; the others share its payload.
      if (slot.remaining > 0 && --slot.remaining == 0) {
        std::swap(r.event, slot.event);
      } else {
        r.event = slot.event;
      }
    }
  }
  if (stamp > next_ + 1) {
    // Overwritten. The tail may not show the overwriting message yet, but it is at least that far.
    const uint64_t tail = std::max(s_->tail_pos.load(std::memory_order_acquire), stamp);
    const uint64_t oldest = tail - kSlots;
    r.kind = Received::Kind::Lagged;
    r.skipped = oldest - next_;
    next_ = oldest;
    return r;
  }
  ++next_;
  r.kind = Received::Kind::Message;
  return r;
}

Received Receiver::recv(const rt::CancellationToken& token) {
  const bool gathers = gather_ > rt::Clock::duration::zero();
  for (;;) {
    if (gathers && taken_since_pause_ >= kSlots) {
      // A whole ring read without reaching its end: a faster publisher keeps lapping this receiver,
      // and reading on at once only fights it for the slots it writes next. The lag count stays exact.
      taken_since_pause_ = 0;
      rt::sleep_for(gather_, token);
    }
    if (auto r = take()) {
      ++taken_since_pause_;
      return std::move(*r);
    }
    if (taken_since_pause_ > 0 && gathers) {
      // Messages are flowing: pause instead of waking for each one.
      taken_since_pause_ = 0;
      rt::sleep_for(gather_, token);
      continue;
    }
    taken_since_pause_ = 0;
    std::unique_lock lk(s_->tail_m);
    auto ready = [&] { return s_->tail_pos.load(std::memory_order_relaxed) > next_ || s_->closed; };
    if (!ready() && !token.is_cancelled()) {
      ++s_->waiting;
      s_->cv.wait(lk, token.stop_token(), ready);
      --s_->waiting;
    }
    // A message that arrived is taken before a cancel or a close is reported.
    if (s_->tail_pos.load(std::memory_order_relaxed) > next_) continue;
    Received r;
    r.kind = s_->closed ? Received::Kind::Closed : Received::Kind::Cancelled;
    return r;
  }
}

Received Receiver::try_recv() {
  for (;;) {
    if (auto r = take()) return std::move(*r);
    std::lock_guard lk(s_->tail_m);
    if (s_->tail_pos.load(std::memory_order_relaxed) > next_) continue;
    Received r;
    r.kind = s_->closed ? Received::Kind::Closed : Received::Kind::Empty;
    return r;
  }
}

// ---- the process's bus ----

Bus& GlobalBus::get() const {
  // Never destroyed: receivers on detached tasks may outlive static destruction.
  static Bus* bus = new Bus();
  return *bus;
}

void send(UiEvent event) noexcept {
  try {
    (void)BUS->send(std::move(event));
  } catch (...) {
    // Out of memory: the message is lost, the publisher goes on.
  }
}

Receiver subscribe() { return BUS->subscribe(); }

// ---- payloads ----

namespace {

// Makes every text of `j` writable: invalid UTF-8 becomes U+FFFD, a discarded value becomes null.
void sanitize(ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::string: {
      auto& s = j.get_ref<std::string&>();
      if (!is_utf8(s)) s = lossy_utf8(s);
      break;
    }
    case ordered_json::value_t::array:
      for (auto& e : j) sanitize(e);
      break;
    case ordered_json::value_t::object: {
      bool keys_ok = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!is_utf8(it.key())) {
          keys_ok = false;
          break;
        }
      }
      if (keys_ok) {
        for (auto it = j.begin(); it != j.end(); ++it) sanitize(it.value());
        break;
      }
      // Keys cannot change in place; rebuild in the same order, first of any repaired twins kept.
      ordered_json out = ordered_json::object();
      for (auto it = j.begin(); it != j.end(); ++it) {
        std::string key = is_utf8(it.key()) ? it.key() : lossy_utf8(it.key());
        if (out.contains(key)) continue;
        sanitize(it.value());
        out[key] = std::move(it.value());
      }
      j = std::move(out);
      break;
    }
    case ordered_json::value_t::discarded:
      j = nullptr;
      break;
    default:
      break;
  }
}

const Payload& null_payload() {
  static const Payload kNull = std::make_shared<const ordered_json>(nullptr);
  return kNull;
}

}  // namespace

Payload make_payload(ordered_json value) noexcept {
  try {
    sanitize(value);
    return std::make_shared<const ordered_json>(std::move(value));
  } catch (...) {
    return null_payload();
  }
}

namespace detail {
Payload convert_erased(void (*fill)(ordered_json&, const void*), const void* arg) noexcept {
  try {
    ordered_json j;
    fill(j, arg);
    return make_payload(std::move(j));
  } catch (...) {
    return null_payload();
  }
}
}  // namespace detail

void publish_payload(std::string_view topic, Payload payload) noexcept {
  try {
    if (!payload) payload = null_payload();
    // `payload` comes back holding the message it replaced, let go here after the bus's locks.
    (void)BUS->put(topic, payload);
  } catch (...) {
  }
}

void publish(std::string_view topic, ordered_json payload) noexcept {
  publish_payload(topic, make_payload(std::move(payload)));
}

}  // namespace tarn_core::ui_events
