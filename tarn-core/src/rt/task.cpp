/*
 * Runs jobs on pools of detached threads that start on demand. submit pushes a job and starts a
 * thread when no idle worker can take it. Each worker pulls jobs from the shared deque under one
 * mutex and exits after idle_exit with nothing to do, or once the pool is stopping. Runtime pairs
 * an unbounded task pool with a bounded blocking pool. A process-wide runtime sits behind a mutex,
 * and spawn_or_thread and BlockingJob fall back to threads of their own when none is installed.
 */
#include "tarn_core/rt/task.h"

#include <pthread.h>

#include <atomic>
#include <deque>
#include <exception>
#include <string>
#include <thread>

namespace tarn_core::rt {

namespace {
// Set by each worker and never cleared; on_runtime_thread reads it.
thread_local bool tl_runtime_thread = false;
std::mutex g_current_mutex;
std::shared_ptr<Runtime> g_current;
}  // namespace

namespace detail {

struct Pool::Impl : std::enable_shared_from_this<Pool::Impl> {
  const char* name;
  size_t max_threads;
  Clock::duration idle_exit;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;

  void worker() {
    tl_runtime_thread = true;
    pthread_setname_np(pthread_self(), name);
    std::unique_lock lk(m);
    for (;;) {
      // idle counts only the threads waiting here; submit compares it with the queue length.
      ++idle;
      const bool got = cv.wait_for(lk, idle_exit, [&] { return stopping || !queue.empty(); });
      --idle;
      // A timed-out worker stays when a job arrived at the deadline; stopping ends it even with
      // jobs still queued.
      if (stopping || (!got && queue.empty())) break;
      auto job = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // destroy captures outside the lock
      lk.lock();
    }
    // Decremented under m, so the next submit sees the room and may start a replacement thread.
    --threads;
  }
};

Pool::Pool(const char* name, size_t max_threads, Clock::duration idle_exit)
    : impl_(std::make_shared<Impl>()) {
  impl_->name = name;
  impl_->max_threads = max_threads;
  impl_->idle_exit = idle_exit;
}

// Only signals the workers; they hold Impl through their own shared_ptr.
Pool::~Pool() {
  {
    std::lock_guard lk(impl_->m);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
}

void Pool::submit(std::function<void()> job) {
  bool start_thread = false;
  {
    std::lock_guard lk(impl_->m);
    impl_->queue.push_back(std::move(job));
    // Grow while every thread is busy; a bounded pool queues past its limit.
    if (impl_->idle < impl_->queue.size() &&
        (impl_->max_threads == 0 || impl_->threads < impl_->max_threads)) {
      ++impl_->threads;
      start_thread = true;
    }
  }
  if (start_thread) {
    // Workers hold the pool's state, so a pool destroyed while they run leaves nothing dangling.
    std::thread([impl = impl_] { impl->worker(); }).detach();
  } else {
    impl_->cv.notify_one();
  }
}

}  // namespace detail

Runtime::Runtime(Options options)
    : tasks_("tarn-task", 0, options.idle_exit),
      blocking_("tarn-blocking", options.blocking_threads, options.idle_exit) {}

std::shared_ptr<Runtime> Runtime::create(Options options) {
  return std::make_shared<Runtime>(options);
}

std::shared_ptr<Runtime> current() {
  std::lock_guard lk(g_current_mutex);
  return g_current;
}

void set_current(std::shared_ptr<Runtime> rt) {
  std::lock_guard lk(g_current_mutex);
  g_current = std::move(rt);
}

bool on_runtime_thread() { return tl_runtime_thread; }

namespace detail {

void spawn_or_thread(std::function<void(const CancellationToken&)> job, RuntimeCallers callers) {
  // In Workers mode only calls from a runtime worker go to the runtime; with no current runtime,
  // every caller gets its own thread.
  if (callers == RuntimeCallers::All || on_runtime_thread()) {
    if (auto runtime = current()) {
      (void)runtime->spawn(std::move(job));
      return;
    }
  }
  std::thread([job = std::move(job)] { job(CancellationToken::none()); }).detach();
}

}  // namespace detail

BlockingJob::BlockingJob(std::function<void()> job) {
  if (auto runtime = current()) {
    handle_ = runtime->blocking(std::move(job));
  } else {
    thread_ = std::thread(std::move(job));
  }
}

bool BlockingJob::join() {
  // The thread path always reports true; the handle path reports false when join gave nothing.
  if (thread_.joinable()) thread_.join();
  if (handle_.valid()) {
    auto r = handle_.join();
    handle_ = {};
    return r.has_value();
  }
  return true;
}

std::string failure_text(uint64_t id, const std::exception_ptr& panic) {
  const std::string task = "task " + std::to_string(id);
  // A null panic means the task did not throw.
  if (!panic) return task + " was cancelled";
  try {
    std::rethrow_exception(panic);
  } catch (const std::exception& e) {
    return task + " panicked with message \"" + e.what() + "\"";
  } catch (...) {
  }
  return task + " panicked";
}

}  // namespace tarn_core::rt
