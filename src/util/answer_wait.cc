#include "util/answer_wait.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace util {

bool spare_cpu() {
  static const int cpus = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }();
  static int64_t looked_at = -1;
  static bool spare = false;
  const int64_t now = mono_ms();
  if (cpus > 1 && (looked_at < 0 || now - looked_at >= 100)) {
    looked_at = now;
    spare = false;
    // The fourth field is "runnable/total" (this process among the runnable).
    char text[128] = {};
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t n = read(fd, text, sizeof text - 1);
      close(fd);
      double avg[3];
      int runnable = 0;
      if (n > 0 && std::sscanf(text, "%lf %lf %lf %d/", &avg[0], &avg[1], &avg[2], &runnable) == 4)
        spare = runnable < cpus;
    }
  }
  return spare;
}

AnswerWait::AnswerWait(int64_t (*clock)(), bool (*may_stay_awake)())
    : clock_(clock), may_stay_awake_(may_stay_awake) {}

void AnswerWait::handed_to(Peer peer) {
  if (may_stay_awake_()) peers_[peer].handed_at = clock_();
}

void AnswerWait::heard_from(Peer peer) {
  Awaited& p = peers_[peer];
  if (p.handed_at < 0) return;
  p.answers[1] = p.answers[0];
  p.answers[0] = clock_() - p.handed_at;
  p.handed_at = -1;
}

AnswerWait::Awake AnswerWait::next_awake() const {
  // A caller who answers slower than waking costs: a wake-up is lost in
  // their round trip, and the child's answer is waited for asleep too.
  if (!peers_[kLine].fast()) return {};
  Awake awake;
  for (const Awaited& p : peers_) {
    if (p.handed_at < 0 || !p.fast()) continue;
    // Answers of two kinds take turns (a file's header, then its end), so
    // the sooner of the last two is when the next may come.
    const int64_t due = p.handed_at + std::min(p.answers[0], p.answers[1]);
    const int64_t from = std::max(p.handed_at, due - kLeadUs);
    awake.from = awake.until == 0 ? from : std::min(awake.from, from);
    // Not much past it either: bytes that come otherwise (the child's next
    // piece of a file) are taken asleep, as before.
    awake.until = std::max(awake.until, std::min(p.handed_at + kAwakeUs, due + kLeadUs));
  }
  return awake;
}

int AnswerWait::poll(pollfd* fds, nfds_t count, int timeout_ms) const {
  const Awake awake = next_awake();
  if (awake.until > 0 && timeout_ms != 0) {
    const int64_t nap = awake.from - clock_();
    if (nap > 0) {
      const timespec ts{static_cast<time_t>(nap / 1'000'000),
                        static_cast<long>(nap % 1'000'000) * 1000};
      const int r = ::ppoll(fds, count, &ts, nullptr);
      if (r != 0) return r;
    }
    while (clock_() < awake.until) {
      const int r = ::poll(fds, count, 0);
      if (r != 0) return r;
    }
  }
  return ::poll(fds, count, timeout_ms);
}

}  // namespace util
