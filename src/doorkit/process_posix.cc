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
#include "doorkit/tcp_watch_posix.h"
#include "doorkit/tty_posix.h"
#include "util/answer_wait.h"
#include "util/spawn.h"

namespace doorkit {
namespace {

using util::Child;

// Waits for a child that has the line itself. A hang-up signal to the door
// (the host ending the node) is passed on, and the kit's look after the run
// sees the carrier. The caller's time is kept. The bytes pass between the
// child and the caller unseen, but on a TCP line the kernel's counters tell
// when the caller last sent one and whether what was sent is being taken, so
// the 200-second rules hold there too.
RunEnd await_direct(Child& child, int grace_ms, const RunLimits& limits, int line_fd,
                    int stall_ms) {
  const int64_t start = mono_ms();
  const int64_t time_up_at = limits.time_left_ms >= 0 ? start + limits.time_left_ms : -1;
  int64_t idle_at = limits.idle_left_ms >= 0 ? start + limits.idle_left_ms : -1;
  const bool tcp = (idle_at >= 0 || stall_ms > 0) && tcp_progress(line_fd).has_value();
  uint64_t acked = 0;
  int64_t taking_since = start;  // the last moment the line was seen taking bytes
  while (!child.reaped()) {
    if (hangup_signalled()) {
      child.end(grace_ms);
      return RunEnd::kExited;
    }
    if (time_up_at < 0 && !tcp) {
      child.wait_once();
      continue;
    }
    const int64_t now = mono_ms();
    RunEnd end = RunEnd::kExited;
    if (time_up_at >= 0 && now >= time_up_at) end = RunEnd::kTimeUp;
    if (end == RunEnd::kExited && tcp) {
      if (const std::optional<TcpProgress> p = tcp_progress(line_fd)) {
        if (idle_at >= 0 && limits.idle_limit_ms >= 0)
          idle_at = std::max(idle_at, now - p->since_data_in_ms + limits.idle_limit_ms);
        if (p->not_yet_taken == 0 || p->bytes_acked != acked) {
          acked = p->bytes_acked;
          taking_since = now;
        }
        if (idle_at >= 0 && now >= idle_at) end = RunEnd::kIdle;
        if (stall_ms > 0 && now - taking_since >= stall_ms) end = RunEnd::kCarrierLost;
      }
    }
    if (end != RunEnd::kExited) {
      child.end(grace_ms);
      return end;
    }
    // Short naps: the end shows at once, a signal or a limit within a moment.
    child.wait_for(20);
  }
  return RunEnd::kExited;
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Pumps bytes between the child's socket and the line until the child has
// ended and everything it wrote has been sent on. The line escapes 0xFF on
// the way out and undoes the escaping on the way in.
class Relay {
 public:
  Relay(Child& child, UniqueFd socket, UniqueFd pidfd, Line& line, const RunLimits& limits = {})
      : child_(child),
        socket_(std::move(socket)),
        pidfd_(std::move(pidfd)),
        line_(line),
        line_fd_(line.child_fd()),
        buf_(std::make_unique<uint8_t[]>(kChunk)),
        idle_limit_ms_(limits.idle_limit_ms) {
    fcntl(socket_.get(), F_SETFL, fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    const int64_t now = mono_ms();
    if (limits.time_left_ms >= 0) time_up_at_ = now + limits.time_left_ms;
    if (limits.idle_left_ms >= 0) idle_at_ = now + limits.idle_left_ms;
  }

  // How the run ended.
  RunEnd end() const { return end_; }

  void run(int grace_ms) {
    take_decoded_input();
    while (!lost_) {
      if (hangup_signalled()) {
        lost_ = true;
        break;
      }
      if (!ended_ && limit_reached()) break;
      if (ended_) {
        send_the_rest();
        break;
      }
      if (wait_for_events() < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (child_events_ & (POLLIN | POLLHUP | POLLERR)) child_to_line();
      if (lost_) break;
      if (child_events_ & (POLLOUT | POLLHUP | POLLERR)) feed_child();
      if (want_input_ && (line_fd_ < 0 || line_events_)) line_to_child();
      // Without a pidfd the end shows as the child's end of file, or not at
      // all when something it started holds the socket: then a timeout.
      if (end_events_ || (!pidfd_ && (out_eof_ || timed_out_))) ended_ = child_.reap(false);
    }
    socket_.reset();  // a child still running sees end of input at once
    if (lost_ || end_ != RunEnd::kExited) child_.end(grace_ms);
    if (lost_) end_ = RunEnd::kCarrierLost;
  }

 private:
  static constexpr size_t kChunk = size_t{64} * 1024;

  // The caller's time, or a caller silent for too long: the child is then
  // ended as a hang-up ends it, and what it still writes is not waited for.
  bool limit_reached() {
    const int64_t now = mono_ms();
    if (time_up_at_ >= 0 && now >= time_up_at_) {
      end_ = RunEnd::kTimeUp;
      return true;
    }
    if (idle_at_ >= 0 && now >= idle_at_) {
      end_ = RunEnd::kIdle;
      return true;
    }
    return false;
  }

  // The nearest limit, as a poll timeout no longer than `cap`.
  int limit_timeout(int cap) const {
    int64_t next = -1;
    for (int64_t at : {time_up_at_, idle_at_})
      if (at >= 0 && (next < 0 || at < next)) next = at;
    if (next < 0) return cap;
    return static_cast<int>(std::clamp<int64_t>(next - mono_ms(), 0, cap));
  }

  // Bytes the line decoded before the child started are the child's too;
  // polling the socket would not show them.
  void take_decoded_input() {
    long first = line_.read(buf_.get(), kChunk, 0);
    if (first > 0)
      to_child_.append(reinterpret_cast<char*>(buf_.get()), static_cast<size_t>(first));
    lost_ = first < 0;
  }

  // The child has ended: what it wrote last is still sent on.
  void send_the_rest() {
    while (!out_eof_ && !lost_ && child_to_line()) {
    }
  }

  // poll()'s result.
  int wait_for_events() {
    want_input_ = to_child_.empty() && !in_closed_;
    pollfd fds[3] = {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
    short events = static_cast<short>((out_eof_ ? 0 : POLLIN) | (to_child_.empty() ? 0 : POLLOUT));
    if (events) fds[0] = {socket_.get(), events, 0};
    if (want_input_ && line_fd_ >= 0) fds[1] = {line_fd_, POLLIN, 0};
    if (pidfd_) fds[2] = {pidfd_.get(), POLLIN, 0};
    // With a pidfd the timeout only covers a hang-up signal that lands just
    // before the poll; without one it bounds how late the end is noticed.
    int timeout = limit_timeout(pidfd_ ? 1000 : out_eof_ || line_fd_ < 0 ? 10 : 200);
    int r = answers_.poll(fds, 3, timeout);
    timed_out_ = r == 0;
    child_events_ = r > 0 ? fds[0].revents : 0;
    line_events_ = r > 0 ? fds[1].revents : 0;
    end_events_ = r > 0 ? fds[2].revents : 0;
    return r;
  }

  // False: nothing more to read now.
  bool child_to_line() {
    if (out_eof_) return false;
    ssize_t n = read(socket_.get(), buf_.get(), kChunk);
    if (n > 0) {
      answers_.heard_from(util::AnswerWait::kChild);
      if (!line_.write(buf_.get(), static_cast<size_t>(n))) lost_ = true;
      answers_.handed_to(util::AnswerWait::kLine);
      return !lost_;
    }
    if (n == 0 || !would_block()) out_eof_ = true;
    return false;
  }

  void feed_child() {
    if (to_child_.empty()) return;
    ssize_t n =
        send(socket_.get(), to_child_.data(), to_child_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      to_child_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && !would_block()) {
      to_child_.clear();
      in_closed_ = true;
    }
  }

  // The poll said the line has something: one read, without a poll of its own,
  // handed on at once. A Zmodem handshake waits on every hop; asking the poll
  // first whether the child's socket has room would cost each reply a
  // wake-up more.
  void line_to_child() {
    long n = line_.read(buf_.get(), kChunk, 0);
    if (n < 0) {
      lost_ = true;
      return;
    }
    to_child_.append(reinterpret_cast<char*>(buf_.get()), static_cast<size_t>(n));
    if (n > 0) {
      // Every byte from the caller shows they are there.
      if (idle_at_ >= 0 && idle_limit_ms_ >= 0) idle_at_ = mono_ms() + idle_limit_ms_;
      answers_.heard_from(util::AnswerWait::kLine);
      answers_.handed_to(util::AnswerWait::kChild);
    }
    feed_child();
  }

  Child& child_;
  UniqueFd socket_;
  UniqueFd pidfd_;
  Line& line_;
  const int line_fd_;
  std::string to_child_;
  bool out_eof_ = false;    // the child closed its stdout
  bool in_closed_ = false;  // the child closed its stdin
  bool lost_ = false;
  bool ended_ = false;  // the child has been reaped
  bool want_input_ = false;
  bool timed_out_ = false;
  short child_events_ = 0;
  short line_events_ = 0;
  short end_events_ = 0;
  std::unique_ptr<uint8_t[]> buf_;
  int64_t idle_limit_ms_;
  int64_t time_up_at_ = -1;  // on mono_ms(); -1: no limit
  int64_t idle_at_ = -1;
  RunEnd end_ = RunEnd::kExited;
  util::AnswerWait answers_;  // a handshake's answer, awaited awake when it comes fast
};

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
  UniqueFd relay_door;   // the door's end of the relay socket (relayed only)
  UniqueFd relay_child;  // the child's end
  int in = -1, out = -1, err = -1;
};

// Null descriptors and, for a relayed line, the socket pair; then which of
// them become the child's stdin, stdout and stderr. False when the
// descriptors cannot be had.
bool prepare_stdio(Line& line, ChildFds& fds) {
  fds.devnull.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fds.devnull) return false;
  fds.in = fds.out = fds.devnull.get();
  if (line.child_needs_relay()) {
    int pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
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
  return true;
}

// A child expects blocking descriptors; the host may have left the line
// non-blocking. Puts back on destruction exactly what was there.
class BlockingWhileRun {
 public:
  explicit BlockingWhileRun(const std::set<int>& fds) {
    for (int fd : fds) {
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0 && (fl & O_NONBLOCK)) {
        saved_.emplace_back(fd, fl);
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      }
    }
  }
  ~BlockingWhileRun() {
    for (auto [fd, fl] : saved_) fcntl(fd, F_SETFL, fl);
  }
  BlockingWhileRun(const BlockingWhileRun&) = delete;
  BlockingWhileRun& operator=(const BlockingWhileRun&) = delete;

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

}  // namespace

util::Result<int> PosixProcessRunner::run(const std::vector<std::string>& argv, Line& line) {
  RunEnd end;
  return run_limited(argv, line, RunLimits{}, end);
}

util::Result<int> PosixProcessRunner::run_limited(const std::vector<std::string>& argv, Line& line,
                                                  const RunLimits& limits, RunEnd& end) {
  end = RunEnd::kExited;
  if (argv.empty()) return util::Failure{"no program named"};
  const std::string path = find_program(argv[0]);
  if (path.empty()) return util::Failure{not_runnable(argv[0])};
  ChildFds fds;
  if (!prepare_stdio(line, fds))
    return util::Failure{std::string("descriptors for it: ") + std::strerror(errno)};
  const bool relayed = static_cast<bool>(fds.relay_door);
  BlockingWhileRun blocking(relayed ? std::set<int>{} : std::set<int>{fds.in, fds.out});
  NoDelayWhileRun no_delay(line.is_local() ? -1 : line.child_out_fd());

  util::Result<Child> child = util::start_child(path, argv, {fds.in, fds.out, fds.err});
  fds.relay_child.reset();  // the child has its own copy; its end must show when it ends
  if (!child) return util::Failure{child.reason()};
  if (relayed) {
    line.set_binary(true);
    Relay relay(*child, std::move(fds.relay_door), util::open_pidfd(child->pid()), line, limits);
    relay.run(grace_ms_);
    end = relay.end();
    line.set_binary(false);
  } else {
    end = await_direct(*child, grace_ms_, limits, line.child_fd(), line.write_stall_ms());
  }
  return child->status();
}

}  // namespace doorkit
