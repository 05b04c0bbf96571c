// The one relay of a transfer: bytes between a child's socket and the
// caller's line, through a filter each way, until the child has ended and
// what it wrote has gone on, or the caller's side is gone, or a limit is
// reached. SENDFILE pumps between sz and the line; the door pumps between a
// sysop's own sender and a line that needs the door's telnet.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/spawn.h"

namespace util {

// Rewrites bytes on their way. `out` is replaced; its storage is kept from
// call to call.
using PumpFilter = std::function<void(std::string_view in, std::string& out)>;

struct PumpLimits {
  int64_t time_left_ms = -1;   // the caller's time; -1: none
  int64_t idle_limit_ms = -1;  // no new answer from the caller for this long; -1: none
  int64_t quiet_ms = 0;        // how long the caller had been silent when the run began
  // The line takes no byte for this long while there is something to send
  // (on TCP: the caller's side acknowledges nothing); -1: none.
  int64_t stall_ms = -1;
};

enum class PumpEnd {
  kChildEnded,  // the child ended and what it wrote went on
  kLineGone,    // the caller's side closed or failed
  kTimeUp,
  kIdle,
  kStalled,
  kStopped,  // asked to stop (a hang-up, a signal)
};
const char* pump_end_name(PumpEnd end);

struct PumpFds {
  int child = -1;     // the child's stdout, a socket; its stdin too unless child_in is set
  int line_in = -1;   // the caller's line, read
  int line_out = -1;  // the caller's line, written (the same descriptor or another)
  int errors = -1;    // the child's stderr, a pipe; -1: none
  int child_in = -1;  // the child's stdin, a socket of its own; -1: `child`
};

struct PumpResult {
  PumpEnd end = PumpEnd::kChildEnded;
  int64_t quiet_ms = 0;  // how long the caller has been silent at the end
};

class Pump {
 public:
  struct Hooks {
    PumpFilter to_line;                            // the child's bytes on their way to the caller
    PumpFilter to_child;                           // the caller's bytes on their way to the child
    std::function<void(std::string_view)> errors;  // the child's stderr
    // The caller's bytes have gone on to the child (as far as it takes
    // them): what they tell is looked at here, off the answer's way.
    std::function<void()> answered;
    std::function<bool()> stop;  // true: end the run now
    // Each pass of the run, with the time: for what looks at the run now
    // and then.
    std::function<void(int64_t now_ms)> each_pass;
  };

  // The descriptors stay the caller's; the pump makes the child's socket and
  // the line non-blocking while it runs and puts their flags back after.
  Pump(Child& child, PumpFds fds, Hooks hooks, PumpLimits limits);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Bytes the caller sent before the child started (already filtered):
  // they reach the child first.
  void hand_over(std::string_view bytes) { to_child_.append(bytes); }

  // Runs until one of PumpEnd. A child still running afterwards is ended:
  // after a gone line it gets `settle_ms` to end by itself (a receiver that
  // had its batch leaves first), then a hang-up and `grace_ms` before SIGKILL.
  PumpResult run(int settle_ms, int grace_ms);

 private:
  bool limit_reached(int64_t now);
  int poll_timeout(int64_t now) const;
  bool wait_and_move();
  void read_child();
  void read_line();
  bool read_errors();
  void write_line();
  void write_child();
  void send_the_rest();
  void end_child(int settle_ms, int grace_ms);
  bool line_progress(int64_t now);
  int child_in() const { return fds_.child_in >= 0 ? fds_.child_in : fds_.child; }

  Child& child_;
  PumpFds fds_;
  Hooks hooks_;
  PumpLimits limits_;
  UniqueFd pidfd_;
  int saved_flags_[3] = {-1, -1, -1};  // child, line_in, line_out
  std::string buf_, filtered_, to_line_, to_child_, last_answer_;
  int64_t started_ = 0, last_answer_at_ = 0, line_took_at_ = 0;
  int64_t tcp_looked_at_ = 0;
  int64_t errors_due_ = 0;  // the child's stderr is watched again from then on
  uint64_t acked_ = 0;
  bool tcp_ = false;  // the line is a TCP socket: its counters tell what the caller took
  bool child_eof_ = false, child_exited_ = false, line_gone_ = false;
  PumpEnd end_ = PumpEnd::kChildEnded;
};

}  // namespace util
