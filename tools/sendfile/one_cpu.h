// sz and SENDFILE take turns: sz writes a header and waits for the answer,
// SENDFILE passes the header on, waits for the answer and passes it back.
// Each hand-over to a process asleep on another CPU has to wake that CPU,
// which on a hypervisor's virtual CPUs costs more than the hop's own work:
// a round trip between two such processes took 46 us and 35 us of CPU here
// across CPUs, 7 us and 7 us on one. So while the two take turns they share
// the CPU SENDFILE was started on. When they want to run at the same time
// (a fast line streaming a large icon, or other work on that CPU), SENDFILE
// finds itself waiting for its CPU, and both go back to every CPU they had.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstdint>

#include "util/posix_io.h"

namespace sendfile {

// The rule: a process that waited `waited_ns` for its CPU within a window
// of `window_ms` no longer has the CPU to itself.
bool waited_too_long(uint64_t waited_ns, int64_t window_ms);

class OneCpu {
 public:
  // Keeps this process, and what it starts from now on, on the CPU it is
  // running on, when it may run on more than one and can see how long it
  // waits for its CPU; otherwise leaves everything where it is.
  static OneCpu settle(int64_t now_ms);

  // Once sz has started: while the two share the CPU, SENDFILE woken by
  // what sz writes waits for sz to finish its burst (it does not preempt
  // it), so a file's header, data and end go on in one read and one write
  // instead of one for each of sz's writes. sz itself keeps the system's
  // usual policy. Nothing changes for a process the host already runs
  // under another policy.
  void take_turns();

  // Called as the relay wakes. At most once a window, looks how long this
  // process waited for its CPU since the last look; past the rule, `sz` and
  // this process are let go to every CPU they had, for the rest of the run.
  void look(pid_t sz, int64_t now_ms);

  // Puts `sz` and this process back on every CPU they had, and this
  // process back under the usual policy.
  void spread(pid_t sz);

  bool kept() const { return kept_; }

 private:
  OneCpu() = default;
  // How long this process has waited for its CPU since it started, or -1.
  int64_t waited_ns() const;

  cpu_set_t allowed_{};
  bool kept_ = false;
  bool batch_ = false;  // this process was moved to SCHED_BATCH by take_turns
  util::UniqueFd schedstat_;
  int64_t waited_at_look_ = 0;
  int64_t looked_at_ = 0;
};

}  // namespace sendfile
