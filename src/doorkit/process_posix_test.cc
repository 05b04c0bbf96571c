// Child programs on real lines. The programs are small #! scripts written
// into a temporary directory (the kernel runs them; the runner itself never
// starts a shell) and /usr/bin/printf.
#include "doorkit/process_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "doorkit/line.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace doorkit {
namespace {

std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

std::string double_iac(const std::string& s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    if (c == '\xFF') out.push_back(c);
  }
  return out;
}

std::string undouble_iac(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    if (s[i] == '\xFF' && i + 1 < s.size() && s[i + 1] == '\xFF') ++i;
  }
  return out;
}

class PosixRunner : public ::testing::Test {
 protected:
  void TearDown() override { line_.reset(); }

  std::string script(const std::string& name, const std::string& body, const std::string& in = "") {
    std::string path = (in.empty() ? dir_ : in) + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // A fresh caller's connection in sv_: a socketpair, or TCP over loopback
  // as a BBS hands over.
  void new_pair(bool tcp = false) {
    line_.reset();
    sv_.reopen(tcp);
  }

  // double_iac true: a raw telnet socket, the child is relayed.
  Line& socket_line(bool relay, int write_stall_ms = 200'000) {
    LineChoice c;
    c.kind = LineKind::kSocket;
    c.fd = sv_[0];
    c.double_iac = relay;
    c.write_stall_ms = write_stall_ms;
    util::Result<std::unique_ptr<Line>> opened = open_line(c);
    if (opened) line_ = std::move(*opened);
    EXPECT_TRUE(line_) << opened.reason();
    return *line_;
  }
  Line& local_line() {
    LineChoice c;
    c.kind = LineKind::kLocal;
    util::Result<std::unique_ptr<Line>> opened = open_line(c);
    if (opened) line_ = std::move(*opened);
    return *line_;
  }
  void send_far(const std::string& s) {
    ASSERT_EQ(::write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the far end has received so far (the child has ended by now).
  std::string received_far() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = recv(sv_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, n);
    return got;
  }

  testsupport::TempDir temp_;
  std::string dir_ = temp_.path();
  testsupport::SocketPair sv_;
  std::unique_ptr<Line> line_;
  PosixProcessRunner runner_{200};
};

TEST_F(PosixRunner, EveryByteFromTheChildCrossesATelnetSocketIntact) {
  Line& line = socket_line(true);
  std::string format;
  for (int i = 0; i < 256; ++i) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\%03o", i);
    format += esc;
  }
  ASSERT_TRUE(runner_.run({"/usr/bin/printf", format}, line));
  std::string wire = received_far();
  EXPECT_EQ(wire.size(), 257u);  // one 0xFF doubled
  EXPECT_TRUE(undouble_iac(wire) == all_bytes());

  // Telnet end-of-line rules are back once the child is done.
  send_far("\r\n");
  uint8_t buf[4];
  EXPECT_EQ(line.read(buf, sizeof buf, 1000), 1);
  EXPECT_EQ(buf[0], '\r');
}

TEST_F(PosixRunner, EveryByteFromTheCallerReachesTheChildUnescaped) {
  Line& line = socket_line(true);
  const std::string data = all_bytes() + "\r\n\r" + std::string(1, '\0');
  // Escaped as a client sends it, with a command in the middle to be removed.
  send_far(double_iac(data.substr(0, 100)) + "\xFF\xF1" + double_iac(data.substr(100)));
  std::string out = dir_ + "/got";
  std::string prog = script("take", "exec head -c " + std::to_string(data.size()) + " > \"$1\"");
  ASSERT_TRUE(runner_.run({prog, out}, line));
  EXPECT_TRUE(read_file(out) == data);
}

TEST_F(PosixRunner, ReportsTheChildsExitStatus) {
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (bool relayed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.body) + (relayed ? " relayed" : " direct"));
      Line& line = socket_line(relayed);
      EXPECT_EQ(runner_.run({script("ends", c.body)}, line).value_or(-1), c.status);
    }
  }
}

// Nothing started means no status, and the reason for the sysop's log.
TEST_F(PosixRunner, NothingStartedMeansNoStatus) {
  std::string plain = dir_ + "/not-executable";
  std::ofstream(plain) << "data\n";
  std::string bad_interp = script("bad-interp", "");
  std::ofstream(bad_interp) << "#!/nonexistent/interpreter\n";  // exec fails
  Line& line = local_line();
  const std::string not_found = "not in the working directory or on PATH";
  const struct {
    std::vector<std::string> argv;
    std::string reason;
  } cases[] = {
      {{}, "no program named"},
      {{""}, not_found},
      {{"h2-no-such-program"}, not_found},
      {{dir_}, "not a regular file"},
      {{plain}, "Permission denied"},
      {{bad_interp}, "No such file or directory"},
      {{dir_ + "/missing"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const util::Result<int> ran = runner_.run(c.argv, line);
    EXPECT_FALSE(ran) << (c.argv.empty() ? "(empty)" : c.argv[0]);
    EXPECT_EQ(ran.reason(), c.reason) << (c.argv.empty() ? "(empty)" : c.argv[0]);
  }
}

TEST_F(PosixRunner, BareNameIsLookedUpInTheCurrentDirectoryBeforePath) {
  std::string here = dir_ + "/here", onpath = dir_ + "/onpath";
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(onpath.c_str(), 0755), 0);
  std::string out = dir_ + "/which";
  const std::string body = " \"$(readlink /proc/$$/fd/0)\" > '" + out + "'";
  script("h2prog", "echo here" + body, here);
  script("h2prog", "echo path" + body, onpath);

  char old_cwd[4096];
  ASSERT_TRUE(getcwd(old_cwd, sizeof old_cwd));
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  ASSERT_EQ(chdir(here.c_str()), 0);
  setenv("PATH", (onpath + ":" + old_path).c_str(), 1);

  Line& line = local_line();
  EXPECT_TRUE(runner_.run({"h2prog"}, line));
  EXPECT_EQ(read_file(out), "here /dev/null\n");  // a local line gives the child /dev/null
  unlink((here + "/h2prog").c_str());
  EXPECT_TRUE(runner_.run({"h2prog"}, line));
  EXPECT_EQ(read_file(out), "path /dev/null\n");

  ASSERT_EQ(chdir(old_cwd), 0);
  setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PosixRunner, ChildGetsOnlyItsThreeDescriptors) {
  int leak = open("/dev/null", O_RDONLY);  // inheritable, as a careless library leaves one
  ASSERT_GE(leak, 3);
  std::string prog = script("fds",
                            "for n in \"$@\"; do\n"
                            "  if [ -e /proc/$$/fd/$n ]; then printf '%s+ ' $n; else printf '%s- ' "
                            "$n; fi\n"
                            "done");
  auto fds = [&](int line_fd) {
    return std::vector<std::string>{
        prog, "0", "1", "2", std::to_string(leak), std::to_string(line_fd)};
  };
  // Passthru socket: the child has the line as stdin/stdout and nothing else.
  Line& direct = socket_line(false);
  ASSERT_TRUE(runner_.run(fds(sv_[0]), direct));
  std::string want = "0+ 1+ 2+ " + std::to_string(leak) + "- " + std::to_string(sv_[0]) + "- ";
  EXPECT_EQ(received_far(), want);
  // Relayed: the line's own socket stays out of the child as well.
  Line& relayed = socket_line(true);
  ASSERT_TRUE(runner_.run(fds(sv_[0]), relayed));
  EXPECT_EQ(received_far(), want);
  close(leak);
}

// As a BBS may launch the door: its own listening socket inherited at fd 3,
// without close-on-exec. The child's whole descriptor set is listed by the
// child itself; only the entry of the directory ls is reading is its own.
TEST_F(PosixRunner, ChildsDescriptorSetIsItsThreeStreamsAlone) {
  // The caller's socket pair may itself sit at 3: moved out of the way.
  for (int& fd : sv_) {
    if (fd != 3) continue;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    fd = moved;
  }
  const int saved3 = dup(3);  // whatever the test runner holds there
  const int listener = testsupport::loopback_listener();
  ASSERT_EQ(dup2(listener, 3), 3);
  close(listener);
  std::string prog = script("lsfd", "exec ls -l /proc/self/fd");
  auto child_fds = [&](Line& line) {
    EXPECT_TRUE(runner_.run({prog}, line));
    std::istringstream listing(received_far());
    std::set<std::string> fds;
    for (std::string row; std::getline(listing, row);) {
      size_t arrow = row.find(" -> ");
      if (arrow == std::string::npos || row.compare(arrow + 4, 6, "/proc/") == 0) continue;
      size_t start = row.rfind(' ', arrow - 1) + 1;
      fds.insert(row.substr(start, arrow - start));
    }
    return fds;
  };
  const std::set<std::string> three = {"0", "1", "2"};
  EXPECT_EQ(child_fds(socket_line(false)), three);  // the line handed over
  EXPECT_EQ(child_fds(socket_line(true)), three);   // relayed
  if (saved3 >= 0) {
    dup2(saved3, 3);
    close(saved3);
  } else {
    close(3);
  }
}

TEST_F(PosixRunner, StderrNeverGoesToTheCaller) {
  Line& line = socket_line(false);
  std::string prog = script("noisy", "echo OUT; echo ERR >&2");
  // The door's own stderr is the caller's socket, as under some hosts.
  int saved = dup(2);
  dup2(sv_[0], 2);
  const util::Result<int> ran = runner_.run({prog}, line);
  dup2(saved, 2);
  close(saved);
  ASSERT_TRUE(ran);
  EXPECT_EQ(received_far(), "OUT\n");
}

TEST_F(PosixRunner, ChildSeesABlockingLineAndTheHostsFlagsComeBack) {
  Line& line = socket_line(false);
  int flags = fcntl(sv_[0], F_GETFL);
  ASSERT_EQ(fcntl(sv_[0], F_SETFL, flags | O_NONBLOCK), 0);
  std::string out = dir_ + "/flags";
  std::string prog = script("flags", "grep '^flags' /proc/$$/fdinfo/0 > '" + out + "'");
  ASSERT_TRUE(runner_.run({prog}, line));
  unsigned long child_flags = std::stoul(read_file(out).substr(7), nullptr, 8);
  EXPECT_EQ(child_flags & O_NONBLOCK, 0u);
  EXPECT_EQ(fcntl(sv_[0], F_GETFL), flags | O_NONBLOCK);
}

// On a TCP line each write of the child goes out at once (no Nagle delay),
// relayed or not; the host's setting is back once the child has ended.
TEST_F(PosixRunner, ATcpLineSendsAtOnceWhileTheChildRunsAndGetsItsSettingBack) {
  for (bool relay : {true, false}) {
    SCOPED_TRACE(relay ? "relayed" : "direct");
    new_pair(true);
    auto no_delay = [&] {
      int on = -1;
      socklen_t n = sizeof on;
      EXPECT_EQ(getsockopt(sv_[0], IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
      return on;
    };
    ASSERT_EQ(no_delay(), 0);
    Line& line = socket_line(relay);
    // The far end looks at the door's socket while the child waits for it.
    int during = -1;
    std::thread caller([&, fd = sv_[1]] {
      std::string seen;
      char buf[64];
      ssize_t n;
      while (seen.find("ready") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
      during = no_delay();
      ASSERT_EQ(::write(fd, "go\n", 3), 3);
    });
    EXPECT_EQ(runner_.run({script("child", "echo ready; read x")}, line).value_or(-1), 0);
    caller.join();
    EXPECT_NE(during, 0);
    EXPECT_EQ(no_delay(), 0);
  }
}

TEST_F(PosixRunner, CallerLeavingDuringARelayEndsTheChild) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"child ends on SIGHUP", "echo ready; exec cat"},
      // Without the SIGKILL after the grace period this would never return.
      {"child ignoring SIGHUP is killed", "trap '' HUP; echo ready; exec sleep 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_pair();
    Line& line = socket_line(true);
    // The caller hangs up once the child is under way.
    std::thread caller([fd = sv_[1]] {
      std::string seen;
      char buf[64];
      ssize_t n;
      while (seen.find("ready") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
      close(fd);
    });
    EXPECT_TRUE(runner_.run({script("child", c.body)}, line));
    caller.join();
    sv_[1] = -1;
    uint8_t b;
    EXPECT_EQ(line.read(&b, 1, 0), -1);
  }
}

// The caller's time and the 200-second rule while a child has the line,
// with the limits scaled down: the child is ended as a hang-up ends it, and
// the run says which rule ended it. Where the child has the line itself
// only the time can be kept.
TEST_F(PosixRunner, LimitsEndAChildThatWouldGoOn) {
  struct Case {
    const char* name;
    bool relay;
    const char* body;
    RunLimits limits;
    int stall_ms;
    RunEnd want;
  } cases[] = {
      {"time up, relayed", true, "exec sleep 100000", {300, -1, -1}, 200'000, RunEnd::kTimeUp},
      {"time up, the child on the line",
       false,
       "exec sleep 100000",
       {300, -1, -1},
       200'000,
       RunEnd::kTimeUp},
      {"a caller who sends nothing",
       true,
       "exec sleep 100000",
       {-1, 300, 300},
       200'000,
       RunEnd::kIdle},
      // The far end never reads: the line takes no byte, and that is a
      // caller who is gone.
      {"a line that takes nothing", true, "exec yes", {-1, -1, -1}, 300, RunEnd::kCarrierLost},
      {"a child that ends in time",
       true,
       "exit 4",
       {60'000, 60'000, 60'000},
       200'000,
       RunEnd::kExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_pair();
    Line& line = socket_line(c.relay, c.stall_ms);
    const util::Result<RunOutcome> status =
        runner_.run_limited({script("child", c.body)}, line, c.limits);
    const RunEnd end = status ? status->end : RunEnd::kExited;
    EXPECT_EQ(end, c.want);
    ASSERT_TRUE(status);
    // A child still writing may meet its closed socket (SIGPIPE) first.
    if (c.want != RunEnd::kCarrierLost) {
      EXPECT_EQ(status->status, c.want == RunEnd::kExited ? 4 : 128 + SIGHUP);
    }
  }
}

// A child with a TCP line of its own: the door sees none of its bytes, but
// the kernel's counters keep the 200-second rules (scaled down here) as the
// relay keeps them.
TEST_F(PosixRunner, LimitsHoldWhereTheChildHasATcpLineItself) {
  struct Case {
    const char* name;
    const char* body;
    RunLimits limits;
    int stall_ms;
    bool caller_talks;  // a byte every 100 ms for 3 s
    RunEnd want;
  } cases[] = {
      {"a caller who sends nothing",
       "exec sleep 100000",
       {-1, 300, 300},
       200'000,
       false,
       RunEnd::kIdle},
      // The far end never reads: once its window is full nothing more is
      // taken, and that is a caller who is gone.
      {"a line that takes nothing", "exec yes", {-1, -1, -1}, 300, false, RunEnd::kCarrierLost},
      {"a caller who keeps talking",
       "exec head -c 30 >/dev/null",
       {-1, 1500, 1500},
       1500,
       true,
       RunEnd::kExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    new_pair(true);
    Line& line = socket_line(false, c.stall_ms);
    std::thread caller([&c, fd = sv_[1]] {
      for (int i = 0; c.caller_talks && i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::write(fd, "x", 1) != 1) return;
      }
    });
    const util::Result<RunOutcome> status =
        runner_.run_limited({script("child", c.body)}, line, c.limits);
    const RunEnd end = status ? status->end : RunEnd::kExited;
    caller.join();
    EXPECT_EQ(end, c.want);
    ASSERT_TRUE(status);
    if (c.want == RunEnd::kExited) {
      EXPECT_EQ(status->status, 0);
    }
  }
}

// Bytes from the caller start the idle span afresh: a caller who keeps
// talking is never taken for a silent one. (The same answer over and over
// is not talking: the pump's own tests show that.)
TEST_F(PosixRunner, BytesFromTheCallerKeepTheIdleRuleAway) {
  Line& line = socket_line(true);
  std::thread caller([fd = sv_[1]] {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const char said = static_cast<char>('a' + i % 26);
      if (::write(fd, &said, 1) != 1) return;
    }
  });
  // The child reads thirty bytes and ends: twice one idle span.
  const util::Result<RunOutcome> ran = runner_.run_limited(
      {script("child", "exec head -c 30 >/dev/null")}, line, RunLimits{-1, 1500, 1500});
  caller.join();
  const RunEnd end = ran ? ran->end : RunEnd::kExited;
  EXPECT_EQ(end, RunEnd::kExited);
  EXPECT_EQ(ran ? ran->status : -1, 0);
}

TEST(FindProgram, OnlyRegularExecutables) {
  EXPECT_EQ(find_program("/usr/bin/printf"), "/usr/bin/printf");
  EXPECT_NE(find_program("printf"), "");
  EXPECT_EQ(find_program("/usr/bin"), "");
  EXPECT_EQ(find_program("/etc/passwd"), "");
  EXPECT_EQ(find_program(""), "");
}

}  // namespace
}  // namespace doorkit
