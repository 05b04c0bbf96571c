// The operating-system seams of the door kit. Each has one real (POSIX)
// implementation and an in-memory fake, so every kit contract can be tested
// without sockets, terminals, clocks or child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doorkit/dropfile.h"
#include "util/result.h"

namespace doorkit {

class Screen;

// Monotonic time and the door's plain waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_ms() = 0;
  virtual void sleep_ms(int64_t ms) = 0;
};

// The caller's line: socket (raw telnet or a host's passthru), serial, stdio,
// or local (no caller at all).
class Line {
 public:
  virtual ~Line() = default;
  // Reads bytes from the caller, telnet commands already removed. Waits at
  // most timeout_ms (0: only what is pending). Returns the number of bytes
  // (> 0), 0 when nothing came in time, -1 once the carrier is gone.
  virtual long read(uint8_t* buf, size_t cap, int timeout_ms) = 0;
  // Sends every byte, in order (0xFF doubled where the line needs it).
  // Returns false once the carrier is gone.
  virtual bool write(const uint8_t* data, size_t len) = 0;
  // Ends the call: drop DTR, shut the socket, ask the host to hang up.
  virtual void hang_up() = 0;
  // Restores what the kit changed (terminal modes); the call stays up.
  virtual void release() {}
  // Binary mode turns off the telnet end-of-line rules (CR NUL, CR LF) while
  // a child program owns the line; IAC handling stays.
  virtual void set_binary(bool /*on*/) {}
  // Local run: no caller, nothing is sent or read.
  virtual bool is_local() const { return false; }
  // The descriptor a child program gets as stdin/stdout; -1 when none.
  virtual int child_fd() const { return -1; }
  // The child's stdout when it differs from its stdin (stdio: 0 and 1).
  virtual int child_out_fd() const { return child_fd(); }
  // True when the child must be relayed through read()/write() (telnet
  // escaping) instead of getting child_fd() directly.
  virtual bool child_needs_relay() const { return false; }
  // Descriptors that belong to the line and must stay out of child programs.
  virtual std::vector<int> own_fds() const { return {}; }
  // How long the line may take no byte before the caller counts as gone;
  // -1 where no such rule holds.
  virtual int write_stall_ms() const { return -1; }
  // From now on a write the line takes nothing of for `ms` counts as a lost
  // carrier: a last word to a caller who may have stopped reading.
  virtual void limit_writes(int ms) { (void)ms; }
};

// Keys from the sysop's keyboard, decoded. Plain keys are 0..255; the kit's
// hot keys arrive as the codes below.
enum LocalKey : int {
  kNoKey = -1,
  kKeyAltBase = 0x1000,  // kKeyAltBase + lower-case letter: Alt-letter
  kKeyUp = 0x2001,
  kKeyDown = 0x2002,
  kKeyF1 = 0x2003,
  kKeyF2 = 0x2004,
};

// The sysop's own terminal: where the local console model is drawn and where
// local keys come from.
class SysopTerminal {
 public:
  virtual ~SysopTerminal() = default;
  virtual void draw(const Screen& screen) = 0;
  // Next decoded key, or kNoKey at once when none is pending.
  virtual int read_key() = 0;
  // Give the terminal back (modes restored) and take it again.
  virtual void suspend() {}
  virtual void resume() {}
  // The status area in one row, for a terminal with room for only one of
  // rows 24-25; "" while the area is off.
  virtual void set_short_status(std::string_view /*row*/, uint8_t /*attr*/) {}
};

// The door's rules that still hold while a child program has the line.
struct RunLimits {
  int64_t time_left_ms = -1;   // the caller's time; -1: none
  int64_t idle_left_ms = -1;   // until the caller has sent no byte for too long; -1: none
  int64_t idle_limit_ms = -1;  // the span each byte from the caller starts afresh
};
// How a run under limits ended.
enum class RunEnd {
  kExited,       // the child ended by itself
  kCarrierLost,  // the caller hung up, or the line took no byte for too long
  kTimeUp,       // the caller's time ran out: the child was ended
  kIdle,         // the caller sent nothing for too long: the child was ended
};

// How a child is run beyond its command line and limits.
struct RunPlan {
  // The child is the sender that ships with the door: it takes the caller's
  // line itself on every kind of line (telnet included, which it decodes),
  // keeps the limits itself and says how its run ended. A sender of the
  // sysop's is never told any of this.
  bool shipped_sender = false;
  int report_fd = -1;  // the shipped sender's report, handed over as its descriptor 3
  // Before the child starts, the runner waits up to `answer_wait_ms` for
  // the caller's side to send `first_answer`; what it said meanwhile goes
  // to the child first. The wait is part of the run.
  std::string first_answer;
  int answer_wait_ms = 0;
  // Sent to the terminal when a limit ends the child, before any notice:
  // what takes the terminal out of the child's protocol.
  std::string abort_bytes;
};

// What a run under limits came to.
struct RunOutcome {
  int status = -1;  // the exit status (128 + the signal's number)
  RunEnd end = RunEnd::kExited;
  // How long the caller had sent nothing when the run ended; -1 where the
  // runner could not see the caller's bytes.
  int64_t quiet_ms = -1;
  bool abort_sent = false;  // the child already said `abort_bytes`' equivalent
};

// How a runner's reason begins when the program was found but the
// descriptors it is started with could not be had (a jail without
// /dev/null, say): the program itself is not at fault.
inline constexpr std::string_view kChildDescriptorsFailed = "descriptors for it: ";

// Runs a child program on the caller's line.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // As run_limited(), with a plan. The default follows no plan.
  virtual util::Result<RunOutcome> run_planned(const std::vector<std::string>& argv, Line& line,
                                               const RunLimits& limits, const RunPlan& plan) {
    (void)plan;
    return run_limited(argv, line, limits);
  }
  // As run(), while keeping `limits`: when one is reached the child is
  // ended as for a lost carrier, and the outcome's `end` says why the run
  // ended. A runner that watches nothing leaves it to the kit's look after
  // the run.
  virtual util::Result<RunOutcome> run_limited(const std::vector<std::string>& argv, Line& line,
                                               const RunLimits& limits) {
    (void)limits;
    util::Result<int> status = run(argv, line);
    if (!status) return util::Failure{status.reason()};
    RunOutcome out;
    out.status = *status;
    return out;
  }
  // argv[0] is looked up in the current directory first, then on PATH; no
  // shell is involved. The child's stdin/stdout are the caller's line, its
  // stderr never is. Waits for the child to end and returns its exit status
  // (128 + the signal's number when a signal ended it), or, when nothing
  // could be started, why ("Permission denied").
  virtual util::Result<int> run(const std::vector<std::string>& argv, Line& line) = 0;
};

// Where the drop file lives: found and read at the start, the remaining
// time written back at the end.
class DropStore {
 public:
  virtual ~DropStore() = default;
  // Looks in `dir` first. The reason is one line for the sysop.
  virtual util::Result<DropInfo> read(std::string_view dir) = 0;
  virtual util::Status write_back(const DropInfo& info, long seconds_left,
                                  std::optional<int> security) = 0;
};

// Opens the caller's line the drop file describes.
class LineOpener {
 public:
  virtual ~LineOpener() = default;
  // The line, or one line for the sysop saying why none can be had.
  virtual util::Result<std::unique_ptr<Line>> open(const DropInfo& info) = 0;
};

// Where the kit's messages for the sysop go: why it could not start, or why
// the drop file was not written back. The door decides where they may be
// shown, since stderr can be the caller's own line.
class SysopNotes {
 public:
  virtual ~SysopNotes() = default;
  // `what`: "start" or "write_back"; `text`: one line, no line end.
  virtual void note(std::string_view what, const std::string& text) = 0;
};

// Finds the sysop's terminal once the caller's line is known, so that the
// caller's own descriptors are never taken for it.
class SysopFinder {
 public:
  virtual ~SysopFinder() = default;
  // Null when there is none; the finder keeps what it returns.
  virtual SysopTerminal* find(const std::vector<int>& caller_line_fds) = 0;
};

}  // namespace doorkit
