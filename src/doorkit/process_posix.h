// Child programs on the caller's line, started without a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "doorkit/seams.h"

namespace doorkit {

class PosixProcessRunner : public ProcessRunner {
 public:
  // `grace_ms`: how long a child may take to end after SIGHUP, once the
  // caller is gone, before it is killed.
  explicit PosixProcessRunner(int grace_ms = 3000) : grace_ms_(grace_ms) {}

  util::Result<int> run(const std::vector<std::string>& argv, Line& line) override;
  // On a relayed line all of `limits` and a line that takes nothing are
  // watched; where the child has a TCP line itself, the same from the
  // kernel's counters; on any other line it has itself, the time only.
  util::Result<RunOutcome> run_limited(const std::vector<std::string>& argv, Line& line,
                                       const RunLimits& limits) override;
  // The shipped sender (plan.shipped_sender) gets the line itself on every
  // kind of line, its report as descriptor 3, a pipe for its last word as
  // descriptor 4, and the door's word in its environment.
  util::Result<RunOutcome> run_planned(const std::vector<std::string>& argv, Line& line,
                                       const RunLimits& limits, const RunPlan& plan) override;

 private:
  int grace_ms_;
};

// Where argv[0] would be run from: as given when it contains '/', else the
// current directory first, then each directory on PATH. Only regular files
// that may be executed count. "" when there is none.
std::string find_program(const std::string& name);

}  // namespace doorkit
