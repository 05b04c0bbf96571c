// Signals change the whole process, so each case runs in a child of its own.
#include "doorkit/signal_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "doorkit/line.h"
#include "support/pty_pair.h"

namespace doorkit {
namespace {

// As a BBS starts a door, whatever the shell running the tests ignores (a
// background shell ignores SIGINT and SIGQUIT). Set once before any test,
// not in each child: the kit installs its handlers once a process, so a
// child forked after an earlier test opened a line has them already, and
// putting the default back there would leave it with none.
[[maybe_unused]] const bool kSignalsAsABbsLeavesThem = [] {
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  return true;
}();

// Runs `body` in a child; returns its wait status.
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // A sanitizer build reports the deliberate crashes; keep that out of the log.
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::unique_ptr<Line> open_kind(LineKind kind, int fd = -1) {
  LineChoice c;
  c.kind = kind;
  c.fd = fd;
  util::Result<std::unique_ptr<Line>> opened = open_line(c);
  return opened ? std::move(*opened) : nullptr;
}

// Whichever ends the run, the kit sees one thing: the carrier gone.
TEST(Signals, EndingSignalsReadAsCarrierLostOnEveryLine) {
  const struct {
    int sig;
    const char* name;
  } cases[] = {{SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& c : cases) {
    const int sig = c.sig;
    const std::string name = c.name;
    int status = in_child([sig, name] {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 10;
      auto sock = open_kind(LineKind::kSocket, sv[0]);
      auto local = open_kind(LineKind::kLocal);
      if (!sock || !local || hangup_signalled()) return 11;
      // Delivered while the socket line is blocked in a long read.
      timer_t timer;
      sigevent ev{};
      ev.sigev_notify = SIGEV_SIGNAL;
      ev.sigev_signo = sig;
      if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) return 12;
      itimerspec when{};
      when.it_value.tv_nsec = 20'000'000;
      timer_settime(timer, 0, &when, nullptr);
      uint8_t b = 'x';
      if (sock->read(&b, 1, 60'000) != -1) return 13;
      if (!hangup_signalled()) return 14;
      if (sock->write(&b, 1) || local->write(&b, 1)) return 15;
      if (local->read(&b, 1, 0) != -1) return 16;
      if (ending_signal_name() != name) return 17;
      // A second one does not change what ended the run.
      raise(sig == SIGHUP ? SIGTERM : SIGHUP);
      if (ending_signal_name() != name) return 18;
      return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << ": " << status;
  }
}

TEST(Signals, SigpipeNeverKills) {
  int status = in_child([] {
    install_signal_handlers();
    raise(SIGPIPE);
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Signals, FatalSignalsRestoreTheTerminalThenStillKill) {
  for (int sig : {SIGSEGV, SIGABRT}) {
    testsupport::PtyPair pty;
    const int slave = pty.slave;
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    int status = in_child([&] {
      dup2(slave, 0);
      dup2(slave, 1);
      auto line = open_kind(LineKind::kStdio);
      termios now{};
      tcgetattr(0, &now);
      if (now.c_lflag & ICANON) return 10;  // raw, as a stdio line must be
      if (sig == SIGABRT) abort();
      raise(sig);
      return 11;  // survived
    });
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << sig;
    EXPECT_EQ(after.c_iflag, before.c_iflag) << sig;
    EXPECT_EQ(after.c_oflag, before.c_oflag) << sig;
    // Killed by the signal (a sanitizer build reports SEGV and exits instead).
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                        WEXITSTATUS(status) != 10 && WEXITSTATUS(status) != 11))
        << sig << ": " << status;
    // A sanitizer that catches SIGSEGV itself may end the process with
    // abort() instead (abort_on_error); the terminal must be back either way.
    if (WIFSIGNALED(status) && !(sig == SIGSEGV && WTERMSIG(status) == SIGABRT)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
  }
}

}  // namespace
}  // namespace doorkit
