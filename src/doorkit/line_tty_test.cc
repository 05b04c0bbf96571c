// Serial and stdio lines on a real pty (the master plays the caller), and
// the local line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "doorkit/line.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace doorkit {
namespace {

// Each test opens a line through open_line() and judges it from the far end: a pty master, or the
// pipes, files and sockets placed under a child's stdin and stdout. The pty helper reads the
// slave's modes through its own descriptor, so a test can compare them before the open, during the
// run and after release(). Stdio tests fork because that line works on descriptors 0 and 1, which
// the test runner needs for itself; the child answers through its exit status.
struct Pty : testsupport::PtyPair {
  termios modes() const {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  }
  void send(const std::string& s) const {
    ASSERT_EQ(::write(master, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Blocks until `n` bytes have come and returns fewer only at end of file or on an error. Asking
  // for no more than is missing leaves later output in the pty for the next call.
  std::string receive(size_t n) const {
    std::string got;
    char buf[256];
    while (got.size() < n) {
      ssize_t r = ::read(master, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
};

// CSIZE is a field of several bits, so it is masked and compared with CS8 rather than tested as a
// flag.
bool is_raw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) && !(t.c_oflag & OPOST) &&
         !(t.c_iflag & (ICRNL | IXON | ISTRIP)) && (t.c_cflag & CSIZE) == CS8;
}

// Compares the mode flags and output speed only; a difference in the control characters or the
// input speed goes unnoticed.
bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

std::unique_ptr<Line> open_serial(const std::string& device, int fd, std::string hup = "") {
  LineChoice c;
  c.kind = LineKind::kSerial;
  c.device = device;
  c.fd = fd;
  c.hangup_file = std::move(hup);
  util::Result<std::unique_ptr<Line>> opened = open_line(c);
  EXPECT_TRUE(opened) << opened.reason();
  return opened ? std::move(*opened) : nullptr;
}

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

TEST(SerialLine, RawWhileOpenRestoredOnRelease) {
  Pty pty;
  const termios before = pty.modes();
  ASSERT_FALSE(is_raw(before));
  auto line = open_serial(pty.path, -1);
  ASSERT_TRUE(line);
  termios during = pty.modes();
  EXPECT_TRUE(is_raw(during));
  EXPECT_TRUE(during.c_cflag & CREAD);
  EXPECT_EQ(cfgetospeed(&during), cfgetospeed(&before));

  // No output processing: LF stays LF. No input processing: ^C, CR and
  // 0xFF arrive as sent.
  ASSERT_TRUE(line->write(bytes("hi\n"), 3));
  EXPECT_EQ(pty.receive(3), "hi\n");
  pty.send("\x03\r\xFF");
  uint8_t buf[8];
  std::string got;
  while (got.size() < 3) {
    long n = line->read(buf, sizeof buf, 2000);
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "\x03\r\xFF");
  EXPECT_EQ(line->read(buf, sizeof buf, 0), 0);

  line->release();
  EXPECT_TRUE(same_modes(pty.modes(), before));
}

TEST(SerialLine, CallerGoneWhenTheOtherSideCloses) {
  Pty pty;
  auto line = open_serial(pty.path, -1);
  ASSERT_TRUE(line);
  pty.close_master();
  uint8_t buf[8];
  EXPECT_EQ(line->read(buf, sizeof buf, 2000), -1);
  EXPECT_EQ(line->read(buf, sizeof buf, 0), -1);
  EXPECT_FALSE(line->write(buf, 1));
}

TEST(SerialLine, InheritedDescriptorIsKeptAndHangUpAsksTheHost) {
  Pty pty;
  testsupport::TempDir dir;
  std::string hup = dir.path("hangup.now");
  int fd = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  {
    auto line = open_serial("", fd, hup);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->child_fd(), fd);
    EXPECT_EQ(line->own_fds(), std::vector<int>{fd});
    EXPECT_FALSE(line->child_needs_relay());
    line->hang_up();  // a pty has no DTR: only the request file
    EXPECT_EQ(access(hup.c_str(), F_OK), 0);
    uint8_t b;
    EXPECT_EQ(line->read(&b, 1, 0), -1);
  }
  EXPECT_NE(fcntl(fd, F_GETFD), -1);  // the host's descriptor stays open
  close(fd);
}

TEST(SerialLine, OpenFailuresSayWhy) {
  int pp[2];
  ASSERT_EQ(pipe(pp), 0);
  struct Case {
    std::string device;
    int fd;
    std::string mention;
  } cases[] = {{"/nonexistent/ttyS9", -1, "/nonexistent/ttyS9"}, {"", pp[0], "serial"}};
  for (const auto& c : cases) {
    LineChoice choice;
    choice.kind = LineKind::kSerial;
    choice.device = c.device;
    choice.fd = c.fd;
    const util::Result<std::unique_ptr<Line>> opened = open_line(choice);
    EXPECT_FALSE(opened);
    EXPECT_NE(opened.reason().find(c.mention), std::string::npos) << opened.reason();
  }
  close(pp[0]);
  close(pp[1]);
}

// Runs `body` in a child process whose stdin and stdout are `in` and `out`;
// returns its exit status (the body's result, 0 for success).
template <typename F>
int in_child(int in, int out, F body) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    // _exit() skips the exit handlers and stdio buffers that fork() copied from the test runner.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal becomes 100 plus its number, so SIGPIPE (13) shows as 113, clear of the
  // small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::unique_ptr<Line> open_stdio() {
  LineChoice c;
  c.kind = LineKind::kStdio;
  util::Result<std::unique_ptr<Line>> opened = open_line(c);
  return opened ? std::move(*opened) : nullptr;
}

TEST(StdioLine, PtyIsRawDuringTheRunAndRestoredOnRelease) {
  Pty pty;
  const termios before = pty.modes();
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(pty.master);  // else the caller's side never goes away
    dup2(pty.slave, 0);
    dup2(pty.slave, 1);
    auto line = open_stdio();
    if (!line || line->child_fd() != 0 || line->child_out_fd() != 1) _exit(10);
    if (line->own_fds() != std::vector<int>{0, 1}) _exit(11);
    line->write(bytes("ok\n"), 3);
    uint8_t buf[8];
    long n = line->read(buf, sizeof buf, 5000);
    if (n != 2 || buf[0] != 'x' || buf[1] != 0x03) _exit(12);
    line->release();
    line->write(bytes("R"), 1);
    char c;
    if (::read(go[0], &c, 1) != 1) _exit(13);
    _exit(line->read(buf, sizeof buf, 5000) == -1 ? 0 : 14);
  }
  EXPECT_EQ(pty.receive(3), "ok\n");  // no CR added: output processing is off
  EXPECT_TRUE(is_raw(pty.modes()));
  pty.send("x\x03");  // ^C is a key, not a signal
  EXPECT_EQ(pty.receive(1), "R");
  EXPECT_TRUE(same_modes(pty.modes(), before));
  pty.close_master();
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(go[0]);
  close(go[1]);
}

TEST(StdioLine, PipesEndOfInputAndClosedOutputMeanCarrierGone) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(::write(in[1], "abc", 3), 3);
  close(in[1]);
  close(out[0]);  // nobody reads the door's output
  int result = in_child(in[0], out[1], [] {
    auto line = open_stdio();
    if (!line) return 10;
    uint8_t buf[8];
    if (line->read(buf, sizeof buf, 2000) != 3) return 11;
    if (line->read(buf, sizeof buf, 2000) != -1) return 12;
    // EPIPE, and SIGPIPE did not end the process.
    return line->write(bytes("x"), 1) ? 13 : 0;
  });
  EXPECT_EQ(result, 0);
  close(in[0]);
  close(out[1]);
}

// A stdio line nobody can call on is a start that failed, with the cause:
// WWIV leaves a door on /dev/null when its exec mode hands it no terminal.
TEST(StdioLine, NoCallerPossibleFailsTheStartWithTheCause) {
  testsupport::TempDir dir;
  const int null_fd = ::open("/dev/null", O_RDWR);
  int closed_pipe[2], live_pipe[2], out_pipe[2], sock[2], gone_sock[2];
  ASSERT_EQ(pipe(closed_pipe), 0);
  ASSERT_EQ(pipe(live_pipe), 0);
  ASSERT_EQ(pipe(out_pipe), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, gone_sock), 0);
  close(closed_pipe[1]);
  close(gone_sock[1]);
  ASSERT_EQ(::write(live_pipe[1], "k", 1), 1);
  const std::string read_path = dir / "read.txt";
  {
    const int f = ::open(read_path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(f, "abc", 3), 3);
    close(f);
  }
  const int file_at_start = ::open(read_path.c_str(), O_RDONLY);
  const int file_at_end = ::open(read_path.c_str(), O_RDONLY);
  ASSERT_EQ(lseek(file_at_end, 0, SEEK_END), 3);
  struct Case {
    const char* what;
    int in, out;
    std::string error;  // "" : the line opens
  } cases[] = {
      {"stdin /dev/null", null_fd, out_pipe[1], "standard input is /dev/null"},
      {"stdout /dev/null", live_pipe[0], null_fd, "standard output is /dev/null"},
      {"pipe already closed", closed_pipe[0], out_pipe[1],
       "standard input is a pipe already closed"},
      {"file at its end", file_at_end, out_pipe[1], "standard input is a file at its end"},
      {"socket already closed", gone_sock[0], gone_sock[0],
       "standard input is a connection already closed"},
      {"pipe with a key waiting", live_pipe[0], out_pipe[1], ""},
      {"file with bytes left", file_at_start, out_pipe[1], ""},
      {"socket with a peer", sock[0], sock[0], ""},
  };
  for (const Case& c : cases) {
    const int result = in_child(c.in, c.out, [&] {
      LineChoice choice;
      choice.kind = LineKind::kStdio;
      const util::Result<std::unique_ptr<Line>> line = open_line(choice);
      if (c.error.empty()) return line && line.reason().empty() ? 0 : 1;
      return !line && line.reason() == c.error ? 0 : 2;
    });
    EXPECT_EQ(result, 0) << c.what;
  }
  for (int fd : {null_fd, closed_pipe[0], live_pipe[0], live_pipe[1], out_pipe[0], out_pipe[1],
                 sock[0], sock[1], gone_sock[0], file_at_start, file_at_end})
    close(fd);
}

TEST(LocalLine, SendsNothingReadsNothing) {
  LineChoice c;
  c.kind = LineKind::kLocal;
  util::Result<std::unique_ptr<Line>> opened = open_line(c);
  ASSERT_TRUE(opened);
  std::unique_ptr<Line> line = std::move(*opened);
  EXPECT_TRUE(line->is_local());
  EXPECT_TRUE(line->write(bytes("hello"), 5));
  uint8_t buf[4];
  EXPECT_EQ(line->read(buf, sizeof buf, 0), 0);
  EXPECT_EQ(line->read(buf, sizeof buf, 20), 0);
  EXPECT_EQ(line->child_fd(), -1);
  EXPECT_TRUE(line->own_fds().empty());
}

}  // namespace
}  // namespace doorkit
