// Lock order: a bus's tail lock before a slot's lock. A receiver never takes the tail lock while it
// holds a slot's lock, and neither is held across a wait, a payload's construction or destruction, or
// a callback, so a slow receiver can delay a send by one short critical section at most.
#include "ui_events.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace tarn_core::ui_events {

using nlohmann::ordered_json;

namespace detail {

struct Slot {
  std::mutex m;
  uint64_t pos = 0;
  bool written = false;
  // Receivers that still have to read this message; the payload is let go when it reaches 0.
  size_t remaining = 0;
  // Held in place: a send costs no allocation of its own, and the last reader moves it out.
  UiEvent event;
};

struct Shared {
  std::mutex tail_m;
  uint64_t tail_pos = 0;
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
  // The message this one replaces is let go only after both locks are released.
  UiEvent replaced;
  bool wake;
  {
    std::lock_guard lk(s_->tail_m);
    if (s_->receivers == 0) return event;
    auto& slot = s_->slots[s_->tail_pos % kSlots];
    {
      std::lock_guard slot_lk(slot.m);
      // Swapped, not assigned: the old message's name and payload leave the slot without being freed here.
      std::swap(replaced, slot.event);
      slot.event = std::move(event);
      slot.pos = s_->tail_pos;
      slot.written = true;
      slot.remaining = s_->receivers;
    }
    ++s_->tail_pos;
    wake = s_->waiting > 0;
  }
  if (wake) s_->cv.notify_all();
  return std::nullopt;
}

Receiver Bus::subscribe(rt::Clock::duration gather) {
  std::lock_guard lk(s_->tail_m);
  ++s_->receivers;
  return Receiver(s_, s_->tail_pos, gather);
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
      took_since_pause_(other.took_since_pause_) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    s_ = std::move(other.s_);
    next_ = other.next_;
    gather_ = other.gather_;
    took_since_pause_ = other.took_since_pause_;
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
    until = s_->tail_pos;
  }
  // Sends from here on do not count this receiver; the ones before it did and wait for its read.
  const uint64_t from = std::max(next_, until >= kSlots ? until - kSlots : 0);
  for (uint64_t p = from; p < until; ++p) {
    auto& slot = s_->slots[p % kSlots];
    UiEvent done;
    {
      std::lock_guard lk(slot.m);
      if (slot.written && slot.pos == p && slot.remaining > 0 && --slot.remaining == 0) {
        std::swap(done, slot.event);
      }
    }
  }
  s_.reset();
}

std::optional<Received> Receiver::take() {
  auto& slot = s_->slots[next_ % kSlots];
  Received r;
  bool overwritten = false;
  {
    std::lock_guard lk(slot.m);
    if (!slot.written || slot.pos < next_) return std::nullopt;
    if (slot.pos == next_) {
      // The last reader takes the message out; the others share its payload.
      if (slot.remaining > 0 && --slot.remaining == 0) {
        std::swap(r.event, slot.event);
      } else {
        r.event = slot.event;
      }
    } else {
      overwritten = true;
    }
  }
  if (overwritten) {
    uint64_t tail;
    {
      std::lock_guard lk(s_->tail_m);
      tail = s_->tail_pos;
    }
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
  for (;;) {
    if (auto r = take()) {
      took_since_pause_ = true;
      return std::move(*r);
    }
    if (took_since_pause_ && gather_ > rt::Clock::duration::zero()) {
      // Messages are flowing: pause instead of waking for each one.
      took_since_pause_ = false;
      rt::sleep_for(gather_, token);
      continue;
    }
    took_since_pause_ = false;
    std::unique_lock lk(s_->tail_m);
    auto ready = [&] { return s_->tail_pos > next_ || s_->closed; };
    if (!ready() && !token.is_cancelled()) {
      ++s_->waiting;
      s_->cv.wait(lk, token.stop_token(), ready);
      --s_->waiting;
    }
    // A message that arrived is taken before a cancel or a close is reported.
    if (s_->tail_pos > next_) continue;
    Received r;
    r.kind = s_->closed ? Received::Kind::Closed : Received::Kind::Cancelled;
    return r;
  }
}

Received Receiver::try_recv() {
  for (;;) {
    if (auto r = take()) return std::move(*r);
    std::lock_guard lk(s_->tail_m);
    if (s_->tail_pos > next_) continue;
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
    send(UiEvent{std::string(topic), std::move(payload)});
  } catch (...) {
  }
}

void publish(std::string_view topic, ordered_json payload) noexcept {
  publish_payload(topic, make_payload(std::move(payload)));
}

}  // namespace tarn_core::ui_events
