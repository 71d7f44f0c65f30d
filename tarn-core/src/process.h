// Child processes: commands, their start, and the job every engine child joins.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn_core/errors.h"
#include "tarn_core/rt/token.h"

namespace tarn_core::process {

// Where one standard stream of the child goes.
enum class Stdio { Inherit, Null, Pipe };

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove;
  bool env_clear = false;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // An open file descriptor to use for stdout/stderr instead of the modes above (e.g. an engine log).
  std::optional<int> stdout_fd;
  std::optional<int> stderr_fd;
  bool kill_on_drop = false;
  bool no_window = false;  // Windows only: no console window; nothing to do here

  explicit Command(std::filesystem::path p) : program(std::move(p)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

// A regular file (links followed) with the execute bit for this process.
bool is_executable_file(const std::filesystem::path& path);

// The first `name` in the colon-separated folders of `path_value` that is a regular file with the
// execute bit (links followed), or the empty text. `relative_entries` false passes over folders that
// are not absolute, the empty entry (the current folder) among them.
std::string find_executable(const std::string& name, std::string_view path_value, bool relative_entries);

// The engine command: no console window, killed when its owner drops the child.
Command engine_command(const std::filesystem::path& program);

// How a waited-for child ended.
struct ExitStatus {
  std::optional<int> code;    // exit code when it exited
  std::optional<int> signal;  // signal number when a signal ended it
  bool success() const { return code && *code == 0; }
};

// A started child. Pipes are plain blocking file descriptors owned by the child object; read them
// from a task or a blocking-pool thread. Destroying a running child with kill_on_drop kills it.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t id() const;
  // -1 when that stream was not piped, or was taken.
  int stdout_fd() const;
  int stderr_fd() const;
  // Takes ownership of a pipe (the caller closes it).
  int take_stdout();
  int take_stdin();

  // Reaps the child if it has ended; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits until it ends, at most `limit` when given; empty when the limit passed or `token` fired.
  std::optional<ExitStatus> wait(const rt::CancellationToken& token,
                                 std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // Waits as wait() does but leaves an ended child unreaped, so its id and its process group stay
  // its own until then; true once it has ended.
  bool wait_ended(const rt::CancellationToken& token,
                  std::optional<std::chrono::steady_clock::duration> limit = std::nullopt);
  // SIGKILL to every process left in the child's own group; false once the child has been reaped.
  bool kill_group();
  // SIGKILL to the process itself (not its tree); nothing once it has been reaped.
  void kill();
  // Sends `sig` to the process itself; false once it has been reaped (or the signal failed).
  bool send_signal(int sig);
  bool reaped() const;

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);

 private:
  friend Result<Child> spawn(const Command& cmd);
  void mark_assigned();
  std::unique_ptr<Impl> impl_;
};

// Starts `cmd` outside the job (device queries, the update script's own start).
Result<Child> start(const Command& cmd);

// Starts `cmd` and puts the child into the application's job at once. Returns the system's error
// from the start unchanged; a failed assignment does not fail the call.
Result<Child> spawn(const Command& cmd);

// Every descendant of `pid` found in /proc, deepest first (children of children before their parents).
std::vector<pid_t> descendants(pid_t pid);

// Kills the child's whole tree: the tree is frozen, its descendants killed deepest first, then the
// child itself. A descendant is signalled only through a pidfd taken while it is still the process
// seen in /proc, so no reused pid is ever hit. Blocks briefly (reads /proc); nothing once reaped.
// The caller still waits for the child.
void kill_tree(Child& child);

// In a forked child, before exec or in place of it: every signal handler back to its default (those in
// `ignored` ignored instead) and no signal blocked, so nothing of the parent's handling carries over.
// Async-signal-safe: it only calls sigaction and sigprocmask.
void reset_signals_in_child(std::initializer_list<int> ignored = {});

}  // namespace tarn_core::process
