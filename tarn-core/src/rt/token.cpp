/*
 * Cancellation tokens share one stop source through a shared State, so every copy of a token sees
 * the same cancel. A child registers a callback on its parent's stop token that cancels the child,
 * and the child's own State owns that link. Registrations and sleeps build on std::stop_callback
 * and stop-aware condition waits.
 */
#include "tarn_core/rt/token.h"

#include <condition_variable>
#include <mutex>

namespace tarn_core::rt {

struct CancellationToken::State {
  std::stop_source source;
  // A child's link to its parent; destroyed with the child, so the parent keeps no dead entries.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { s_->source.request_stop(); }

bool CancellationToken::is_cancelled() const { return s_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const { return s_->source.get_token(); }

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // Weak, because the callback lives inside the child's State, and a strong pointer would keep
  // that State alive by itself.
  std::weak_ptr<State> weak = c.s_;
  // When the parent is already cancelled, constructing the stop_callback runs it at once, so the
  // child starts out cancelled.
  c.s_->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      s_->source.get_token(), std::function<void()>([weak] {
        if (auto st = weak.lock()) st->source.request_stop();
      }));
  return c;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  CancelRegistration r;
  r.cb_ = std::make_unique<std::stop_callback<std::function<void()>>>(s_->source.get_token(),
                                                                        std::move(fn));
  return r;
}

bool sleep_for(Clock::duration d, const CancellationToken& token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  const auto deadline = Clock::now() + d;
  // The predicate is always false, so the wait ends only at the deadline or on a stop request.
  // Spurious wakeups just wait again.
  cv.wait_until(lk, token.stop_token(), deadline, [] { return false; });
  // A cancel that lands just after the deadline still makes this return false.
  return !token.is_cancelled();
}

}  // namespace tarn_core::rt
