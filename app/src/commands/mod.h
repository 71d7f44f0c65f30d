// The command layer: the index of every command the page may call, the dispatcher the shell is
// given, argument reading by key, the JSON answers and the blocking-pool helper.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/state.h"
#include "errors.h"
#include "rt/task.h"
#include "shell/app.h"

namespace tarn_lib::commands {

// How a command runs. The last two are tasks too; they say where their file work goes.
enum class Kind {
  AtOnce,           // answered on the shell's serial thread
  Task,             // answered from a task
  TaskPool,         // a task whose file work goes through `blocking`
  TaskOwnPoolStep,  // a task with one step of its own on the blocking pool
};

struct CommandInfo {
  std::string_view name;
  Kind kind;
};

// Every command of the application, in one table.
std::span<const CommandInfo> command_index();
// Exact, case-sensitive match of the whole name.
const CommandInfo* find_command(std::string_view name);

// The arguments of one request, read by key. Every reader's error is the whole message the page
// gets: "invalid args `{key}` for command `{command}`: {detail}".
class Args {
 public:
  // `body` as the page sent it; empty is an empty object. A body that is not JSON or has a
  // repeated key fails only when a key is read, so commands without arguments ignore it.
  Args(std::string command, std::string_view body);
  ~Args();
  Args(Args&&) noexcept;
  Args& operator=(Args&&) noexcept;

  tarn_core::Result<std::string> string(std::string_view key) const;
  // Missing and null are both none.
  tarn_core::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  tarn_core::Result<bool> boolean(std::string_view key) const;
  tarn_core::Result<std::vector<std::string>> strings(std::string_view key) const;
  // Any JSON value, null included; only a missing key fails.
  tarn_core::Result<nlohmann::ordered_json> value(std::string_view key) const;

  const std::string& command() const { return command_; }

 private:
  struct Parsed;
  // The value under `key`, or the error for a missing, repeated or unreadable key.
  tarn_core::Result<const nlohmann::ordered_json*> lookup(std::string_view key, bool required) const;
  tarn_core::Error invalid(std::string_view key, std::string_view detail) const;

  std::string command_;
  std::unique_ptr<Parsed> parsed_;
};

// One request as a handler sees it.
struct Call {
  tarn_shell::App& app;
  const std::string& name;
  const Args& args;
  const tarn_core::rt::CancellationToken& token;

  // The application state; an error message when the shell holds none.
  tarn_core::Result<std::shared_ptr<AppState>> state() const;
};

using Handler = std::function<tarn_shell::CommandAnswer(const Call&)>;

// Each area adds its handlers; a name outside the index is a programming error and throws.
class Handlers {
 public:
  void add(std::string_view name, Handler handler);
  const Handler* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string_view, Handler>> handlers_;
};

// The handlers built so far; an indexed command without one is answered as unknown.
const Handlers& handlers();

// The dispatcher: the command's state, its arguments by key, then its answer. Unknown names and
// indexed commands without a handler get "Command {} not found".
tarn_shell::CommandAnswer invoke_handler(tarn_shell::App& app, const std::string& name,
                                         const std::string& body,
                                         const tarn_core::rt::CancellationToken& token);
// What the shell is given: the kind of each handled command and invoke_handler.
tarn_shell::Dispatcher dispatcher();

// Inside a handler: the value of a Result whose error is already the page's message, or that
// message as the answer.
#define TARN_ANSWER_TRY(expr)                                                       \
  ({                                                                                \
    auto tarn_answer_try_ = (expr);                                                 \
    if (!tarn_answer_try_.ok())                                                     \
      return ::tarn_shell::CommandAnswer::error(tarn_answer_try_.error().message()); \
    std::move(tarn_answer_try_).value();                                            \
  })

// Results written as compact JSON; a result the writer cannot write answers its description.
tarn_shell::CommandAnswer answer(const nlohmann::ordered_json& result);
tarn_shell::CommandAnswer answer_null();

// The two ways an error of the core becomes the message; the third is a text already at hand.
inline std::string whole_chain(const tarn_core::Error& e) { return e.full(); }
inline std::string outermost(const tarn_core::Error& e) { return e.message(); }

// "task {} panicked with message {}", "task {} panicked" or "task {} was cancelled".
std::string task_failure(uint64_t id, const std::exception_ptr& panic);

// Runs `f` (returning Result<T>) on the blocking pool and waits for it. The error, when there is
// one, carries exactly the message to answer: the whole chain of the closure's error, or the
// runtime's description of a failed task. Without a runtime (tests) `f` runs here. The waiting
// task keeps its thread; the task pool grows, so that costs a thread, not a stall.
template <class F>
auto blocking(F f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto whole = [](R r) -> R {
    if (r.ok()) return r;
    return tarn_core::Error(whole_chain(r.error()));
  };
  auto rt = tarn_core::rt::current();
  if (!rt) return whole(f());
  auto handle = rt->blocking(std::move(f));
  auto out = handle.join();
  if (!out) return tarn_core::Error(task_failure(handle.id(), handle.panic()));
  return whole(std::move(*out));
}

}  // namespace tarn_lib::commands
