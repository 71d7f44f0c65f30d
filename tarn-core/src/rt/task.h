// The task runtime: a pool that grows on demand for tasks, a bounded pool for blocking file work,
// and handles that can be joined with a time limit or aborted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>

#include "tarn_core/rt/token.h"

namespace tarn_core::rt {

namespace detail {

template <class T>
using Output = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Task numbers, for messages that name a task; unique within the process.
inline std::atomic<uint64_t> next_task_id{1};

template <class T>
struct TaskState {
  const uint64_t id = next_task_id.fetch_add(1, std::memory_order_relaxed);
  std::mutex m;
  std::condition_variable_any cv;
  bool done = false;
  bool aborted = false;
  std::optional<Output<T>> value;
  std::exception_ptr panic;
  CancellationToken token;
};

// Runs jobs on threads; `max_threads` 0 means it grows without bound.
class Pool {
 public:
  Pool(const char* name, size_t max_threads, Clock::duration idle_exit);
  ~Pool();
  void submit(std::function<void()> job);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

template <class F>
decltype(auto) invoke_task(F& f, const CancellationToken& token) {
  if constexpr (std::is_invocable_v<F&, const CancellationToken&>) {
    return f(token);
  } else {
    return f();
  }
}

template <class F>
using TaskResult = std::conditional_t<std::is_invocable_v<F&, const CancellationToken&>,
                                      std::invoke_result<F&, const CancellationToken&>,
                                      std::invoke_result<F&>>::type;

}  // namespace detail

// The runtime's own description of a task that ended without a value: "task {} panicked with
// message {}", "task {} panicked" or, when it did not throw (it was dropped or aborted), "task {}
// was cancelled".
std::string failure_text(uint64_t id, const std::exception_ptr& panic);

template <class T>
class JoinHandle {
 public:
  using Output = detail::Output<T>;
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool is_finished() const {
    std::lock_guard lk(st_->m);
    return st_->done;
  }

  // Waits for the task. Empty once it was aborted, or when it threw.
  std::optional<Output> join() { return join_until(std::nullopt); }

  // Waits at most `limit`. Empty when the limit passed (the task goes on), or it was aborted or threw.
  std::optional<Output> join_for(Clock::duration limit) { return join_until(Clock::now() + limit); }

  // Cancels the task's token and stops every waiter; the task itself ends when it next looks.
  void abort() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      st_->aborted = true;
    }
    st_->cv.notify_all();
    st_->token.cancel();
  }

  const CancellationToken& token() const { return st_->token; }

  uint64_t id() const { return st_->id; }
  // What the task threw, once it has ended by throwing; null otherwise.
  std::exception_ptr panic() const {
    std::lock_guard lk(st_->m);
    return st_->panic;
  }
  // Why join() gave nothing, as failure_text words it.
  std::string failure() const { return failure_text(id(), panic()); }

 private:
  std::optional<Output> join_until(std::optional<Clock::time_point> deadline) {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->m);
    auto ready = [&] { return st_->done || st_->aborted; };
    if (deadline) {
      st_->cv.wait_until(lk, *deadline, ready);
    } else {
      st_->cv.wait(lk, ready);
    }
    if (st_->aborted || !st_->done || !st_->value) return std::nullopt;
    if constexpr (std::is_copy_constructible_v<Output>) {
      return st_->value;
    } else {
      return std::move(st_->value);
    }
  }

  std::shared_ptr<detail::TaskState<T>> st_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Options {
    size_t blocking_threads = 64;
    Clock::duration idle_exit = std::chrono::seconds(10);
  };
  static std::shared_ptr<Runtime> create() { return create(Options{}); }
  static std::shared_ptr<Runtime> create(Options options);

  // Runs `f` (taking the handle's token, or nothing) as a task.
  template <class F>
  auto spawn(F f) {
    return launch(tasks_, std::move(f), CancellationToken());
  }
  // Same, with the handle's token a child of `parent`.
  template <class F>
  auto spawn(const CancellationToken& parent, F f) {
    return launch(tasks_, std::move(f), parent.child());
  }
  // Runs `f` on the bounded blocking pool.
  template <class F>
  auto blocking(F f) {
    return launch(blocking_, std::move(f), CancellationToken());
  }

  explicit Runtime(Options options);

 private:
  template <class F>
  auto launch(detail::Pool& pool, F f, CancellationToken token) {
    using T = detail::TaskResult<F>;
    auto st = std::make_shared<detail::TaskState<T>>();
    st->token = std::move(token);
    pool.submit([st, f = std::move(f)]() mutable {
      std::optional<detail::Output<T>> out;
      std::exception_ptr panic;
      try {
        if constexpr (std::is_void_v<T>) {
          detail::invoke_task(f, st->token);
          out.emplace();
        } else {
          out.emplace(detail::invoke_task(f, st->token));
        }
      } catch (...) {
        panic = std::current_exception();
      }
      {
        std::lock_guard lk(st->m);
        st->value = std::move(out);
        st->panic = panic;
        st->done = true;
      }
      st->cv.notify_all();
    });
    return JoinHandle<T>(st);
  }

  detail::Pool tasks_;
  detail::Pool blocking_;
};

// The process-wide runtime; absent unless the application (or a test) installed one.
std::shared_ptr<Runtime> current();

// Runs `f` on the current runtime's blocking pool and waits for it; inline when there is no runtime.
// Empty when the job threw; `failure`, when given, then holds the runtime's description of why.
template <class F>
auto run_on_blocking_pool(F f, std::string* failure = nullptr) -> std::optional<decltype(f())> {
  auto runtime = current();
  if (!runtime) return f();
  auto handle = runtime->blocking(std::move(f));
  auto out = handle.join();
  if (!out && failure) *failure = handle.failure();
  return out;
}
void set_current(std::shared_ptr<Runtime> rt);
// Whether the calling thread is one of a runtime's workers.
bool on_runtime_thread();

// Which callers spawn_or_thread sends to the runtime.
enum class RuntimeCallers {
  All,
  // Only its own workers; any other caller gets a thread of its own.
  Workers,
};

namespace detail {
void spawn_or_thread(std::function<void(const CancellationToken&)> job, RuntimeCallers callers);
}

// Runs `f` (taking a token, or nothing) as a task on the current runtime, or on a detached thread
// of its own when there is none (tests build services without one); on that thread the token never
// fires. Throws std::system_error, as std::thread does, when the thread cannot start.
template <class F>
void spawn_or_thread(F f, RuntimeCallers callers = RuntimeCallers::All) {
  detail::spawn_or_thread([f = std::move(f)](const CancellationToken& token) mutable { detail::invoke_task(f, token); },
                          callers);
}

// The joinable companion of spawn_or_thread, for work its owner waits for before it goes: runs the
// job on the current runtime's blocking pool, or on a thread of its own when there is none.
class BlockingJob {
 public:
  BlockingJob() = default;
  explicit BlockingJob(std::function<void()> job);
  // Waits for the job; false when it ended without finishing (the runtime dropped it).
  bool join();

 private:
  std::thread thread_;
  JoinHandle<void> handle_;
};

}  // namespace tarn_core::rt
