/*
 * Implements three cancellable primitives that serve waiters in arrival order, all on one pattern.
 * A std::mutex guards the state, and each blocked caller links a Waiter on its own stack into
 * queue_. The release paths grant from the front of the queue, setting granted and updating the
 * counts under the mutex, then notify_all so every sleeper checks its own flag. The fast paths
 * succeed only while the queue is empty, so a newcomer never overtakes a queued waiter. A
 * cancelled waiter removes its own entry and, where it could have been blocking others, runs
 * grant_locked again.
 */
#include "tarn_core/rt/sync.h"

#include <algorithm>

namespace tarn_core::rt {

// ---- FairMutex

bool FairMutex::lock(const CancellationToken& token) {
  std::unique_lock lk(m_);
  if (!locked_ && queue_.empty()) {
    locked_ = true;
    return true;
  }
  if (token.is_cancelled()) return false;
  // w lives on this frame, so every way out must leave queue_ without its address: unlock pops it
  // when granting, or the cancel path below erases it.
  Waiter w;
  auto it = queue_.insert(queue_.end(), &w);
  // Returns once granted is set or the token's stop is requested, whichever is seen first under
  // m_.
  cv_.wait(lk, token.stop_token(), [&] { return w.granted; });
  if (w.granted) return true;  // the hand-over won against the cancel: we hold it
  queue_.erase(it);
  return false;
}

bool FairMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_ || !queue_.empty()) return false;
  locked_ = true;
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard lk(m_);
    // locked_ is cleared only with nobody waiting; on a hand-over it stays true and ownership
    // passes to the waiter.
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    // Hand the lock straight to the oldest waiter, so nobody can barge in between.
    queue_.front()->granted = true;
    queue_.pop_front();
  }
  // All waiters wake because each one tests only its own granted flag; notify_one could wake one
  // that was not granted.
  cv_.notify_all();
}

size_t FairMutex::queued() {
  std::lock_guard lk(m_);
  return queue_.size();
}

// ---- FairRwLock

void FairRwLock::grant_locked() {
  // Grants a run of readers from the front, or a single writer once no reader holds the lock. For
  // example, after a writer unlocks with queue R,R,W,R, two readers are granted and W stops the
  // loop, so the last reader waits behind W.
  while (!queue_.empty() && !writer_) {
    Waiter* w = queue_.front();
    if (w->writer) {
      if (readers_ != 0) break;
      writer_ = true;
      w->granted = true;
      queue_.pop_front();
      break;
    }
    ++readers_;
    w->granted = true;
    queue_.pop_front();
  }
}

bool FairRwLock::acquire(bool writer, const CancellationToken& token) {
  std::unique_lock lk(m_);
  // A reader may join readers already inside, but only with an empty queue, so a stream of readers
  // cannot starve a queued writer.
  const bool free_now = writer ? (!writer_ && readers_ == 0) : !writer_;
  if (free_now && queue_.empty()) {
    if (writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    return true;
  }
  if (token.is_cancelled()) return false;
  Waiter w{writer};
  auto it = queue_.insert(queue_.end(), &w);
  cv_.wait(lk, token.stop_token(), [&] { return w.granted; });
  if (w.granted) return true;
  queue_.erase(it);
  // A cancelled writer at the front may have held back readers behind it.
  grant_locked();
  // Unlocking before the notify lets woken waiters take m_ at once.
  lk.unlock();
  cv_.notify_all();
  return false;
}

bool FairRwLock::lock_shared(const CancellationToken& token) { return acquire(false, token); }
bool FairRwLock::lock(const CancellationToken& token) { return acquire(true, token); }

bool FairRwLock::try_lock_shared() {
  std::lock_guard lk(m_);
  // Fails even when only readers hold the lock, if anyone is queued.
  if (writer_ || !queue_.empty()) return false;
  ++readers_;
  return true;
}

bool FairRwLock::try_lock() {
  std::lock_guard lk(m_);
  if (writer_ || readers_ != 0 || !queue_.empty()) return false;
  writer_ = true;
  return true;
}

void FairRwLock::unlock_shared() {
  {
    std::lock_guard lk(m_);
    --readers_;
    grant_locked();
  }
  cv_.notify_all();
}

void FairRwLock::unlock() {
  {
    std::lock_guard lk(m_);
    writer_ = false;
    grant_locked();
  }
  cv_.notify_all();
}

size_t FairRwLock::queued() {
  std::lock_guard lk(m_);
  return queue_.size();
}

// ---- Semaphore

void Semaphore::grant_locked() {
  // Strictly first in, first out: with 2 permits and requests [3, 1] queued, nothing is granted,
  // because the 3 blocks the 1 behind it.
  while (!queue_.empty() && queue_.front()->n <= permits_) {
    permits_ -= queue_.front()->n;
    queue_.front()->granted = true;
    queue_.pop_front();
  }
}

bool Semaphore::acquire(const CancellationToken& token, size_t n) {
  std::unique_lock lk(m_);
  if (queue_.empty() && permits_ >= n) {
    permits_ -= n;
    return true;
  }
  if (token.is_cancelled()) return false;
  Waiter w{n};
  auto it = queue_.insert(queue_.end(), &w);
  cv_.wait(lk, token.stop_token(), [&] { return w.granted; });
  if (w.granted) return true;
  queue_.erase(it);
  // A cancelled request at the head may have been holding back smaller ones that the current
  // permits can now cover.
  grant_locked();
  lk.unlock();
  cv_.notify_all();
  return false;
}

bool Semaphore::try_acquire(size_t n) {
  std::lock_guard lk(m_);
  if (!queue_.empty() || permits_ < n) return false;
  permits_ -= n;
  return true;
}

void Semaphore::release(size_t n) {
  {
    std::lock_guard lk(m_);
    permits_ += n;
    grant_locked();
  }
  cv_.notify_all();
}

size_t Semaphore::queued() {
  std::lock_guard lk(m_);
  return queue_.size();
}

size_t Semaphore::available() {
  std::lock_guard lk(m_);
  return permits_;
}

}  // namespace tarn_core::rt
