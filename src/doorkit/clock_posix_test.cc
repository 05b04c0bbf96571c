#include "doorkit/clock_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

namespace doorkit {
namespace {

void nothing(int) {}

TEST(PosixClock, SleepLastsItsWholeTimeThroughASignal) {
  // A handler without SA_RESTART, as the door installs them, so the sleep
  // really is interrupted.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = nothing;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  timer_t timer;
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGUSR1;
  ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &ev, &timer), 0);
  itimerspec when{};
  when.it_value.tv_nsec = 5'000'000;
  when.it_interval.tv_nsec = 5'000'000;  // several interruptions
  ASSERT_EQ(timer_settime(timer, 0, &when, nullptr), 0);

  PosixClock clock;
  int64_t start = clock.now_ms();
  clock.sleep_ms(60);
  int64_t slept = clock.now_ms() - start;
  timer_delete(timer);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 60);  // never short; how long over is not this test's business
}

TEST(PosixClock, NonPositiveSleepReturnsAndTimeNeverGoesBack) {
  PosixClock clock;
  int64_t a = clock.now_ms();
  clock.sleep_ms(0);
  clock.sleep_ms(-5);
  EXPECT_GE(clock.now_ms(), a);
}

}  // namespace
}  // namespace doorkit
