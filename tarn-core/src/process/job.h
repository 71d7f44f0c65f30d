// The application's job: every child put into it ends when Tarn ends, however Tarn ends.
//
// Linux has no job objects. The job is a small guard process forked on first use that holds one end
// of a socket pair; Tarn holds the other, close-on-exec. Tarn tells the guard every child it assigns
// and every child it is about to reap. When Tarn ends in any way (SIGKILL included) the kernel closes
// Tarn's end, and the guard kills every tracked child, its process group, and every descendant, then
// exits. Job children are started as child subreapers, so a grandchild that leaves its group and whose
// parent exits is re-parented to the job child and stays findable in its tree.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tarn_core::process::job {

struct Job {
  pid_t guard = -1;
  int channel = -1;              // Tarn's end of the socket pair to the guard
  bool kills_on_close = false;   // false when the guard never confirmed it was running
};

// The process-wide job, created on first use and kept until the process ends.
class LazyJob {
 public:
  // Creates the job once; a second caller waits for the first one's result.
  const std::optional<Job>& get();
};

extern LazyJob JOB;

// Puts `pid` into the job. Never fails from the caller's view: a failure is only logged at DEBUG.
void assign(pid_t pid);

// Takes `pid` out of the job; called before the child is reaped so the guard never kills a reused pid.
void release(pid_t pid);

}  // namespace tarn_core::process::job
