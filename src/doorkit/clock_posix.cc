#include "doorkit/clock_posix.h"

#include <errno.h>
#include <time.h>

#include "doorkit/posix_io.h"

namespace doorkit {

int64_t PosixClock::now_ms() { return mono_ms(); }

void PosixClock::sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_sec += 1;
    until.tv_nsec -= 1'000'000'000;
  }
  // An absolute deadline, so each restart after EINTR sleeps only the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace doorkit
