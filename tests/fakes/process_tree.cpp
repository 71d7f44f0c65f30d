// Starts children and grandchildren, then sleeps; each process appends "<role> <pid>" to the pid file.
//   tarn-fake-tree --pids FILE [--children N] [--grandchildren M] [--escape] [--ignore-term]
// --escape: every child also starts a daemon that leaves the session (setsid) through a parent that
// exits at once, so the daemon is orphaned and in no group of ours.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_pids;

void note(const char* role) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s %d\n", role, static_cast<int>(getpid()));
  int fd = open(g_pids.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    (void)!write(fd, line, static_cast<size_t>(n));
    close(fd);
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  int children = 2, grandchildren = 2;
  bool escape = false, ignore_term = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pids" && i + 1 < argc) g_pids = argv[++i];
    else if (a == "--children" && i + 1 < argc) children = std::atoi(argv[++i]);
    else if (a == "--grandchildren" && i + 1 < argc) grandchildren = std::atoi(argv[++i]);
    else if (a == "--escape") escape = true;
    else if (a == "--ignore-term") ignore_term = true;
  }
  if (g_pids.empty()) {
    std::fprintf(stderr, "usage: tarn-fake-tree --pids FILE [--children N] [--grandchildren M] [--escape] [--ignore-term]\n");
    return 2;
  }
  if (ignore_term) signal(SIGTERM, SIG_IGN);  // inherited by every fork below
  note("root");
  for (int c = 0; c < children; ++c) {
    if (fork() != 0) continue;
    note("child");
    for (int g = 0; g < grandchildren; ++g) {
      if (fork() == 0) {
        note("grandchild");
        sleep_forever();
      }
    }
    if (escape && fork() == 0) {
      setsid();
      if (fork() == 0) {
        note("escaped");
        sleep_forever();
      }
      _exit(0);
    }
    sleep_forever();
  }
  sleep_forever();
}
