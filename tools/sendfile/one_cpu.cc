#include "sendfile/one_cpu.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace sendfile {

namespace {

// Measured on 300 icons of 4 KB and on 290 of 110 KB over loopback: taking
// turns, SENDFILE waited for its shared CPU 0.4 % of the time 2 ms from the
// terminal and 3 to 7 % right beside it; streaming, 24 %.
constexpr int64_t kWindowMs = 100;
constexpr uint64_t kMostWaitPerMille = 100;

}  // namespace

bool waited_too_long(uint64_t waited_ns, int64_t window_ms) {
  if (window_ms <= 0) return false;
  return waited_ns / 1000 > static_cast<uint64_t>(window_ms) * kMostWaitPerMille;
}

OneCpu OneCpu::settle(int64_t now_ms) {
  OneCpu one;
  if (sched_getaffinity(0, sizeof one.allowed_, &one.allowed_) != 0 || CPU_COUNT(&one.allowed_) < 2)
    return one;
  // Without its own waits in sight the pair could not tell when to spread:
  // it stays where the system puts it.
  one.schedstat_.reset(open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC));
  const int64_t waited = one.waited_ns();
  const int cpu = sched_getcpu();
  if (waited < 0 || cpu < 0) return one;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  if (sched_setaffinity(0, sizeof here, &here) != 0) return one;
  one.kept_ = true;
  one.waited_at_look_ = waited;
  one.looked_at_ = now_ms;
  return one;
}

void OneCpu::take_turns() {
  if (!kept_ || batch_ || sched_getscheduler(0) != SCHED_OTHER) return;
  const sched_param none{};
  batch_ = sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

void OneCpu::look(pid_t sz, int64_t now_ms) {
  if (!kept_ || now_ms - looked_at_ < kWindowMs) return;
  const int64_t waited = waited_ns();
  if (waited < 0) {
    spread(sz);
    return;
  }
  const int64_t window = now_ms - looked_at_;
  const auto in_window = static_cast<uint64_t>(waited - waited_at_look_);
  looked_at_ = now_ms;
  waited_at_look_ = waited;
  if (waited_too_long(in_window, window)) spread(sz);
}

void OneCpu::spread(pid_t sz) {
  if (!kept_) return;
  kept_ = false;
  if (sz > 0) sched_setaffinity(sz, sizeof allowed_, &allowed_);
  sched_setaffinity(0, sizeof allowed_, &allowed_);
  if (batch_) {
    const sched_param none{};
    sched_setscheduler(0, SCHED_OTHER, &none);
    batch_ = false;
  }
}

// /proc/self/schedstat: time on the CPU, time waiting for it (both in ns),
// and how many times it ran.
int64_t OneCpu::waited_ns() const {
  if (!schedstat_) return -1;
  char text[96];
  const ssize_t n = pread(schedstat_.get(), text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);
  if (end == text || *end != ' ') return -1;
  const char* waited = end + 1;
  const unsigned long long ns = std::strtoull(waited, &end, 10);
  if (end == waited) return -1;
  return static_cast<int64_t>(ns);
}

}  // namespace sendfile
