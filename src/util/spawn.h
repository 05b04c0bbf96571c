// Starting a program without a shell and seeing it through to its end:
// the exec status pipe, the child until it is reaped, and its pidfd.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/posix_io.h"
#include "util/result.h"

namespace util {

// The exit status as a shell shows it: the code, or 128 + the signal.
int status_of(int wait_status);

// A started child until it has been reaped. Once reaped it is never
// signalled again: its pid may be another process's by then.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // Reaps the child if it has ended (or, with `wait`, once it ends). True
  // once it is gone.
  bool reap(bool wait);
  // Waits until the child ends or a signal arrives, whichever is first, so
  // the caller can act on the signal. True once reaped.
  bool wait_once();
  // True once the child has ended and been reaped within `ms`. With a pidfd
  // (open_pidfd) the end is seen at once; without, within a moment.
  bool wait_for(int ms, int pidfd = -1);
  // Asks the child to end as a hang-up would, then insists with SIGKILL
  // after `grace_ms`.
  void end(int grace_ms);
  // SIGKILL now, and reaped.
  void kill_now();
  bool reaped() const { return status_.has_value(); }
  // The status_of() it ended with; -1 before it was reaped, or when it was
  // not ours to reap.
  int status() const { return status_.value_or(-1); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// A descriptor that becomes readable when the child ends, so a relay
// learns of the end from the same poll that moves the bytes. Empty where
// the kernel has none (before Linux 5.3).
UniqueFd open_pidfd(pid_t pid);

// What the child gets as its standard input, output and error.
struct ChildStdio {
  int in = -1, out = -1, err = -1;
  int extra[2] = {-1, -1};  // become the child's 3 and 4 where given
};

// Forks and runs `path` with `argv`. The child gets `stdio` as 0, 1 and 2,
// the default SIGPIPE, no blocked signals, and nothing else of ours: every
// other descriptor (drop files, the sysop's terminal, listening sockets) is
// closed on exec. When the program cannot be run the child that tried has
// been reaped and the reason says why ("No such file or directory", or
// "fork: ..." for a step before the program).
// `env` ("NAME=value") is set over the parent's environment for the child
// alone.
Result<Child> start_child(const std::string& path, const std::vector<std::string>& argv,
                          ChildStdio stdio, const std::vector<std::string>& env = {});

}  // namespace util
