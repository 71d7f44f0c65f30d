/*
 * Checks the runtime's waiting primitives from several threads: a mutex and a reader-writer lock
 * that grant in arrival order, a counting semaphore, a watched value and a channel. Each is raced
 * against a CancellationToken or a time limit. Threads are started one at a time, and eventually()
 * polls queued() so the arrival order is fixed before the lock is released. Order then records
 * which thread got in first. Several tests end by checking that cancelled waiters left nothing
 * queued and the lock is free again.
 */
#include "tarn_core/rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tarn_core/rt/channel.h"
#include "tarn_core/rt/watch.h"

namespace tarn_core::rt {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds (or gives up after a few seconds).
template <class P>
bool eventually(P pred) {
  // Polls about once a millisecond for up to 5000 tries, so a hang in the code under test becomes
  // a failed ASSERT after roughly five seconds rather than a stuck test.
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // A last check after the loop lets a predicate that became true during the final sleep still
  // count.
  return pred();
}

// Records the order in which threads got a lock.
struct Order {
  std::mutex m;
  std::string s;
  void add(char c) {
    // Threads append concurrently, so the string is guarded; its characters come in the order the
    // threads entered add.
    std::lock_guard lk(m);
    s.push_back(c);
  }
};

TEST(FairMutex, GrantsInArrivalOrder) {
  FairMutex mu;
  // The test thread holds the lock first, so every spawned thread must queue behind it.
  mu.lock();
  Order order;
  std::vector<std::thread> ts;
  for (char c : std::string("abcdef")) {
    ts.emplace_back([&, c] {
      mu.lock();
      order.add(c);
      mu.unlock();
    });
    // Each thread must be queued before the next arrives.
    const size_t want = ts.size();
    // Waiting for queued() to reach the thread count fixes the arrival order: 'b' only starts once
    // 'a' is seen queued, so exactly "abcdef" is expected.
    ASSERT_TRUE(eventually([&] { return mu.queued() == want; }));
  }
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order.s, "abcdef");
  // All six threads have released, so the lock must be free again.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(FairMutex, CancelledWaiterLeavesQueue) {
  FairMutex mu;
  mu.lock();
  CancellationToken t;
  std::atomic<int> result{-1};
  // lock(t) returns false when the token fires before the lock is granted; -1 marks that no result
  // was written yet.
  std::thread w([&] { result = mu.lock(t) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return mu.queued() == 1; }));
  t.cancel();
  w.join();
  EXPECT_EQ(result.load(), 0);
  mu.unlock();
  // Nobody is left queued: the lock is free again.
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
  // A free lock is taken at once, even with a cancelled token.
  EXPECT_TRUE(mu.lock(t));
  mu.unlock();
}

TEST(FairRwLock, ReaderBehindQueuedWriterWaits) {
  FairRwLock rw;
  // Holding a shared lock makes the writer below queue rather than get in.
  ASSERT_TRUE(rw.try_lock_shared());
  Order order;
  std::thread writer([&] {
    rw.lock();
    order.add('W');
    rw.unlock();
  });
  ASSERT_TRUE(eventually([&] { return rw.queued() == 1; }));
  // A writer is queued: a new reader may not slip past it.
  EXPECT_FALSE(rw.try_lock_shared());
  // An exclusive try_lock fails as well, since a reader holds the lock.
  EXPECT_FALSE(rw.try_lock());
  std::thread reader([&] {
    rw.lock_shared();
    order.add('R');
    rw.unlock_shared();
  });
  // The queue now holds the writer, then the reader; dropping the only shared hold must grant the
  // writer first, giving "WR".
  ASSERT_TRUE(eventually([&] { return rw.queued() == 2; }));
  rw.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_EQ(order.s, "WR");
}

TEST(FairRwLock, ConsecutiveReadersShare) {
  FairRwLock rw;
  // The exclusive hold forces all four readers to queue.
  rw.lock();
  std::atomic<int> inside{0};
  Semaphore leave(0);
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      rw.lock_shared();
      ++inside;
      // Each reader stays inside until released, so inside reaching 4 proves all four held the
      // shared lock at once after the single unlock.
      leave.acquire(CancellationToken());
      rw.unlock_shared();
    });
  }
  ASSERT_TRUE(eventually([&] { return rw.queued() == 4; }));
  rw.unlock();
  EXPECT_TRUE(eventually([&] { return inside == 4; }));
  leave.release(4);
  for (auto& r : readers) r.join();
}

TEST(FairRwLock, CancelledWriterLetsReadersBehindItIn) {
  FairRwLock rw;
  ASSERT_TRUE(rw.try_lock_shared());
  CancellationToken wt;
  std::atomic<int> writer_result{-1};
  // The writer queues behind the held shared lock; the reader started next queues behind the
  // writer.
  std::thread writer([&] { writer_result = rw.lock(wt) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return rw.queued() == 1; }));
  std::atomic<bool> read{false};
  std::thread reader([&] {
    rw.lock_shared();
    read = true;
    rw.unlock_shared();
  });
  ASSERT_TRUE(eventually([&] { return rw.queued() == 2; }));
  // Cancelling the writer must take it out of the queue and let the reader join the existing
  // shared hold, before unlock_shared below.
  wt.cancel();
  writer.join();
  EXPECT_EQ(writer_result.load(), 0);
  EXPECT_TRUE(eventually([&] { return read.load(); }));
  reader.join();
  EXPECT_EQ(rw.queued(), 0u);
  rw.unlock_shared();
  // Only the test thread's shared hold was left and it is gone, so an exclusive try_lock succeeds.
  EXPECT_TRUE(rw.try_lock());
  rw.unlock();
}

TEST(Semaphore, CancellableAcquireAndFifo) {
  Semaphore s(1);
  ASSERT_TRUE(s.try_acquire());
  EXPECT_FALSE(s.try_acquire());
  CancellationToken t;
  std::atomic<int> r{-1};
  // acquire(token, n) asks for n permits and returns false if the token fires first.
  std::thread w([&] { r = s.acquire(t, 1) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return s.queued() == 1; }));
  t.cancel();
  w.join();
  EXPECT_EQ(r.load(), 0);
  Order order;
  std::thread big([&] {
    // Asks for 2 permits while none are free, so it queues first; the request for 1 below queues
    // behind it.
    s.acquire(CancellationToken(), 2);
    order.add('B');
    s.release(2);
  });
  ASSERT_TRUE(eventually([&] { return s.queued() == 1; }));
  std::thread small([&] {
    s.acquire(CancellationToken(), 1);
    order.add('s');
    s.release(1);
  });
  ASSERT_TRUE(eventually([&] { return s.queued() == 2; }));
  s.release(2);  // now 2 free: the big waiter came first and goes first
  big.join();
  small.join();
  EXPECT_EQ(order.s, "Bs");
  // release(2) leaves 2 free; big takes and returns 2, then small takes and returns 1, so 2
  // remain.
  EXPECT_EQ(s.available(), 2u);
}

TEST(Watch, WakesEveryWaiterAndRacesToken) {
  Watch<int> w(0);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      // Each waiter blocks until the value reaches at least 2; set(1) alone must not release any
      // of them.
      if (w.wait_for([](int v) { return v >= 2; }, CancellationToken())) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);
  w.set(1);
  w.set(2);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);

  CancellationToken c;
  c.cancel();
  // An already-cancelled token makes wait_for return false while the predicate does not hold.
  EXPECT_FALSE(w.wait_for([](int v) { return v == 99; }, c));
  EXPECT_FALSE(w.wait_for([](int v) { return v == 99; }, CancellationToken(), 20ms));

  // The receiver starts having seen the current value, so changed() reports only a later set.
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.changed(CancellationToken(), 10ms));
  w.set(3);
  EXPECT_TRUE(rx.changed(CancellationToken(), 10ms));
  EXPECT_EQ(rx.borrow_and_update(), 3);
  // borrow_and_update marked 3 as seen, so no further change is reported.
  EXPECT_FALSE(rx.changed(CancellationToken(), 10ms));
}

TEST(Channel, ReceiveRacesTokenLimitAndClose) {
  Channel<int> ch;
  EXPECT_TRUE(ch.send(1));
  EXPECT_EQ(ch.recv(CancellationToken()), std::optional<int>(1));
  // An empty channel with a 10ms limit yields an empty optional.
  EXPECT_FALSE(ch.recv(CancellationToken(), 10ms));
  CancellationToken t;
  // The cancel comes from another thread after 20ms, so recv is woken while already blocked.
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  EXPECT_FALSE(ch.recv(t));
  c.join();
  ch.send(2);
  // Closing keeps values already sent: 2 is still delivered, and recv returns empty only once it
  // is drained; send returns false after close.
  ch.close();
  EXPECT_FALSE(ch.send(3));
  EXPECT_EQ(ch.recv(CancellationToken()), std::optional<int>(2));
  EXPECT_FALSE(ch.recv(CancellationToken()));
}

}  // namespace
}  // namespace tarn_core::rt
