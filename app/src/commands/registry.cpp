/*
 * The registry keeps one entry per handled command, pairing a pointer into the command index with
 * its handler. add checks each handler against the index, and run answers one request, sending
 * TaskPool handlers to the blocking pool and running the other kinds on the calling thread.
 * dispatcher shares the registry with the shell through two lambdas.
 */
#include "commands/registry.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "commands/answer.h"
#include "commands/args.h"
#include "tarn_core/rt/task.h"

namespace tarn_lib::commands {

using tarn_shell::CommandAnswer;

// The checks run in order: is the name indexed, does the kind match, is it already handled. Only a
// name that passes all three is stored, and its entry points at the static index row.
void Registry::add(std::string_view name, Kind kind, Handler handler) {
  const CommandInfo* info = find_command(name);
  if (!info) throw std::logic_error("command not in the index: " + std::string(name));
  if (info->kind != kind) throw std::logic_error("command registered with another kind than the index's: " + std::string(name));
  if (find(name)) throw std::logic_error("command handled twice: " + std::string(name));
  entries_.push_back({info, std::move(handler)});
}

// In the order of add, one name per entry.
std::vector<std::string_view> Registry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.info->name);
  return out;
}

const CommandInfo* Registry::handled(std::string_view name) const {
  const Entry* e = find(name);
  return e ? e->info : nullptr;
}

const Registry::Entry* Registry::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.info->name == name) return &e;
  }
  return nullptr;
}

CommandAnswer Registry::run(tarn_shell::Shell& shell, const std::string& name, const std::string& body,
                            const tarn_core::rt::CancellationToken& token) const {
  const Entry* e = find(name);
  if (!e) return CommandAnswer::error("Command " + name + " not found");
  const Args args(name, body);
  const Call call{shell, name, args, token};
  // Every kind except TaskPool runs the handler on this thread, TaskOwnPoolStep included.
  if (e->info->kind != Kind::TaskPool) return answer(*e->info, e->handler(call));
  // The task keeps its thread while it waits; the task pool grows, so that costs a thread, not a stall.
  std::string failure;
  // The handler runs on the blocking pool while this task waits. Call still refers to this frame,
  // which stays alive until the wait ends.
  auto out = tarn_core::rt::run_on_blocking_pool([&] { return e->handler(call); }, &failure);
  // With no result, failure holds the text to answer.
  if (!out) return CommandAnswer::error(failure);
  return answer(*e->info, std::move(*out));
}

tarn_shell::Dispatcher dispatcher(std::shared_ptr<const Registry> registry, tarn_core::rt::CancellationToken tasks) {
  tarn_shell::Dispatcher d;
  // Each lambda holds its own copy of the shared pointer, so the registry lives as long as the
  // dispatcher does.
  d.kind = [registry](std::string_view name) -> std::optional<tarn_shell::CommandKind> {
    const CommandInfo* info = registry->handled(name);
    if (!info) return std::nullopt;
    return info->kind == Kind::AtOnce ? tarn_shell::CommandKind::AtOnce : tarn_shell::CommandKind::Task;
  };
  d.run = [registry](tarn_shell::Shell& shell, const std::string& name, const std::string& body,
                     const tarn_core::rt::CancellationToken& token) { return registry->run(shell, name, body, token); };
  d.tasks = std::move(tasks);
  return d;
}

}  // namespace tarn_lib::commands
