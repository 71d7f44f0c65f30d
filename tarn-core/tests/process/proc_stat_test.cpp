/*
 * Tests proc_stat::parse on stat lines built field by field, then read() on this process, a zombie
 * child, the same child once reaped, and pids 0 and -1. The parse table is checked field by field,
 * and ended() is checked against state 'Z'.
 */
#include "tarn_core/process/proc_stat.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace tarn_core::process::proc_stat {
namespace {

// A stat line as the kernel writes it: fields 4 to 52 after "pid (name) state", the start time
// (field 22) 98765, ending in a line feed.
std::string line(const std::string& head, const std::string& ppid = "1", const std::string& start = "98765",
                 int fields_after_state = 49) {
  // Field 4 carries ppid, 5 is 4321, 7 is -1, 22 carries start, and every other field holds its
  // own number. With 49 fields the line covers 4 to 52. With 19 it ends at field 22, so the start
  // time comes last. With 18 it stops at 21, one field before the start time.
  std::string out = head;
  for (int field = 4; field < 4 + fields_after_state; ++field) {
    out += ' ';
    out += field == 4 ? ppid : field == 5 ? "4321" : field == 22 ? start : field == 7 ? "-1" : std::to_string(field);
  }
  return out + "\n";
}

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesis) {
  struct Case {
    const char* why;
    std::string text;
    std::optional<Stat> want;
  };
  // Parsing goes from the last ")", so a name holding spaces and parentheses still parses. After
  // it must come exactly one space and a one-letter state. The pid and parent must be numbers and
  // the start time non-negative; anything else gives nullopt.
  const Case cases[] = {
      {"a plain line", line("1234 (tarn) S"), Stat{1234, 'S', 1, 4321, 98765}},
      {"a name with spaces and parentheses", line("77 (a) b (c)) R"), Stat{77, 'R', 1, 4321, 98765}},
      {"a zombie", line("5 (gone) Z"), Stat{5, 'Z', 1, 4321, 98765}},
      {"the start time last, before the line feed", line("9 (x) S", "1", "98765", 19), Stat{9, 'S', 1, 4321, 98765}},
      {"no line feed at the end", line("9 (x) S").substr(0, line("9 (x) S").size() - 1), Stat{9, 'S', 1, 4321, 98765}},
      {"a line cut before the start time", line("9 (x) S", "1", "98765", 18), std::nullopt},
      {"no name", "1234 tarn S 1 2 3", std::nullopt},
      {"a parent that is not a number", line("9 (x) S", "one"), std::nullopt},
      {"a negative start time", line("9 (x) S", "1", "-5"), std::nullopt},
      {"a state of two letters", line("9 (x) SS"), std::nullopt},
      {"two spaces after the name", line("9 (x)  S"), std::nullopt},
      {"a pid that is not a number", line("x9 (x) S"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = parse(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->pid, c.want->pid);
    EXPECT_EQ(got->state, c.want->state);
    EXPECT_EQ(got->ppid, c.want->ppid);
    EXPECT_EQ(got->pgrp, c.want->pgrp);
    EXPECT_EQ(got->start_time, c.want->start_time);
    EXPECT_EQ(got->ended(), c.want->state == 'Z');
  }
}

TEST(ProcStat, ReadsLiveEndedAndVanishedProcesses) {
  // Reading this process again must give the same start time, since a running process's start time
  // never changes.
  const auto self = read(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid, getpid());
  EXPECT_EQ(self->ppid, getppid());
  EXPECT_EQ(self->pgrp, getpgrp());
  EXPECT_FALSE(self->ended());
  EXPECT_EQ(read(getpid())->start_time, self->start_time);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves at once through _exit, skipping the parent's atexit handlers and test state.
  if (child == 0) _exit(0);
  // Ended and not yet waited for, it is a zombie; once reaped, it is gone.
  EXPECT_TRUE(tarn_test::eventually([&] {
    const auto st = read(child);
    return st && st->ended() && st->ppid == getpid();
  }));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(read(child).has_value());

  EXPECT_FALSE(read(0).has_value());
  EXPECT_FALSE(read(-1).has_value());
}

}  // namespace
}  // namespace tarn_core::process::proc_stat
