// Cancellation tokens: every long operation takes one, and every wait inside it races it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace tarn_core::rt {

class CancellationToken;

// Keeps an on-cancel callback registered; unregisters on destruction (waiting for a running callback).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  ~CancelRegistration() = default;
  void reset() { cb_.reset(); }

 private:
  friend class CancellationToken;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled with this one (and on its own when cancelled directly).
  CancellationToken child() const;

  // Runs `fn` once when the token is cancelled, at once (on this thread) when it already is.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // For std::condition_variable_any waits.
  std::stop_token stop_token() const;

  // A token that is never cancelled (each call gives a fresh one).
  static CancellationToken none() { return CancellationToken(); }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

using Clock = std::chrono::steady_clock;

// Sleeps for `d`; returns false (early) when the token is cancelled.
bool sleep_for(Clock::duration d, const CancellationToken& token);

}  // namespace tarn_core::rt
