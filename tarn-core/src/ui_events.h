// The process-wide bus on which services tell the window about changes: a broadcast ring that never
// makes a publisher wait for a reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "tarn_core/rt/token.h"

namespace tarn_core::ui_events {

using Payload = std::shared_ptr<const nlohmann::ordered_json>;

// One message: the topic (the bridge prefixes it with "tarn:") and its JSON payload. The payload is
// shared by every receiver and never changes once published; it is never null.
struct UiEvent {
  std::string name;
  Payload payload;
};

// What a receive gives.
struct Received {
  enum class Kind {
    Message,    // `event` holds the next message
    Lagged,     // the ring overwrote `skipped` unread messages; the next receive gives the oldest held
    Closed,     // the bus is gone and every message it held has been read
    Cancelled,  // the token fired first
    Empty,      // try_recv only: nothing new yet
  };
  Kind kind = Kind::Empty;
  UiEvent event;
  uint64_t skipped = 0;
};

namespace detail {
struct Shared;
}  // namespace detail

// One reader of a bus, with its own read position, used by one thread at a time. Move-only; dropping
// it releases the messages it had not read yet.
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Waits for the next message; gives Cancelled (reading nothing) when `token` fires first.
  Received recv(const rt::CancellationToken& token);
  // Never waits: Empty when nothing new has been published.
  Received try_recv();

 private:
  friend class Bus;
  Receiver(std::shared_ptr<detail::Shared> shared, uint64_t next, rt::Clock::duration gather);
  // Takes the message at the read position, or reports a lag; nullopt when there is none yet.
  std::optional<Received> take();
  void release();

  std::shared_ptr<detail::Shared> s_;
  uint64_t next_ = 0;
  rt::Clock::duration gather_{};
  // Messages (and lags) taken since this receiver last paused or waited.
  size_t taken_since_pause_ = 0;
};

// A broadcast channel of exactly 1024 slots. Destroying it closes it: receivers read what it still
// holds and then get Closed.
class Bus {
 public:
  // Allocated once with the bus; never grown.
  static constexpr size_t kSlots = 1024;

  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Puts one message into the ring, overwriting the oldest when it is full. With no receiver it
  // stores nothing and hands the message back. Never waits for a receiver.
  std::optional<UiEvent> send(UiEvent event);

  // Once a receiver has been woken, it lets messages gather this long before it looks again, so a
  // steady stream costs one wake-up per pause rather than one per message. A lone message after a
  // quiet spell is still handed over at once.
  static constexpr rt::Clock::duration kGather = std::chrono::milliseconds(5);

  // A receiver that sees only the messages sent after this call.
  Receiver subscribe(rt::Clock::duration gather = kGather);

  size_t receiver_count();

 private:
  friend void publish_payload(std::string_view topic, Payload payload) noexcept;
  // Stores (topic, payload) unless nobody listens; on storing, `payload` holds the message it
  // replaced, to be let go by the caller once the locks are released.
  bool put(std::string_view topic, Payload& payload);

  std::shared_ptr<detail::Shared> s_;
};

// The one bus of the process, created on first use and never closed.
struct GlobalBus {
  Bus& get() const;
  Bus* operator->() const { return &get(); }
  Bus& operator*() const { return get(); }
};
inline constexpr GlobalBus BUS{};

// Turns a payload that already is JSON into what the bus carries: invalid UTF-8 in its texts and keys
// is replaced with U+FFFD, so writing it out later cannot fail.
Payload make_payload(nlohmann::ordered_json value) noexcept;

namespace detail {
Payload convert_erased(void (*fill)(nlohmann::ordered_json&, const void*), const void* arg) noexcept;
}  // namespace detail

// Builds the payload of any value that converts to ordered_json (the caller includes
// <nlohmann/json.hpp> and the type's to_json); a conversion that throws gives JSON null.
template <class T>
Payload to_payload(const T& value) noexcept {
  return detail::convert_erased(
      [](nlohmann::ordered_json& out, const void* arg) { out = *static_cast<const T*>(arg); },
      &value);
}

// Sends on BUS; whatever the send says is dropped.
void send(UiEvent event) noexcept;
Receiver subscribe();

// Publishes (topic, payload) on BUS from any thread, under any lock; never waits, never fails.
void publish_payload(std::string_view topic, Payload payload) noexcept;
void publish(std::string_view topic, nlohmann::ordered_json payload) noexcept;
template <class T>
void publish(std::string_view topic, const T& payload) noexcept {
  publish_payload(topic, to_payload(payload));
}

}  // namespace tarn_core::ui_events
