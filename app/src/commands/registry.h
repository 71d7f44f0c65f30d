// The command registry: the handlers the areas register against the command index, and the
// dispatcher the shell is given.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/index.h"
#include "shell/shell.h"
#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_lib::commands {

class Args;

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
