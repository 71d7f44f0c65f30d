// Waitable primitives whose waits race a cancellation token and serve waiters in arrival order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>

#include "tarn_core/rt/token.h"

namespace tarn_core::rt {

// A mutex handed to waiters strictly in arrival order.
class FairMutex {
 public:
  // Returns false when the token was cancelled first (the caller then does not hold the lock).
  bool lock(const CancellationToken& token);
  void lock() { lock(CancellationToken::none()); }
  bool try_lock();
  void unlock();
  // Waiters queued now (for tests and diagnostics).
  size_t queued();

 private:
  struct Waiter {
    bool granted = false;
  };
  std::mutex m_;
  std::condition_variable_any cv_;
  bool locked_ = false;
  std::list<Waiter*> queue_;
};

// A read-write lock that grants in arrival order: a reader that arrives after a queued writer waits
// behind it, and a non-waiting try fails while a writer is queued.
class FairRwLock {
 public:
  bool lock_shared(const CancellationToken& token);
  void lock_shared() { lock_shared(CancellationToken::none()); }
  bool try_lock_shared();
  void unlock_shared();

  bool lock(const CancellationToken& token);
  void lock() { lock(CancellationToken::none()); }
  bool try_lock();
  void unlock();

  // Waiters queued now (for tests and diagnostics).
  size_t queued();

 private:
  struct Waiter {
    bool writer;
    bool granted = false;
  };
  bool acquire(bool writer, const CancellationToken& token);
  void grant_locked();

  std::mutex m_;
  std::condition_variable_any cv_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::list<Waiter*> queue_;
};

// A counting semaphore; waiters are served in arrival order.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : permits_(permits) {}
  bool acquire(const CancellationToken& token, size_t n = 1);
  bool try_acquire(size_t n = 1);
  void release(size_t n = 1);
  size_t available();
  size_t queued();

 private:
  struct Waiter {
    size_t n;
    bool granted = false;
  };
  void grant_locked();

  std::mutex m_;
  std::condition_variable_any cv_;
  size_t permits_;
  std::list<Waiter*> queue_;
};

// Scoped holders for the locks above.
template <class L>
class [[nodiscard]] Guard {
 public:
  Guard() = default;
  explicit Guard(L* l) : l_(l) {}
  Guard(Guard&& o) noexcept : l_(o.l_) { o.l_ = nullptr; }
  Guard& operator=(Guard&& o) noexcept {
    if (this != &o) {
      release();
      l_ = o.l_;
      o.l_ = nullptr;
    }
    return *this;
  }
  ~Guard() { release(); }
  void release() {
    if (l_) l_->unlock();
    l_ = nullptr;
  }

 private:
  L* l_ = nullptr;
};

inline std::optional<Guard<FairMutex>> lock(FairMutex& m, const CancellationToken& token) {
  if (!m.lock(token)) return std::nullopt;
  return Guard<FairMutex>(&m);
}

}  // namespace tarn_core::rt
