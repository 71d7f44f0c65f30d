// The command registry: the index of every command the page may call with the way each runs, the
// handlers the areas register against it, and the dispatcher the shell is given.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "errors.h"
#include "rt/token.h"
#include "shell/shell.h"

namespace tarn_lib::commands {

class Args;

// How a command runs.
enum class Kind {
  AtOnce,           // answered on the shell's serial thread
  Task,             // answered from a task
  TaskPool,         // a task whose whole work runs on the blocking pool
  TaskOwnPoolStep,  // a task that puts one step of its own on the blocking pool
};

// How much of an error's chain a failing command answers.
enum class ErrorText {
  Outermost,   // the outermost message; a plain message is answered as it stands
  WholeChain,  // every message, outermost first, joined by ": "
};

struct CommandInfo {
  std::string_view name;
  Kind kind;
  // A blocking-pool task's failure comes from file work, whose causes the page shows.
  ErrorText errors;

  constexpr CommandInfo(std::string_view n, Kind k)
      : CommandInfo(n, k, k == Kind::TaskPool ? ErrorText::WholeChain : ErrorText::Outermost) {}
  constexpr CommandInfo(std::string_view n, Kind k, ErrorText e) : name(n), kind(k), errors(e) {}
};

// Every command of the application, in one table.
std::span<const CommandInfo> command_index();
// Exact, case-sensitive match of the whole name.
const CommandInfo* find_command(std::string_view name);

// One request as a handler sees it.
struct Call {
  tarn_shell::Shell& shell;
  const std::string& name;
  const Args& args;
  const tarn_core::rt::CancellationToken& token;
};

// The result as JSON (null when the command has none), or the error the page is told about.
using Handler = std::function<tarn_core::Result<nlohmann::ordered_json>(const Call&)>;

// The handlers of the commands built so far; an indexed command without one is answered as unknown.
class Registry {
 public:
  // A name outside the index, a kind other than the index's or a second handler for a name is a
  // programming error and throws std::logic_error.
  void add(std::string_view name, Kind kind, Handler handler);

  // The names with a handler, in the order they were added.
  std::vector<std::string_view> names() const;
  // The index entry of a command with a handler; null for any other name.
  const CommandInfo* handled(std::string_view name) const;

  // One request: its arguments by key, then its answer. A TaskPool command runs on the blocking
  // pool and waits there. Unknown names get "Command {} not found".
  tarn_shell::CommandAnswer run(tarn_shell::Shell& shell, const std::string& name, const std::string& body,
                                const tarn_core::rt::CancellationToken& token) const;

 private:
  struct Entry {
    const CommandInfo* info;
    Handler handler;
  };
  const Entry* find(std::string_view name) const;

  std::vector<Entry> entries_;
};

// What the shell is given: the kind of each handled command and the registry's run. Every task's
// token is a child of `tasks`.
tarn_shell::Dispatcher dispatcher(std::shared_ptr<const Registry> registry, tarn_core::rt::CancellationToken tasks);

}  // namespace tarn_lib::commands
