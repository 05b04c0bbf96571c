#include "doorkit/process_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "doorkit/posix_io.h"
#include "doorkit/signal_posix.h"
#include "doorkit/tty_posix.h"
#include "util/pump.h"
#include "util/sender_control.h"
#include "util/spawn.h"
#include "util/tcp_watch.h"
#include "util/telnet.h"

namespace doorkit {
namespace {

using util::Child;

// The kit's limits as the pump keeps them.
util::PumpLimits pump_limits(const RunLimits& limits, int stall_ms) {
  util::PumpLimits p;
  p.time_left_ms = limits.time_left_ms;
  p.idle_limit_ms = limits.idle_limit_ms;
  if (limits.idle_left_ms >= 0 && limits.idle_limit_ms >= 0)
    p.quiet_ms = std::max<int64_t>(0, limits.idle_limit_ms - limits.idle_left_ms);
  p.stall_ms = stall_ms > 0 ? stall_ms : -1;
  return p;
}

RunEnd run_end_of(util::PumpEnd end) {
  switch (end) {
    case util::PumpEnd::kTimeUp:
      return RunEnd::kTimeUp;
    case util::PumpEnd::kIdle:
      return RunEnd::kIdle;
    case util::PumpEnd::kStalled:
    case util::PumpEnd::kLineGone:
      return RunEnd::kCarrierLost;
    case util::PumpEnd::kChildEnded:
    case util::PumpEnd::kStopped:
      break;
  }
  return RunEnd::kExited;
}

// What a TCP line's kernel counters say of a caller whose bytes the door
// does not see: when the caller last sent one (the idle rule) and whether
// what was sent is being taken (the stall rule).
class TcpWatch {
 public:
  TcpWatch(int fd, const RunLimits& limits, int stall_ms, int64_t start)
      : fd_(fd), limits_(limits), stall_ms_(stall_ms), taking_since_(start) {
    idle_at_ = limits.idle_left_ms >= 0 ? start + limits.idle_left_ms : -1;
    on_ = (idle_at_ >= 0 || stall_ms > 0) && util::tcp_progress(fd).has_value();
  }
  bool on() const { return on_; }

  // The limit the counters show reached at `now`, if any.
  std::optional<RunEnd> look(int64_t now) {
    const std::optional<util::TcpProgress> p = util::tcp_progress(fd_);
    if (!p) return std::nullopt;
    if (idle_at_ >= 0 && limits_.idle_limit_ms >= 0)
      idle_at_ = std::max(idle_at_, now - p->since_data_in_ms + limits_.idle_limit_ms);
    if (p->not_yet_taken == 0 || p->bytes_acked != acked_) {
      acked_ = p->bytes_acked;
      taking_since_ = now;
    }
    if (idle_at_ >= 0 && now >= idle_at_) return RunEnd::kIdle;
    if (stall_ms_ > 0 && now - taking_since_ >= stall_ms_) return RunEnd::kCarrierLost;
    return std::nullopt;
  }

  int64_t quiet_ms() const {
    const std::optional<util::TcpProgress> p = on_ ? util::tcp_progress(fd_) : std::nullopt;
    return p ? p->since_data_in_ms : -1;
  }

 private:
  int fd_;
  RunLimits limits_;
  int stall_ms_;
  int64_t idle_at_ = -1;
  int64_t taking_since_;
  uint64_t acked_ = 0;
  bool on_ = false;
};

// Waits for a child that has the line itself. A hang-up signal to the door
// (the host ending the node) is passed on, and the kit's look after the run
// sees the carrier. The caller's time is kept. The bytes pass between the
// child and the caller unseen, but on a TCP line the kernel's counters tell
// when the caller last sent one and whether what was sent is being taken, so
// the 200-second rules hold there too.
RunOutcome await_direct(Child& child, int grace_ms, const RunLimits& limits, int line_fd,
                        int stall_ms) {
  RunOutcome out;
  const int64_t start = mono_ms();
  const int64_t time_up_at = limits.time_left_ms >= 0 ? start + limits.time_left_ms : -1;
  TcpWatch tcp(line_fd, limits, stall_ms, start);
  while (!child.reaped()) {
    if (hangup_signalled()) {
      child.end(grace_ms);
      break;
    }
    if (time_up_at < 0 && !tcp.on()) {
      child.wait_once();
      continue;
    }
    const int64_t now = mono_ms();
    std::optional<RunEnd> end;
    if (time_up_at >= 0 && now >= time_up_at) end = RunEnd::kTimeUp;
    if (!end && tcp.on()) end = tcp.look(now);
    if (end) {
      out.end = *end;
      child.end(grace_ms);
      break;
    }
    // Short naps: the end shows at once, a signal or a limit within a moment.
    child.wait_for(20);
  }
  out.quiet_ms = tcp.quiet_ms();
  out.status = child.status();
  return out;
}

// Waits for the shipped sender, which has the line and keeps the limits
// itself and says at its end how the run went. The door still passes on a
// hang-up signal, and ends a sender that overstays the caller's time.
RunOutcome await_shipped(Child& child, int grace_ms, const RunLimits& limits, int status_fd) {
  const int64_t start = mono_ms();
  // The sender ends itself at the caller's time; past its own grace it is
  // ended from here.
  const int64_t overstay_at =
      limits.time_left_ms >= 0 ? start + limits.time_left_ms + 2 * int64_t{grace_ms} : -1;
  const util::UniqueFd pidfd = util::open_pidfd(child.pid());
  bool overstayed = false;
  while (!child.reaped()) {
    if (hangup_signalled()) {
      child.end(grace_ms);
      break;
    }
    if (overstay_at >= 0 && mono_ms() >= overstay_at) {
      overstayed = true;
      child.end(grace_ms);
      break;
    }
    child.wait_for(200, pidfd.get());
  }
  RunOutcome out;
  out.status = child.status();
  char text[256];
  const ssize_t n = read(status_fd, text, sizeof text - 1);
  if (n > 0) {
    if (const std::optional<util::SenderStatus> said =
            util::parse_sender_status(std::string_view(text, static_cast<size_t>(n)))) {
      out.end = run_end_of(said->end);
      out.quiet_ms = said->quiet_ms;
      out.abort_sent = said->abort_sent;
    }
  }
  if (overstayed) out.end = RunEnd::kTimeUp;
  return out;
}

// The door's telnet on a relayed line: the child's bytes encoded for the
// wire, the caller's decoded, in binary mode (no end-of-line rules) since a
// transfer's bytes are not text.
struct TelnetShape {
  util::TelnetCodec codec{true};
  std::string wire;
  TelnetShape() { codec.set_binary(true); }
};

// Pumps bytes between a sender of the sysop's and a line that needs the
// door's telnet, until the child has ended and everything it wrote has been
// sent on.
RunOutcome relay(Child& child, UniqueFd socket, Line& line, const RunLimits& limits,
                 const std::string& heard, int grace_ms) {
  TelnetShape shape;
  util::Pump::Hooks hooks;
  hooks.to_line = [&](std::string_view in, std::string& out) {
    shape.codec.encode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
  };
  hooks.to_child = [&](std::string_view in, std::string& out) {
    out.clear();
    shape.codec.decode(reinterpret_cast<const uint8_t*>(in.data()), in.size(), out);
  };
  hooks.stop = [] { return hangup_signalled(); };
  const int fd = line.child_fd();
  util::Pump pump(child, {socket.get(), fd, fd, -1}, std::move(hooks),
                  pump_limits(limits, line.write_stall_ms()));
  pump.hand_over(heard);
  const util::PumpResult r = pump.run(0, grace_ms);
  RunOutcome out;
  out.end = r.end == util::PumpEnd::kStopped ? RunEnd::kCarrierLost : run_end_of(r.end);
  out.quiet_ms = r.quiet_ms;
  out.status = child.status();
  return out;
}

// Reads what the caller's side says for up to `ms`, until `answer` is among
// it: a protocol's bytes, not keys.
std::string await_answer(Line& line, const std::string& answer, int ms) {
  std::string heard;
  uint8_t buf[1024];
  const int64_t until = mono_ms() + ms;
  for (int64_t now = mono_ms(); now < until && heard.find(answer) == std::string::npos;
       now = mono_ms()) {
    const long n = line.read(buf, sizeof buf, static_cast<int>(until - now));
    if (n < 0) break;
    heard.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return heard;
}

// Whatever the line decoded before the child started (it holds what it read
// past the last request) is the child's too.
std::string decoded_so_far(Line& line, std::string heard) {
  uint8_t buf[4096];
  for (long n; (n = line.read(buf, sizeof buf, 0)) > 0;)
    heard.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  return heard;
}

// The child's stderr: the door's own, unless that is closed or leads to the
// caller (a pty that is also stdin), where progress text would corrupt a
// transfer.
int stderr_for_child(const Line& line, int devnull) {
  if (fcntl(2, F_GETFD) == -1) return devnull;
  std::vector<int> fds = line.own_fds();
  fds.push_back(line.child_fd());
  fds.push_back(line.child_out_fd());
  for (int fd : fds)
    if (fd >= 0 && (fd == 2 || same_file(2, fd))) return devnull;
  return 2;
}

}  // namespace

std::string find_program(const std::string& name) {
  return util::find_program(name, util::Search::kHereFirst);
}

namespace {

// The descriptors a child is started with, and the door's ends of them.
struct ChildFds {
  UniqueFd devnull;
  UniqueFd relay_door;                 // the door's end of the relay socket (relayed only)
  UniqueFd relay_child;                // the child's end
  UniqueFd status_door, status_child;  // the shipped sender's last word
  int in = -1, out = -1, err = -1;
};

// Null descriptors and, for a relayed line, the socket pair; then which of
// them become the child's stdin, stdout and stderr. The reason when the
// descriptors cannot be had.
util::Status prepare_stdio(Line& line, bool relayed, ChildFds& fds) {
  fds.devnull.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fds.devnull)
    return util::Failure{std::string("/dev/null cannot be opened: ") + std::strerror(errno) +
                         (errno == ENOENT ? "; give the door's jail a /dev/null (mknod -m 666 "
                                            "dev/null c 1 3)"
                                          : "")};
  fds.in = fds.out = fds.devnull.get();
  if (relayed) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return util::Failure{std::string("socketpair: ") + std::strerror(errno)};
    // What the child wrote and the line has not taken waits here; a Zmodem
    // sender that runs far ahead of the line loses all of it at a line
    // error. A few kilobytes keep the relay fed without that.
    const int bytes = 4096;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    fds.relay_door.reset(pair[0]);
    fds.relay_child.reset(pair[1]);
    fds.in = fds.out = pair[1];
  } else if (!line.is_local() && line.child_fd() >= 0) {
    fds.in = line.child_fd();
    fds.out = line.child_out_fd() >= 0 ? line.child_out_fd() : fds.in;
  }
  fds.err = stderr_for_child(line, fds.devnull.get());
  return util::ok();
}

// A child expects blocking descriptors; the host may have left the line
// non-blocking. Puts back on destruction exactly what was there, whatever
// the child left behind (a sender that was killed cannot restore its own).
class FlagsWhileRun {
 public:
  FlagsWhileRun(const std::set<int>& fds, bool blocking) {
    for (int fd : fds) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0) continue;
      saved_.emplace_back(fd, fl);
      if (blocking && (fl & O_NONBLOCK)) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
  }
  ~FlagsWhileRun() {
    for (auto [fd, fl] : saved_) fcntl(fd, F_SETFL, fl);
  }
  FlagsWhileRun(const FlagsWhileRun&) = delete;
  FlagsWhileRun& operator=(const FlagsWhileRun&) = delete;

 private:
  std::vector<std::pair<int, int>> saved_;
};

// Nagle's rule holds a small write back while an earlier one is still
// unacknowledged, and a receiver with nothing to say yet delays its
// acknowledgement. A Zmodem sender writes a frame in pieces (sz writes a
// file's header in two) and then waits for the answer, so on a TCP line each
// handshake would sit out the caller's delayed ACK. While the child owns the
// line every write goes out at once; the host's own setting comes back.
class NoDelayWhileRun {
 public:
  explicit NoDelayWhileRun(int fd) {
    int on = 0;
    socklen_t len = sizeof on;
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0 || on) return;
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) fd_ = fd;
  }
  ~NoDelayWhileRun() {
    const int zero = 0;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &zero, sizeof zero);
  }
  NoDelayWhileRun(const NoDelayWhileRun&) = delete;
  NoDelayWhileRun& operator=(const NoDelayWhileRun&) = delete;

 private:
  int fd_ = -1;
};

// Why `name` cannot be run, once find_program() has found nothing.
std::string not_runnable(const std::string& name) {
  if (name.find('/') == std::string::npos) return "not in the working directory or on PATH";
  struct stat st {};
  if (stat(name.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return access(name.c_str(), X_OK) != 0 ? std::strerror(errno) : "not runnable";
}

// The shipped sender's word from the door: its line's telnet, the limits,
// where its report and its last word go, what the terminal said already.
std::string control_for(const Line& line, const RunLimits& limits, const RunPlan& plan,
                        const std::string& heard) {
  util::SenderControl c;
  c.telnet = line.child_needs_relay();
  // A line with no stall rule of its own (a pty, a serial line) gets the
  // caller's silence span: what the sender writes must be taken within it.
  const int stall_ms =
      line.write_stall_ms() > 0 ? line.write_stall_ms() : static_cast<int>(limits.idle_limit_ms);
  c.limits = pump_limits(limits, stall_ms);
  c.report_fd = plan.report_fd >= 0 ? 3 : -1;
  c.status_fd = 4;
  c.heard = heard;
  return std::string(util::kSenderControlVariable) + "=" + util::sender_control_text(c);
}

}  // namespace

util::Result<int> PosixProcessRunner::run(const std::vector<std::string>& argv, Line& line) {
  const util::Result<RunOutcome> out = run_limited(argv, line, RunLimits{});
  if (!out) return util::Failure{out.reason()};
  return out->status;
}

util::Result<RunOutcome> PosixProcessRunner::run_limited(const std::vector<std::string>& argv,
                                                         Line& line, const RunLimits& limits) {
  return run_planned(argv, line, limits, RunPlan{});
}

util::Result<RunOutcome> PosixProcessRunner::run_planned(const std::vector<std::string>& argv,
                                                         Line& line, const RunLimits& limits,
                                                         const RunPlan& plan) {
  if (argv.empty()) return util::Failure{"no program named"};
  const std::string path = find_program(argv[0]);
  if (path.empty()) return util::Failure{not_runnable(argv[0])};
  const bool shipped = plan.shipped_sender && !line.is_local();
  const bool relayed = !shipped && line.child_needs_relay();
  ChildFds fds;
  if (util::Status ready = prepare_stdio(line, relayed, fds); !ready)
    return util::Failure{std::string(kChildDescriptorsFailed) + ready.reason()};
  std::vector<std::string> env;
  util::ChildStdio stdio{fds.in, fds.out, fds.err};
  // Binary from here: what the line still holds is the child's protocol.
  struct BinaryWhileRun {
    Line& line;
    explicit BinaryWhileRun(Line& l) : line(l) { line.set_binary(true); }
    ~BinaryWhileRun() { line.set_binary(false); }
    BinaryWhileRun(const BinaryWhileRun&) = delete;
    BinaryWhileRun& operator=(const BinaryWhileRun&) = delete;
  } binary(line);
  std::string heard;
  if (!plan.first_answer.empty() && plan.answer_wait_ms > 0 && !line.is_local())
    heard = await_answer(line, plan.first_answer, plan.answer_wait_ms);
  heard = decoded_so_far(line, std::move(heard));
  if (shipped) {
    int pipe_fds[2] = {-1, -1};
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
      return util::Failure{std::string(kChildDescriptorsFailed) + "pipe: " + std::strerror(errno)};
    fds.status_door.reset(pipe_fds[0]);
    // Read once the sender is gone: what it did not say by then never comes.
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    fds.status_child.reset(pipe_fds[1]);
    stdio.extra[0] = plan.report_fd >= 0 ? plan.report_fd : fds.devnull.get();
    stdio.extra[1] = fds.status_child.get();
    env.push_back(control_for(line, limits, plan, heard));
  }
  // The shipped sender sets its own flags on the line and puts them back;
  // a child of the sysop's gets blocking descriptors.
  FlagsWhileRun flags(relayed ? std::set<int>{} : std::set<int>{fds.in, fds.out}, !shipped);
  NoDelayWhileRun no_delay(line.is_local() ? -1 : line.child_out_fd());

  util::Result<Child> child = util::start_child(path, argv, stdio, env);
  // The child has its own copies; its ends must show when it ends.
  fds.relay_child.reset();
  fds.status_child.reset();
  if (!child) return util::Failure{child.reason()};
  if (relayed) return relay(*child, std::move(fds.relay_door), line, limits, heard, grace_ms_);
  if (shipped) return await_shipped(*child, grace_ms_, limits, fds.status_door.get());
  return await_direct(*child, grace_ms_, limits, line.child_fd(), line.write_stall_ms());
}

}  // namespace doorkit
