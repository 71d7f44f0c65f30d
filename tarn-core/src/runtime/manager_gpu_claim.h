// The runtime manager's GPU claim: the card's lock in arrival order, the hook that has the chat
// engine leave the card, and the render flag with the load figure it gives.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "tarn_core/rt/sync.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::runtime {

// Makes the chat engine leave the card; returns once it has. Chat registers one.
using GpuYield = std::function<void()>;

// The card, held for one GPU job: write access to the GPU lock until dropped.
class [[nodiscard]] GpuGuard {
 public:
  explicit GpuGuard(std::shared_ptr<rt::FairRwLock> lock) : lock_(std::move(lock)) {}
  GpuGuard(GpuGuard&& other) noexcept = default;
  GpuGuard& operator=(GpuGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::move(other.lock_);
    }
    return *this;
  }
  GpuGuard(const GpuGuard&) = delete;
  GpuGuard& operator=(const GpuGuard&) = delete;
  ~GpuGuard() { release(); }

  // Lets the next claim through now.
  void release() {
    if (lock_) lock_->unlock();
    lock_.reset();
  }

 private:
  std::shared_ptr<rt::FairRwLock> lock_;
};

// The hook's slot mutex covers one copy or swap; it is never held while the hook runs.
class GpuClaim {
 public:
  // Waits for the card in arrival order, then has the chat engine leave it. None when the token
  // fired first; then no hook was called.
  std::optional<GpuGuard> claim(const rt::CancellationToken& token);
  // Replaces the card hand-over hook.
  void set_yield(GpuYield hook);
  // Whether no GPU job holds or waits for the card; never waits.
  bool free_now();
  // Claims waiting for the card now.
  size_t waiting() const { return lock_->queued(); }

  void set_video_busy(bool busy) { video_busy_.exchange(busy); }
  bool video_busy() const { return video_busy_.load(); }
  // 0 while no render runs; else the cards' highest usage in percent as `read_highest` gives it, as a
  // share between 0.2 and 1 (1 when it gives none). `read_highest` is called only during a render.
  double load(const std::function<std::optional<double>()>& read_highest) const;

 private:
  std::shared_ptr<rt::FairRwLock> lock_ = std::make_shared<rt::FairRwLock>();
  std::mutex yield_mutex_;
  std::shared_ptr<const GpuYield> yield_;
  std::atomic<bool> video_busy_{false};
};

}  // namespace tarn_core::runtime
