#include "sendfile/one_cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace sendfile {
namespace {

TEST(OneCpuRule, SpreadsOnlyPastATenthOfTheWindowSpentWaiting) {
  struct Case {
    uint64_t waited_ns;
    int64_t window_ms;
    bool spread;
  } const cases[] = {
      {0, 100, false},          {4'000'000, 100, false},  // taking turns beside the terminal
      {10'000'000, 100, false},                           // a tenth exactly
      {10'001'000, 100, true},  {24'000'000, 100, true},  // streaming a large icon
      {30'000'000, 300, false}, {1'000'000, 0, false},    // no window yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(waited_too_long(c.waited_ns, c.window_ms), c.spread)
        << c.waited_ns << " ns in " << c.window_ms << " ms";
}

// What a kept process starts shares its one CPU, and spreading gives both
// back every CPU they had, and the keeper its usual policy. Run in a child of its own: keeping pins
// the process that asks.
TEST(OneCpu, WhatStartsAfterKeepingSharesTheCpuUntilSpread) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2 || access("/proc/self/schedstat", R_OK) != 0)
    GTEST_SKIP() << "one CPU, or no schedstat: nothing to keep";
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    OneCpu cpu = OneCpu::settle(0);
    if (!cpu.kept()) _exit(1);
    int gate[2];
    if (pipe(gate) != 0) _exit(2);
    const pid_t started = fork();
    if (started == 0) {
      char byte = 0;
      close(gate[1]);
      _exit(read(gate[0], &byte, 1) >= 0 ? 0 : 1);
    }
    close(gate[0]);
    cpu_set_t mask;
    if (sched_getaffinity(started, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) != 1) _exit(3);
    // The one that waits for the other's burst is this process, not sz.
    cpu.take_turns();
    if (sched_getscheduler(0) != SCHED_BATCH || sched_getscheduler(started) != SCHED_OTHER)
      _exit(8);
    // Within a window nothing is looked at, however long it was.
    cpu.look(started, 1);
    if (!cpu.kept()) _exit(4);
    cpu.spread(started);
    if (cpu.kept()) _exit(5);
    if (sched_getscheduler(0) != SCHED_OTHER) _exit(9);
    if (sched_getaffinity(started, sizeof mask, &mask) != 0 || !CPU_EQUAL(&mask, &allowed))
      _exit(6);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || !CPU_EQUAL(&mask, &allowed)) _exit(7);
    close(gate[1]);
    int status = 0;
    waitpid(started, &status, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 not kept, 2 no pipe, 3 not sharing, 4 spread too early, "
                                       "5 still kept, 6 sz not spread, 7 not spread, 8 not taking "
                                       "turns, 9 still waiting for sz";
}

}  // namespace
}  // namespace sendfile
