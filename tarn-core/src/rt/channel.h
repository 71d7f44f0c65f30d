// An unbounded multi-producer queue whose receive races a token and a time limit.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn_core/rt/token.h"

namespace tarn_core::rt {

template <class T>
class Channel {
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::deque<T> q;
    bool closed = false;
  };

 public:
  Channel() : s_(std::make_shared<State>()) {}

  // False once the channel is closed.
  bool send(T value) {
    {
      std::lock_guard lk(s_->m);
      if (s_->closed) return false;
      s_->q.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  // Empty on cancel, on the limit, or when closed and drained.
  std::optional<T> recv(const CancellationToken& token,
                        std::optional<Clock::duration> limit = std::nullopt) {
    std::unique_lock lk(s_->m);
    auto ready = [&] { return !s_->q.empty() || s_->closed; };
    if (limit) {
      s_->cv.wait_until(lk, token.stop_token(), Clock::now() + *limit, ready);
    } else {
      s_->cv.wait(lk, token.stop_token(), ready);
    }
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(s_->m);
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    return v;
  }

  void close() {
    {
      std::lock_guard lk(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tarn_core::rt
