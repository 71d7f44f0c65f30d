// The command index: every command the page may call, with the way each runs and how much of its
// errors it answers.
#pragma once

#include <span>
#include <string_view>

namespace tarn_lib::commands {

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

}  // namespace tarn_lib::commands
