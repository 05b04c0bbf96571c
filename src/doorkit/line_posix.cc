// The real lines: a socket carrying telnet, a serial port, stdin/stdout, and
// the local run with no caller at all.
//
// Every descriptor here was inherited from the BBS and may be shared with it,
// so none is switched to non-blocking (sockets use MSG_DONTWAIT per call, the
// others wait in poll() first) and a socket is only shut down on hang-up.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "doorkit/line.h"
#include "doorkit/posix_io.h"
#include "doorkit/signal_posix.h"
#include "doorkit/tty_posix.h"
#include "util/telnet.h"

namespace doorkit {
namespace {

// Time left until `deadline` (-1: no deadline), for poll().
int left_ms(int64_t deadline) {
  if (deadline < 0) return -1;
  return static_cast<int>(std::max<int64_t>(0, deadline - mono_ms()));
}

enum class Wait { kReady, kTimeout, kHangupSignal };

// Waits until `fd` is ready for `events` or `deadline` passes. Hang-ups,
// errors and closed descriptors count as ready: the read or write that
// follows tells what happened.
Wait wait_fd(int fd, short events, int64_t deadline) {
  for (;;) {
    if (hangup_signalled()) return Wait::kHangupSignal;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, left_ms(deadline));
    if (r > 0) return Wait::kReady;
    if (r == 0) return Wait::kTimeout;
    if (errno != EINTR) return Wait::kReady;
  }
}

int64_t deadline_for(int timeout_ms) { return mono_ms() + std::max(0, timeout_ms); }

void create_hangup_file(const std::string& path) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

bool errno_means_retry() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// A line whose carrier, once gone, stays gone: every later read or write
// reports it.
class CarrierLine : public Line {
 protected:
  long gone() {
    gone_ = true;
    return -1;
  }
  bool lost() {
    gone_ = true;
    return false;
  }
  bool gone_ = false;
};

class SocketLine : public CarrierLine {
 public:
  SocketLine(int fd, bool double_iac, std::string hangup_file, int write_stall_ms,
             bool owned = false)
      : fd_(fd),
        owned_(owned),
        codec_(double_iac),
        double_iac_(double_iac),
        hangup_file_(std::move(hangup_file)),
        write_stall_ms_(write_stall_ms) {}

  long read(uint8_t* buf, size_t cap, int timeout_ms) override {
    if (gone_ || hangup_signalled()) return gone();
    if (cap == 0) return 0;
    if (pending_at_ < pending_.size()) return take(buf, cap);
    // Only a real wait polls first: a look at what is pending (the kit does
    // one before every send, the relay after its own poll) is one recv().
    const bool wait = timeout_ms > 0;
    int64_t deadline = deadline_for(timeout_ms);
    for (;;) {
      if (wait) {
        Wait w = wait_fd(fd_, POLLIN, deadline);
        if (w == Wait::kHangupSignal) return gone();
        if (w == Wait::kTimeout) return 0;
      }
      ssize_t n = recv(fd_, raw_.get(), kReadSize, MSG_DONTWAIT);
      if (n > 0) {
        pending_.clear();
        pending_at_ = 0;
        codec_.decode(raw_.get(), static_cast<size_t>(n), pending_);
        // Telnet commands alone give no data; keep waiting for the rest.
        if (!pending_.empty()) return take(buf, cap);
        if (!wait) return 0;
      } else if (n == 0 || !errno_means_retry()) {
        return gone();
      } else if (!wait) {
        return 0;
      }
    }
  }

  bool write(const uint8_t* data, size_t len) override {
    if (gone_ || hangup_signalled()) return lost();
    // Unchanged bytes go out from where they are; only 0xFF needs a copy.
    const uint8_t* out = data;
    size_t size = len;
    if (codec_.changes(data, len)) {
      codec_.encode(data, len, wire_);
      out = reinterpret_cast<const uint8_t*>(wire_.data());
      size = wire_.size();
    }
    size_t done = 0;
    int64_t stalled_at = -1;  // when the send buffer last filled up
    while (done < size) {
      ssize_t n = send(fd_, out + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        stalled_at = -1;
      } else if (n < 0 && errno_means_retry()) {
        // The buffer is full: wait for room, but not for ever.
        if (stalled_at < 0) stalled_at = mono_ms();
        const Wait w = wait_fd(fd_, POLLOUT, stalled_at + write_stall_ms_);
        if (w == Wait::kHangupSignal || w == Wait::kTimeout) return lost();
      } else {
        return lost();  // EPIPE, ECONNRESET, ...
      }
    }
    return true;
  }

  ~SocketLine() override {
    if (owned_) close(fd_);
  }

  void hang_up() override {
    create_hangup_file(hangup_file_);
    shutdown(fd_, SHUT_RDWR);
    gone_ = true;
  }

  void set_binary(bool on) override { codec_.set_binary(on); }
  int child_fd() const override { return fd_; }
  bool child_needs_relay() const override { return double_iac_; }
  std::vector<int> own_fds() const override { return {fd_}; }
  int write_stall_ms() const override { return write_stall_ms_; }
  void limit_writes(int ms) override { write_stall_ms_ = std::min(write_stall_ms_, ms); }

 private:
  long take(uint8_t* buf, size_t cap) {
    size_t n = std::min(cap, pending_.size() - pending_at_);
    std::memcpy(buf, pending_.data() + pending_at_, n);
    pending_at_ += n;
    return static_cast<long>(n);
  }

  // A relayed transfer moves megabytes: large reads keep the system calls
  // per byte low.
  static constexpr size_t kReadSize = size_t{64} * 1024;
  int fd_;
  bool owned_;  // the door connected it; nobody else holds it
  util::TelnetCodec codec_;
  bool double_iac_;
  std::string hangup_file_;
  std::unique_ptr<uint8_t[]> raw_ = std::make_unique<uint8_t[]>(kReadSize);
  std::string pending_;  // decoded bytes; those from pending_at_ on not yet handed out
  size_t pending_at_ = 0;
  std::string wire_;  // reused for the encoded form of each write
  int write_stall_ms_;
};

// Reads and writes on a plain descriptor (tty, pipe, file), for the serial
// and stdio lines.
class FdLine : public CarrierLine {
 public:
  explicit FdLine(std::string hangup_file) : hangup_file_(std::move(hangup_file)) {}

  long read(uint8_t* buf, size_t cap, int timeout_ms) override {
    if (gone_ || hangup_signalled() || !carrier()) return gone();
    if (cap == 0) return 0;
    int64_t deadline = deadline_for(timeout_ms);
    for (;;) {
      // Short slices, so a carrier drop that the device does not report as
      // a hang-up is still seen while nothing comes in.
      int64_t slice = std::min(deadline, mono_ms() + kCarrierPollMs);
      Wait w = wait_fd(in_fd(), POLLIN, slice);
      if (w == Wait::kHangupSignal || !carrier()) return gone();
      if (w == Wait::kTimeout) {
        if (mono_ms() >= deadline) return 0;
        continue;
      }
      ssize_t n = ::read(in_fd(), buf, cap);
      if (n > 0) return n;
      // 0 is end of file (or a hang-up on a terminal); EIO is a pty whose
      // master is gone.
      if (n == 0 || !errno_means_retry()) return gone();
      if (mono_ms() >= deadline) return 0;
    }
  }

  bool write(const uint8_t* data, size_t len) override {
    if (gone_ || hangup_signalled() || !carrier()) return lost();
    if (write_bound_ms_ >= 0) {
      const std::string_view bytes(reinterpret_cast<const char*>(data), len);
      return write_within(out_fd(), bytes, write_bound_ms_) || lost();
    }
    size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(out_fd(), data + done, len - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        if (hangup_signalled()) return lost();
      } else if (n < 0 && errno_means_retry()) {
        // A descriptor someone else made non-blocking.
        if (wait_fd(out_fd(), POLLOUT, -1) == Wait::kHangupSignal) return lost();
      } else {
        return lost();  // EPIPE, EIO, ...
      }
    }
    return true;
  }

  void hang_up() override {
    create_hangup_file(hangup_file_);
    drop_line();
    gone_ = true;
  }

  void limit_writes(int ms) override { write_bound_ms_ = ms; }

 protected:
  static constexpr int kCarrierPollMs = 500;
  virtual int in_fd() const = 0;
  virtual int out_fd() const = 0;
  virtual bool carrier() { return true; }
  virtual void drop_line() {}

 private:
  std::string hangup_file_;
  int write_bound_ms_ = -1;  // -1: a write waits as long as the line needs
};

class SerialLine : public FdLine {
 public:
  SerialLine(int fd, bool owned, std::string hangup_file)
      : FdLine(std::move(hangup_file)), fd_(fd), owned_(owned) {}
  ~SerialLine() override {
    SerialLine::release();
    if (owned_) close(fd_);
  }

  util::Status open() {
    if (util::Status raw = tty_.make_raw(fd_, true); !raw)
      return util::Failure{"serial line: " + raw.reason()};
    carrier();  // learns whether the device reports DCD at all
    return util::ok();
  }

  void release() override { tty_.restore(); }
  int child_fd() const override { return fd_; }
  std::vector<int> own_fds() const override { return {fd_}; }

 protected:
  int in_fd() const override { return fd_; }
  int out_fd() const override { return fd_; }

  // DCD counts once the device has shown it up: a three-wire cable or a
  // device without modem lines (a pty) never raises it, and there only end
  // of file or an error says the caller is gone.
  bool carrier() override {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return true;
    if (bits & TIOCM_CD) {
      dcd_seen_ = true;
      return true;
    }
    return !dcd_seen_;
  }

  void drop_line() override {
    int dtr = TIOCM_DTR;
    if (ioctl(fd_, TIOCMBIC, &dtr) == 0) return;
    if (errno == ENOTTY || errno == EINVAL) return;  // no modem lines (a pty)
    termios t{};
    if (tcgetattr(fd_, &t) == 0) {
      cfsetospeed(&t, B0);
      cfsetispeed(&t, B0);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }

 private:
  int fd_;
  bool owned_;
  bool dcd_seen_ = false;
  RawTty tty_;
};

class StdioLine : public FdLine {
 public:
  explicit StdioLine(std::string hangup_file) : FdLine(std::move(hangup_file)) {}
  ~StdioLine() override { StdioLine::release(); }

  void open() {
    // Hosts hand stdio doors a pty in cooked mode: echo, line editing, ^C as
    // a signal and LF turned into CR LF would all get in the caller's way.
    // A terminal that refuses still carries the call, in the modes it has.
    if (isatty(0)) (void)in_tty_.make_raw(0);
    if (isatty(1) && !(isatty(0) && same_file(0, 1))) (void)out_tty_.make_raw(1);
  }

  void release() override {
    out_tty_.restore();
    in_tty_.restore();
  }
  int child_fd() const override { return 0; }
  int child_out_fd() const override { return 1; }
  std::vector<int> own_fds() const override { return {0, 1}; }

 protected:
  int in_fd() const override { return 0; }
  int out_fd() const override { return 1; }

 private:
  RawTty in_tty_, out_tty_;
};

class LocalLine : public Line {
 public:
  explicit LocalLine(std::string hangup_file) : hangup_file_(std::move(hangup_file)) {}

  long read(uint8_t*, size_t, int timeout_ms) override {
    if (hangup_signalled()) return -1;
    int64_t deadline = deadline_for(timeout_ms);
    while (mono_ms() < deadline) {
      // Waits on nothing; a signal ends the wait early and is looked at.
      if (poll(nullptr, 0, left_ms(deadline)) < 0 && hangup_signalled()) return -1;
    }
    return 0;
  }
  bool write(const uint8_t*, size_t) override { return !hangup_signalled(); }
  void hang_up() override { create_hangup_file(hangup_file_); }
  bool is_local() const override { return true; }

 private:
  std::string hangup_file_;
  int write_bound_ms_ = -1;  // -1: a write waits as long as the line needs
};

// How long connecting to the host's port may take before the call counts as
// one that could not start. A port on the same machine answers at once; an
// address nothing answers on would otherwise hold the node for minutes.
constexpr int kConnectWaitMs = 10'000;

// A TCP connection to `host`:`port`, blocking like every inherited line, or
// why none of the host's addresses takes it.
util::Result<int> connect_to(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0)
    return util::Failure{"cannot connect to " + host + " port " + port + ": " + gai_strerror(rc)};
  std::string why = "no address";
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int64_t deadline = deadline_for(kConnectWaitMs);
      int w = 0;
      while ((w = poll(&p, 1, left_ms(deadline))) < 0 && errno == EINTR) {
      }
      int err = ETIMEDOUT;
      socklen_t len = sizeof err;
      if (w > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      errno = err;
      r = err == 0 ? 0 : -1;
    }
    if (r != 0) {
      why = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return util::Failure{"cannot connect to " + host + " port " + port + ": " + why};
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// True for /dev/null however it was opened.
bool is_dev_null(const struct stat& st) {
  struct stat null_st {};
  return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
         st.st_rdev == null_st.st_rdev;
}

// Whether standard input is already at its end, looked at without taking a
// byte from it.
util::Status stdin_not_at_end(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    const off_t at = lseek(0, 0, SEEK_CUR);
    if (at >= 0 && at >= st.st_size) return util::Failure{"standard input is a file at its end"};
    return util::ok();
  }
  if (S_ISSOCK(st.st_mode)) {
    char c;
    if (recv(0, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
      return util::Failure{"standard input is a connection already closed"};
    return util::ok();
  }
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
    if (S_ISFIFO(st.st_mode)) return util::Failure{"standard input is a pipe already closed"};
    return util::Failure{"standard input has hung up"};
  }
  return util::ok();
}

}  // namespace

util::Status stdio_line_usable() {
  struct stat in {
  }, out{};
  if (fstat(0, &in) != 0) return util::Failure{"standard input is closed"};
  if (fstat(1, &out) != 0) return util::Failure{"standard output is closed"};
  if (is_dev_null(in)) return util::Failure{"standard input is /dev/null"};
  if (is_dev_null(out)) return util::Failure{"standard output is /dev/null"};
  return stdin_not_at_end(in);
}

util::Result<std::unique_ptr<Line>> open_line(const LineChoice& choice) {
  // Whatever the line, the door must not die of SIGPIPE, must hear a
  // hang-up signal as a lost carrier, and must leave no terminal raw.
  install_signal_handlers();
  switch (choice.kind) {
    case LineKind::kSocket: {
      if (choice.fd < 0 && !choice.connect_host.empty()) {
        const util::Result<int> fd = connect_to(choice.connect_host, choice.connect_port);
        if (!fd) return util::Failure{fd.reason()};
        return std::make_unique<SocketLine>(*fd, choice.double_iac, choice.hangup_file,
                                            choice.write_stall_ms, true);
      }
      if (probe_fd(choice.fd) != FdKind::kSocket)
        return util::Failure{"descriptor " + std::to_string(choice.fd) + " is not an open socket"};
      return std::make_unique<SocketLine>(choice.fd, choice.double_iac, choice.hangup_file,
                                          choice.write_stall_ms);
    }
    case LineKind::kSerial: {
      int fd = choice.fd;
      bool owned = false;
      if (fd < 0) {
        // O_NONBLOCK only for the open itself, which would otherwise wait for
        // carrier on a port without CLOCAL.
        fd = ::open(choice.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return util::Failure{choice.device + ": " + std::strerror(errno)};
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        owned = true;
      }
      auto line = std::make_unique<SerialLine>(fd, owned, choice.hangup_file);
      if (const util::Status raw = line->open(); !raw) {
        if (!choice.device.empty()) return util::Failure{choice.device + ": " + raw.reason()};
        return util::Failure{raw.reason()};
      }
      return line;
    }
    case LineKind::kStdio: {
      // A caller who can never send a byte, or never see one, is a call that
      // could not start, not a carrier lost in the middle of one.
      if (util::Status usable = stdio_line_usable(); !usable) return util::Failure{usable.reason()};
      auto line = std::make_unique<StdioLine>(choice.hangup_file);
      line->open();
      return line;
    }
    case LineKind::kLocal:
      return std::make_unique<LocalLine>(choice.hangup_file);
  }
  return util::Failure{"unknown line kind"};
}

}  // namespace doorkit
