#include "util/pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>

#include "util/posix_io.h"
#include "util/sender_control.h"
#include "util/spawn.h"

namespace util {
namespace {

struct Pair {
  UniqueFd a, b;
};

Pair socket_pair(int sndbuf = 0) {
  int sv[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  if (sndbuf > 0) {
    for (int fd : sv) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    }
  }
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

// A child running `script` under sh with a socket as stdin and stdout; the
// pump gets the other end.
struct Running {
  Child child{-1};
  UniqueFd ours;
};

Running start_sh(const std::string& script) {
  Pair p = socket_pair();
  Result<Child> c = start_child("/bin/sh", {"sh", "-c", script}, {p.b.get(), p.b.get(), 2});
  EXPECT_TRUE(c) << c.reason();
  return {*c, std::move(p.a)};
}

std::string read_until_eof(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

void upper(std::string_view in, std::string& out) {
  out.assign(in);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

TEST(Pump, FiltersEachWayAndSendsWhatTheChildLeftBehind) {
  // The child echoes one line back, then says goodbye as it ends.
  Running r = start_sh("read x; printf '%s|bye' \"$x\"");
  Pair line = socket_pair();
  Pump::Hooks hooks;
  hooks.to_line = upper;
  hooks.to_child = [](std::string_view in, std::string& out) { out = std::string(in) + "!"; };
  Pump pump(r.child, {r.ours.get(), line.a.get(), line.a.get(), -1}, hooks, {});
  pump.hand_over("before ");
  ASSERT_EQ(write(line.b.get(), "hello\n", 6), 6);
  const PumpResult result = pump.run(0, 1000);
  EXPECT_EQ(result.end, PumpEnd::kChildEnded);
  EXPECT_EQ(r.child.status(), 0);
  line.a.reset();
  // The caller's line was "hello\n", filtered to "hello\n!": read stops at
  // the line end.
  EXPECT_EQ(read_until_eof(line.b.get()), "BEFORE HELLO|BYE");
}

// A child with a socket for each way (as SENDFILE runs sz), and a stderr
// that is looked at now and then: every byte still arrives, the child's
// messages included, and the answer hook runs once the caller's bytes went on.
TEST(Pump, AChildOnTwoSocketsWithItsMessages) {
  Pair out = socket_pair(), in = socket_pair();
  int err[2] = {-1, -1};
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  UniqueFd errors(err[0]), their_errors(err[1]);
  Result<Child> c = start_child(
      "/bin/sh", {"sh", "-c", "echo one >&2; read x; echo two >&2; printf '%s|bye' \"$x\""},
      {in.b.get(), out.b.get(), their_errors.get()});
  ASSERT_TRUE(c) << c.reason();
  in.b.reset();
  out.b.reset();
  their_errors.reset();
  Pair line = socket_pair();
  std::string said;
  int answered = 0;
  Pump::Hooks hooks;
  hooks.errors = [&](std::string_view text) { said += text; };
  hooks.answered = [&] { ++answered; };
  Pump pump(*c, {out.a.get(), line.a.get(), line.a.get(), errors.get(), in.a.get()}, hooks, {});
  ASSERT_EQ(write(line.b.get(), "hello\n", 6), 6);
  EXPECT_EQ(pump.run(0, 1000).end, PumpEnd::kChildEnded);
  EXPECT_EQ(c->status(), 0);
  line.a.reset();
  EXPECT_EQ(read_until_eof(line.b.get()), "hello|bye");
  EXPECT_EQ(said, "one\ntwo\n");
  EXPECT_GE(answered, 1);
}

TEST(Pump, ALineThatIsGoneEndsTheChild) {
  Running r = start_sh("exec sleep 30");
  Pair line = socket_pair();
  line.b.reset();
  Pump pump(r.child, {r.ours.get(), line.a.get(), line.a.get(), -1}, {}, {});
  EXPECT_EQ(pump.run(100, 200).end, PumpEnd::kLineGone);
  EXPECT_TRUE(r.child.reaped());
}

// The same answer again and again (a receiver asking for what never comes)
// is not the caller being there; a new answer is.
TEST(Pump, OnlyANewAnswerKeepsTheCallerIn) {
  Running r = start_sh("exec cat >/dev/null");
  Pair line = socket_pair();
  std::thread caller([fd = line.b.get()] {
    for (int i = 0; i < 40; ++i) {
      if (send(fd, "ZRPOS", 5, MSG_NOSIGNAL) != 5) return;
      usleep(20'000);
    }
  });
  PumpLimits limits;
  limits.idle_limit_ms = 300;
  Pump pump(r.child, {r.ours.get(), line.a.get(), line.a.get(), -1}, {}, limits);
  const int64_t start = mono_ms();
  const PumpResult result = pump.run(0, 500);
  EXPECT_EQ(result.end, PumpEnd::kIdle);
  EXPECT_LT(mono_ms() - start, 800) << "repeats must not hold the run open";
  EXPECT_GE(result.quiet_ms, 300);
  line.b.reset();
  caller.join();
}

// A line that takes nothing while the child has more to say: on a socket
// that is not TCP the pump's own writes tell.
TEST(Pump, ALineThatTakesNothingStalls) {
  Running r = start_sh("exec yes");
  Pair line = socket_pair(4096);
  PumpLimits limits;
  limits.stall_ms = 300;
  Pump pump(r.child, {r.ours.get(), line.a.get(), line.a.get(), -1}, {}, limits);
  EXPECT_EQ(pump.run(0, 500).end, PumpEnd::kStalled);
  EXPECT_TRUE(r.child.reaped());
}

TEST(Pump, TheCallersTimeEndsTheRunAndAStopRequestToo) {
  for (const bool by_stop : {false, true}) {
    Running r = start_sh("exec sleep 30");
    Pair line = socket_pair();
    PumpLimits limits;
    Pump::Hooks hooks;
    const int64_t start = mono_ms();
    if (by_stop)
      hooks.stop = [start] { return mono_ms() - start > 100; };
    else
      limits.time_left_ms = 100;
    Pump pump(r.child, {r.ours.get(), line.a.get(), line.a.get(), -1}, hooks, limits);
    EXPECT_EQ(pump.run(0, 500).end, by_stop ? PumpEnd::kStopped : PumpEnd::kTimeUp);
    EXPECT_TRUE(r.child.reaped());
  }
}

TEST(SenderControl, RoundTripsAndRefusesWhatIsMalformed) {
  SenderControl c;
  c.telnet = true;
  c.limits.time_left_ms = 5000;
  c.limits.idle_limit_ms = 200'000;
  c.limits.quiet_ms = 12;
  c.limits.stall_ms = 200'000;
  c.report_fd = 3;
  c.status_fd = 4;
  c.heard = std::string(
      "**\x18"
      "B01\xff\0",
      8);
  const std::optional<SenderControl> back = parse_sender_control(sender_control_text(c));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->telnet);
  EXPECT_EQ(back->limits.time_left_ms, 5000);
  EXPECT_EQ(back->limits.quiet_ms, 12);
  EXPECT_EQ(back->report_fd, 3);
  EXPECT_EQ(back->heard, c.heard);
  EXPECT_TRUE(parse_sender_control("telnet=0 newer=thing"));
  for (const char* bad : {"time=x", "heard=abc", "report=", "heard=zz"})
    EXPECT_FALSE(parse_sender_control(bad)) << bad;

  const std::optional<SenderStatus> s = parse_sender_status(sender_status_text(PumpEnd::kIdle, 7));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->end, PumpEnd::kIdle);
  EXPECT_EQ(s->quiet_ms, 7);
  EXPECT_FALSE(s->abort_sent);
  const std::optional<SenderStatus> cancelled =
      parse_sender_status(sender_status_text(PumpEnd::kTimeUp, 0, true));
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->abort_sent);
  EXPECT_FALSE(parse_sender_status("quiet=3"));
}

}  // namespace
}  // namespace util
