#include "util/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "util/tcp_watch.h"

namespace util {

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
// While anything waits to go one way, the pump reads no more from that
// side: a slow line then slows the child instead of piling up here. After a
// line error a Zmodem receiver throws away everything up to its answer, so
// what waits here would only cost more.
constexpr size_t kHighWater = 1;
// How often a TCP line's counters are asked while something waits to go.
constexpr int64_t kTcpLookMs = 250;
// The poll's longest sleep: a stop request that lands just before it is
// seen within this long.
constexpr int kPollCapMs = 1000;
// Without a pidfd the child's end is looked for this often.
constexpr int kReapLookMs = 200;
// After a message the child's stderr is left unwatched this long: a sender
// that writes a line per file (sz writes a CR even when quiet) would
// otherwise wake the pump once more for every file. What it writes
// meanwhile waits in the pipe and is passed on when the pump next wakes
// for anything else (within the poll's longest sleep).
constexpr int64_t kErrorsLookMs = 100;

bool retry_later() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

int make_non_blocking(int fd) {
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return flags;
}

// A socket is written with MSG_NOSIGNAL, so a caller who is gone is an
// error here, not a SIGPIPE; anything else with write().
ssize_t put(int fd, const std::string& bytes) {
  const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0 || errno != ENOTSOCK) return n;
  return write(fd, bytes.data(), bytes.size());
}

}  // namespace

const char* pump_end_name(PumpEnd end) {
  switch (end) {
    case PumpEnd::kChildEnded:
      return "exited";
    case PumpEnd::kLineGone:
      return "line_gone";
    case PumpEnd::kTimeUp:
      return "time_up";
    case PumpEnd::kIdle:
      return "idle";
    case PumpEnd::kStalled:
      return "stalled";
    case PumpEnd::kStopped:
      return "stopped";
  }
  return "unknown";
}

Pump::Pump(Child& child, PumpFds fds, Hooks hooks, PumpLimits limits)
    : child_(child),
      fds_(fds),
      hooks_(std::move(hooks)),
      limits_(limits),
      pidfd_(open_pidfd(child.pid())),
      buf_(kChunk, '\0') {
  saved_flags_[0] = make_non_blocking(fds_.child);
  saved_flags_[1] = make_non_blocking(fds_.line_in);
  saved_flags_[2] = fds_.line_out == fds_.line_in ? -1 : make_non_blocking(fds_.line_out);
  started_ = mono_ms();
  last_answer_at_ = started_ - std::max<int64_t>(0, limits_.quiet_ms);
  line_took_at_ = started_;
  tcp_ = tcp_progress(fds_.line_out).has_value();
}

Pump::~Pump() {
  const int fds[3] = {fds_.child, fds_.line_in, fds_.line_out};
  for (int i = 0; i < 3; ++i)
    if (saved_flags_[i] >= 0 && !(saved_flags_[i] & O_NONBLOCK))
      fcntl(fds[i], F_SETFL, saved_flags_[i]);
}

PumpResult Pump::run(int settle_ms, int grace_ms) {
  write_child();
  while (!line_gone_) {
    if (hooks_.stop && hooks_.stop()) {
      end_ = PumpEnd::kStopped;
      break;
    }
    const int64_t now = mono_ms();
    if (hooks_.each_pass) hooks_.each_pass(now);
    if (limit_reached(now)) break;
    if (child_exited_) {
      send_the_rest();
      break;
    }
    if (!wait_and_move()) break;
  }
  if (line_gone_) end_ = PumpEnd::kLineGone;
  end_child(settle_ms, grace_ms);
  return {end_, mono_ms() - last_answer_at_};
}

// The caller's time, the caller's silence, a line that takes nothing: each
// ends the run with its own PumpEnd.
bool Pump::limit_reached(int64_t now) {
  if (limits_.time_left_ms >= 0 && now - started_ >= limits_.time_left_ms) {
    end_ = PumpEnd::kTimeUp;
  } else if (limits_.idle_limit_ms >= 0 && now - last_answer_at_ >= limits_.idle_limit_ms) {
    end_ = PumpEnd::kIdle;
  } else if (limits_.stall_ms >= 0 && !line_progress(now) &&
             now - line_took_at_ >= limits_.stall_ms) {
    end_ = PumpEnd::kStalled;
  } else {
    return false;
  }
  return true;
}

// Whether the line is taking what is sent (and notes when it last did). A
// TCP socket takes bytes into the kernel's buffers whether or not the
// caller reads them, so there only the caller's acknowledgements count.
bool Pump::line_progress(int64_t now) {
  if (!tcp_) {
    if (to_line_.empty()) line_took_at_ = now;
    return to_line_.empty();
  }
  if (now - tcp_looked_at_ < kTcpLookMs) return false;
  tcp_looked_at_ = now;
  const std::optional<TcpProgress> p = tcp_progress(fds_.line_out);
  if (!p || (p->not_yet_taken == 0 && to_line_.empty()) || p->bytes_acked != acked_) {
    if (p) acked_ = p->bytes_acked;
    line_took_at_ = now;
    return true;
  }
  return false;
}

int Pump::poll_timeout(int64_t now) const {
  int64_t next = pidfd_ ? kPollCapMs : kReapLookMs;
  if (limits_.time_left_ms >= 0) next = std::min(next, started_ + limits_.time_left_ms - now);
  if (limits_.idle_limit_ms >= 0)
    next = std::min(next, last_answer_at_ + limits_.idle_limit_ms - now);
  if (limits_.stall_ms >= 0 && (tcp_ || !to_line_.empty())) next = std::min(next, kTcpLookMs);
  return static_cast<int>(std::max<int64_t>(0, next));
}

// One poll over every end, then each end that is ready is served. Each
// read is handed on at once, without a poll of its own: a handshake's
// answer waits on every hop.
bool Pump::wait_and_move() {
  enum { kChild, kChildIn, kLineIn, kLineOut, kEnd, kErrors, kCount };
  pollfd p[kCount] = {};
  p[kChild] = {!child_eof_ && to_line_.size() < kHighWater ? fds_.child : -1, POLLIN, 0};
  p[kChildIn] = {to_child_.empty() ? -1 : child_in(), POLLOUT, 0};
  p[kLineIn] = {to_child_.size() < kHighWater ? fds_.line_in : -1, POLLIN, 0};
  p[kLineOut] = {to_line_.empty() ? -1 : fds_.line_out, POLLOUT, 0};
  p[kEnd] = {pidfd_ ? pidfd_.get() : -1, POLLIN, 0};
  const int64_t now = mono_ms();
  p[kErrors] = {now >= errors_due_ ? fds_.errors : -1, POLLIN, 0};
  const int r = poll(p, kCount, poll_timeout(now));
  if (r < 0) return errno == EINTR;
  constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
  if (p[kChild].revents & kReadable) read_child();
  if (p[kLineOut].revents) write_line();
  if (p[kLineIn].revents & (kReadable | POLLNVAL)) read_line();
  if (p[kChildIn].revents) write_child();
  if (p[kErrors].revents && read_errors()) errors_due_ = mono_ms() + kErrorsLookMs;
  if (p[kEnd].revents || (!pidfd_ && (child_eof_ || r == 0))) child_exited_ = child_.reap(false);
  return true;
}

void Pump::read_child() {
  const ssize_t n = read(fds_.child, buf_.data(), buf_.size());
  if (n > 0) {
    const std::string_view got(buf_.data(), static_cast<size_t>(n));
    if (hooks_.to_line) {
      hooks_.to_line(got, filtered_);
      to_line_ += filtered_;
    } else {
      to_line_ += got;
    }
    write_line();
  } else if (n == 0 || !retry_later()) {
    child_eof_ = true;
  }
}

void Pump::write_line() {
  if (to_line_.empty()) return;
  const ssize_t n = put(fds_.line_out, to_line_);
  if (n > 0) {
    to_line_.erase(0, static_cast<size_t>(n));
    if (!tcp_) line_took_at_ = mono_ms();
  } else if (n < 0 && !retry_later()) {
    line_gone_ = true;
  }
}

// Every new answer shows the caller is there; the same answer again (a
// receiver that keeps asking for what never comes) does not.
void Pump::read_line() {
  const ssize_t n = read(fds_.line_in, buf_.data(), buf_.size());
  if (n == 0 || (n < 0 && !retry_later())) {
    line_gone_ = true;
    return;
  }
  if (n < 0) return;
  const std::string_view got(buf_.data(), static_cast<size_t>(n));
  if (got != last_answer_) {
    last_answer_.assign(got);
    last_answer_at_ = mono_ms();
  }
  if (hooks_.to_child) {
    hooks_.to_child(got, filtered_);
    to_child_ += filtered_;
  } else {
    to_child_ += got;
  }
  write_child();
  if (hooks_.answered) hooks_.answered();
}

void Pump::write_child() {
  if (to_child_.empty()) return;
  const ssize_t n =
      send(child_in(), to_child_.data(), to_child_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    to_child_.erase(0, static_cast<size_t>(n));
  } else if (n < 0 && !retry_later()) {
    to_child_.clear();  // the child closed its input; what the caller says goes nowhere
  }
}

// False once nothing more is there now.
bool Pump::read_errors() {
  if (fds_.errors < 0) return false;
  char text[4096];
  const ssize_t n = read(fds_.errors, text, sizeof text);
  if (n > 0 && hooks_.errors) hooks_.errors(std::string_view(text, static_cast<size_t>(n)));
  if (n == 0 || (n < 0 && !retry_later())) fds_.errors = -1;
  return n > 0;
}

// The child has ended: whatever it wrote last (a Zmodem sender's closing
// "OO") still goes to the caller, while the line takes it and no limit or
// stop request intervenes. A process it left behind holding the socket does
// not keep the pump: only what is there now is read.
void Pump::send_the_rest() {
  for (size_t before = SIZE_MAX; !child_eof_ && to_line_.size() != before;) {
    before = to_line_.size();
    read_child();
  }
  if (fds_.errors >= 0) fcntl(fds_.errors, F_SETFL, fcntl(fds_.errors, F_GETFL) | O_NONBLOCK);
  while (read_errors()) {
  }
  while (!to_line_.empty() && !line_gone_) {
    if ((hooks_.stop && hooks_.stop()) || limit_reached(mono_ms())) {
      if (end_ == PumpEnd::kChildEnded) end_ = PumpEnd::kStopped;
      return;
    }
    pollfd p = {fds_.line_out, POLLOUT, 0};
    if (poll(&p, 1, poll_timeout(mono_ms())) > 0) write_line();
  }
}

// After a gone line the child sees the end of its input at once; one ended
// for a limit or a stop is told as a hang-up tells it, and says so in its
// status.
void Pump::end_child(int settle_ms, int grace_ms) {
  if (child_.reaped()) return;
  if (end_ == PumpEnd::kLineGone || end_ == PumpEnd::kChildEnded) {
    shutdown(fds_.child, SHUT_RDWR);
    if (fds_.child_in >= 0) shutdown(fds_.child_in, SHUT_RDWR);
    if (settle_ms > 0 && child_.wait_for(settle_ms, pidfd_.get())) return;
  }
  child_.end(grace_ms);
}

}  // namespace util
