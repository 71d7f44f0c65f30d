// A watch value: the latest value, and every waiter woken on each change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn_core/rt/token.h"

namespace tarn_core::rt {

template <class T>
class Watch {
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    T value;
    uint64_t version = 0;
    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}

  void set(T value) {
    {
      std::lock_guard lk(s_->m);
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->cv.notify_all();
  }

  // Changes the value in place under the lock, so two writers never lose each other's change.
  template <class F>
  void modify(F f) {
    {
      std::lock_guard lk(s_->m);
      f(s_->value);
      ++s_->version;
    }
    s_->cv.notify_all();
  }

  T get() const {
    std::lock_guard lk(s_->m);
    return s_->value;
  }

  // Waits until the value satisfies `pred`; empty on cancel or when `limit` passes first.
  template <class Pred>
  std::optional<T> wait_for(Pred pred, const CancellationToken& token,
                            std::optional<Clock::duration> limit = std::nullopt) const {
    std::unique_lock lk(s_->m);
    auto ok = [&] { return pred(static_cast<const T&>(s_->value)); };
    bool met;
    if (limit) {
      met = s_->cv.wait_until(lk, token.stop_token(), Clock::now() + *limit, ok);
    } else {
      met = s_->cv.wait(lk, token.stop_token(), ok);
    }
    if (!met) return std::nullopt;
    return s_->value;
  }

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
    }
    // Waits for a value newer than the last one this receiver took; false on cancel or limit.
    bool changed(const CancellationToken& token,
                 std::optional<Clock::duration> limit = std::nullopt) {
      std::unique_lock lk(s_->m);
      auto newer = [&] { return s_->version != seen_; };
      bool got = limit ? s_->cv.wait_until(lk, token.stop_token(), Clock::now() + *limit, newer)
                       : s_->cv.wait(lk, token.stop_token(), newer);
      return got;
    }
    T borrow_and_update() {
      std::lock_guard lk(s_->m);
      seen_ = s_->version;
      return s_->value;
    }

   private:
    std::shared_ptr<State> s_;
    uint64_t seen_ = 0;
  };

  Receiver subscribe() const { return Receiver(s_); }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_core::rt
