// Each BBS's launch, as its recipe in docs/bbs sets it up: the drop file that
// BBS writes (its line ends, comm type, handle and BBS id), the line it hands
// the door (a socket or a pty on stdin/stdout) and what the BBS itself does
// to the bytes on their way to the caller. Every shape is a whole call that
// ends with exit 10.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <sstream>
#include <thread>

#include "call.h"
#include "door_process.h"
#include "ripterm/terminal.h"
#include "support/sockets.h"

namespace e2e {
namespace {

using std::string;

// What the BBS between the door and the caller does to the bytes.
struct Host {
  bool lf_to_crlf = false;       // every LF from the door becomes CR LF
  bool double_ff = false;        // 0xFF from the door goes out as IAC IAC
  bool undouble_ff = false;      // the caller's IAC IAC reaches the door as one 0xFF
  bool drop_ff_and_two = false;  // the caller's 0xFF and the two bytes after it are lost
  bool drop_ctrl_c = false;
};

enum class Line {
  kSocket,         // a socket the door inherits under the number the drop file names
  kSocketOnStdio,  // the socket on stdin/stdout (inetd, systemd Accept=yes)
  kPty,            // a pty on stdin/stdout
};

struct Launch {
  string drop_name;
  // The drop file, given the descriptor number of the door's socket (-1 on a pty).
  std::function<string(int fd)> drop;
  Line line = Line::kSocket;
  // The BBS relays between the door's line and the caller; without a relay
  // the caller's end is the door's line itself.
  std::optional<Host> host;
  bool caller_telnet = true;     // the caller's client speaks telnet
  std::map<string, string> env;  // "{fd}" is replaced by the socket's number
  bool transfer = true;          // a stale cache and "Send Updated ICONS"; else all current
  // The door also inherits a listening TCP socket, as a host's daemon leaves
  // its own behind, and the drop file names that one instead of the line.
  bool listener_in_drop = false;
  std::map<string, string> beside;  // more files in the node directory: name -> bytes
};

string lines(const std::vector<string>& fields, const char* eol) {
  string out;
  for (const string& f : fields) out += f + eol;
  return out;
}

string door32_sys(int type, int handle, const string& bbs_id, int time, int emulation,
                  const char* eol) {
  return lines({std::to_string(type), std::to_string(handle), "38400", bbs_id, "1", "Test Caller",
                "tester", "20", std::to_string(time), std::to_string(emulation), "1"},
               eol);
}

// The 52-line DOOR.SYS.
string door_sys(const string& com, int seconds, int minutes, const char* eol) {
  std::vector<string> f = {com,
                           "38400",
                           "8",
                           "1",
                           "38400",
                           "Y",
                           "N",
                           "N",
                           "N",
                           "Test Caller",
                           "Nowhere",
                           "000-000-0000",
                           "",
                           "SECRET",
                           "20",
                           "1",
                           "01/01/71",
                           std::to_string(seconds),
                           std::to_string(minutes),
                           "GR",
                           "24",
                           "N",
                           "",
                           "",
                           "",
                           "1",
                           "Z"};
  while (f.size() < 52) f.push_back("0");
  return lines(f, eol);
}

bool send_all(int fd, const string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + at, bytes.size() - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += static_cast<size_t>(w);
  }
  return true;
}

// The BBS's relay: runs until either side ends, then closes both.
void relay(int door, int caller, Host host) {
  bool iac = false;  // an IAC from the caller waits for its second byte
  int skip = 0;      // bytes still to drop after a caller's 0xFF
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{door, POLLIN, 0}, {caller, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) {
      ssize_t n = read(door, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO on the pty master once the door is gone
      string out;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\n' && host.lf_to_crlf) out += '\r';
        if (c == '\xff' && host.double_ff) out += '\xff';
        out += c;
      }
      if (!send_all(caller, out)) break;
    }
    if (p[1].revents) {
      ssize_t n = read(caller, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      string in;
      for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (skip > 0) {
          --skip;
        } else if (host.drop_ff_and_two && c == '\xff') {
          skip = 2;
        } else if (host.undouble_ff && c == '\xff' && !iac) {
          iac = true;
        } else if (host.drop_ctrl_c && c == '\x03') {
        } else {
          iac = false;
          in += c;
        }
      }
      if (!send_all(door, in)) break;
    }
  }
  shutdown(caller, SHUT_RDWR);
  close(caller);
  close(door);
}

struct Outcome {
  int exit_code = -1;
  ripterm::Results terminal;
  string errors;
};

Outcome launch(const TempDir& dir, const Launch& l, MixedSet* set) {
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  if (l.transfer) {
    *set = stage_stale_set(dir);
  } else {
    write_file(dir / "cache/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  }

  DoorRun run;
  run.args = {dir / "node", dir / "icons"};
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";
  run.env = {{"GLYPHKPR_CONSOLE", "none"}, {"PATH", build_dir() + ":" + getenv("PATH")}};

  int door_end = -1, bbs_end = -1;  // the door's line, and the end the BBS or caller holds
  if (l.line == Line::kPty) {
    bbs_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (bbs_end < 0 || grantpt(bbs_end) != 0 || unlockpt(bbs_end) != 0)
      throw std::runtime_error("pty");
    door_end = open(ptsname(bbs_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
    run.stdin_fd = run.stdout_fd = door_end;
  } else {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("sp");
    bbs_end = sv[0];
    door_end = sv[1];
    if (l.line == Line::kSocket) {
      fcntl(door_end, F_SETFD, 0);
      run.keep_fd = door_end;
    } else {
      run.stdin_fd = run.stdout_fd = door_end;
    }
  }
  const int fd_in_door = l.line == Line::kSocket          ? door_end
                         : l.line == Line::kSocketOnStdio ? 0
                                                          : -1;
  for (auto [k, v] : l.env) {
    size_t at = v.find("{fd}");
    if (at != string::npos) v.replace(at, 4, std::to_string(fd_in_door));
    run.env[k] = v;
  }
  int listener = -1;
  if (l.listener_in_drop) {
    listener = testsupport::loopback_listener();
    run.keep_fd = listener;
  }
  write_file(dir / "node/" + l.drop_name, l.drop(listener >= 0 ? listener : fd_in_door));
  for (const auto& [name, bytes] : l.beside) write_file(dir / "node/" + name, bytes);

  pid_t pid = start_door(run);
  close(door_end);
  if (listener >= 0) close(listener);

  int caller_end = bbs_end;
  std::thread bbs;
  if (l.host) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("sp");
    caller_end = sv[0];
    bbs = std::thread(relay, bbs_end, sv[1], *l.host);
  }

  ripterm::Options opts;
  opts.cache_dir = dir / "cache";
  opts.telnet = l.caller_telnet;
  opts.script = ripterm::parse_script(
      l.transfer ? "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100"
                 : "click:Continue;click:Continue;mouse:300,100");
  ripterm::Terminal terminal(opts);
  std::thread player([&] { terminal.run(caller_end); });
  Outcome o;
  o.exit_code = wait_door(pid, 120);
  player.join();
  if (bbs.joinable()) {
    shutdown(caller_end, SHUT_RDWR);
    bbs.join();
  }
  close(caller_end);
  o.terminal = terminal.results();
  o.errors = read_file(dir / "stderr.txt");
  return o;
}

void expect_whole_call(const TempDir& dir, const Launch& l) {
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 10) << o.errors;
  EXPECT_NE(o.terminal.received.find("Click On Earth Ball"), string::npos);
  if (!l.transfer) {
    EXPECT_TRUE(o.terminal.transfers.empty());
    return;
  }
  ASSERT_EQ(o.terminal.transfers.size(), 1u) << o.errors;
  EXPECT_EQ(o.terminal.transfers[0].exit_code, 0);
  for (const string& name : set.queue)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == set.master[name]) << name << " differs";
}

// Synchronet, I/O "Socket": DOOR32.SYS with LF lines names its passthru
// socket, which strips telnet from the caller's input and doubles 0xFF on
// the way out itself.
TEST(BbsLaunch, SynchronetSocketDoor) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) {
    return door32_sys(2, fd, "Synchronet BBS for Linux  Version 3.22a", 60, 1, "\n");
  };
  l.line = Line::kSocket;
  l.host = Host{.double_ff = true, .undouble_ff = true};
  l.env = {{"SBBSNODE", dir / "node"}};
  expect_whole_call(dir, l);
}

// Mystic 1.10 on Linux: the door runs in Mystic's own pty, DOOR32.SYS (LF)
// says comm type 2 with handle 0, and MIS relays the pty to the caller
// without doubling 0xFF; the transfer arrives because the sender puts no
// 0xFF on the line.
TEST(BbsLaunch, MysticDoor32OnItsPty) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return door32_sys(2, 0, "Mystic 1.10 A38", 60, 1, "\n"); };
  l.line = Line::kPty;
  l.host = Host{.undouble_ff = true};
  expect_whole_call(dir, l);
}

// ENiGMA½ with io: stdio: a pty, DOOR32.SYS with CR LF lines, comm type 2
// with handle -1, emulation 1 and its fixed 546 minutes. Its terminal layer
// turns every LF into CR LF and doubles 0xFF towards the telnet caller.
TEST(BbsLaunch, EnigmaDoor32Stdio) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return door32_sys(2, -1, "ENiGMA Test Board", 546, 1, "\r\n"); };
  l.line = Line::kPty;
  l.host = Host{.lf_to_crlf = true, .double_ff = true, .undouble_ff = true};
  expect_whole_call(dir, l);
}

// The same with dropFileType: DOOR, whose DOOR.SYS names COM1: and carries
// its placeholder times.
TEST(BbsLaunch, EnigmaDoorSysStdio) {
  TempDir dir;
  Launch l;
  l.drop_name = "DOOR.SYS";
  l.drop = [](int) { return door_sys("COM1:", 15360, 256, "\r\n"); };
  l.line = Line::kPty;
  l.host = Host{.lf_to_crlf = true, .double_ff = true, .undouble_ff = true};
  expect_whole_call(dir, l);
}

// WWIV 5, exec mode "none" with %E: DOOR32.SYS (LF) of comm type 0 whose
// handle is the caller's connected telnet socket, time in seconds.
TEST(BbsLaunch, WwivExecNoneDoor32Socket) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) { return door32_sys(0, fd, "WWIV 5.9.0", 15240, 1, "\n"); };
  l.line = Line::kSocket;
  expect_whole_call(dir, l);
}

// The same DOOR32.SYS naming a listening socket (the daemon's, inherited
// too): no caller there, so comm type 0 stays stdin/stdout, where the caller is.
TEST(BbsLaunch, WwivDoor32ListeningSocketHandleIsStdio) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) { return door32_sys(0, fd, "WWIV 5.9.0", 15240, 1, "\n"); };
  l.line = Line::kSocketOnStdio;
  l.caller_telnet = false;  // stdin/stdout carry bytes as they are
  l.listener_in_drop = true;
  expect_whole_call(dir, l);
}

// WWIV 5, STDIO mode: a pty relayed to the caller with LF turned into CR LF,
// 0xFF not doubled, and on input ^C and each 0xFF with the two bytes after
// it dropped. The transfer arrives because the sender puts no 0xFF on the line.
TEST(BbsLaunch, WwivStdio) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return door32_sys(0, 0, "WWIV 5.9.0", 15240, 1, "\n"); };
  l.line = Line::kPty;
  l.host = Host{.lf_to_crlf = true, .drop_ff_and_two = true, .drop_ctrl_c = true};
  expect_whole_call(dir, l);
}

// WWIV 5's CHAIN.TXT as it writes it: LF lines but one CR LF, the seconds
// left padded with a decimal part, COM port 1 (the door then takes stdin and
// stdout, with no GLYPHKPR_COM1). Launched in STDIO mode; the time goes back
// in the same shape.
TEST(BbsLaunch, WwivStdioChainTxt) {
  TempDir dir;
  Launch l;
  l.drop_name = "chain.txt";
  l.drop = [](int) {
    return lines({"1", "SYSOP", "Test Caller", "", "30", "M", "      0.00", "12/23/26", "80", "25",
                  "255", "0", "0", "1", "1"},
                 "\n") +
           "   15300.00\r\n" +
           lines({"/wwiv/gfiles/", "/wwiv/data/", "/wwiv/logs/261223.log", "BBS.LOG", "38400", "1",
                  "WWIV Test BBS", "The Sysop", "64000", "120", "0", "0", "0", "0", "8N1"},
                 "\n");
  };
  l.line = Line::kPty;
  l.host = Host{.lf_to_crlf = true, .drop_ff_and_two = true, .drop_ctrl_c = true};
  l.transfer = false;
  expect_whole_call(dir, l);
  const string after = read_file(dir / "node/chain.txt");
  const string before = l.drop(-1);
  ASSERT_EQ(after.size(), before.size()) << after;
  const size_t at = before.find("   15300.00\r\n");
  EXPECT_EQ(after.substr(0, at), before.substr(0, at));
  EXPECT_EQ(after.substr(at + 11), before.substr(at + 11));
  const string time = after.substr(at, 11);  // the call took under a minute
  EXPECT_TRUE(time.substr(0, 5) == "   15" && time.substr(8) == ".00") << time;
  EXPECT_LE(std::stol(time), 15300);
  EXPECT_GE(std::stol(time), 15240);
}

// Seconds past local midnight, the clock of EXITINFO.BBS's login time.
long seconds_of_day() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
}

unsigned u16_at(const string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}

// A QuickBBS-style launch: DORINFO1.DEF (CR LF) naming COM1, so the caller is
// on stdin/stdout, and EXITINFO.BBS beside it with the caller logged in ten
// minutes ago and 999 minutes for the call. At the end the limit is what its
// readers need to find the half hour the drop file gave, less the call.
TEST(BbsLaunch, ExitInfoGetsTheTimeBack) {
  TempDir dir;
  const long login = (seconds_of_day() + 86400 - 600) % 86400;
  string exitinfo(903, '\0');
  exitinfo[360] = 0x0A;  // clear screens, ANSI
  exitinfo[373] = 20;    // security level
  exitinfo[435] = static_cast<char>(999 & 0xFF);
  exitinfo[436] = static_cast<char>(999 >> 8);
  for (int i = 0; i < 4; ++i) exitinfo[437 + i] = static_cast<char>(login >> (8 * i));
  Launch l;
  l.drop_name = "DORINFO1.DEF";
  l.drop = [](int) {
    return lines({"THE BOARD", "THE", "SYSOP", "COM1", "38400 BAUD,N,8,1", "0", "TEST", "CALLER",
                  "NOWHERE", "1", "20", "30", "-1"},
                 "\r\n");
  };
  l.line = Line::kSocketOnStdio;
  l.caller_telnet = false;
  l.beside = {{"EXITINFO.BBS", exitinfo}};
  expect_whole_call(dir, l);

  const string after = read_file(dir / "node/EXITINFO.BBS");
  ASSERT_EQ(after.size(), exitinfo.size());
  const unsigned limit = u16_at(after, 435);
  // 10 minutes since login and 29 or 30 left; a minute more if one turned over.
  EXPECT_GE(limit, 39u);
  EXPECT_LE(limit, 41u);
  string rest = after;
  rest[435] = exitinfo[435];
  rest[436] = exitinfo[436];
  EXPECT_TRUE(rest == exitinfo) << "bytes besides the time limit changed";
}

// Talisman: RUNDOOR hands its script the node number and the caller's raw
// telnet socket and writes door32.sys into temp/<node>/ (CR LF lines here, as
// its predecessor Magicka writes them); the script names the socket with
// GLYPHKPR_LINE.
TEST(BbsLaunch, TalismanRundoorScript) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) { return door32_sys(2, fd, "Talisman v0.50", 60, 1, "\r\n"); };
  l.line = Line::kSocket;
  l.env = {{"GLYPHKPR_LINE", "socket:{fd}"}};
  expect_whole_call(dir, l);
}

// Magicka with Stdio = false: the raw telnet socket, named in its DOOR32.SYS
// (CR LF lines) and passed as the second argument of its script.
TEST(BbsLaunch, MagickaSocketDoor) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) { return door32_sys(2, fd, "Magicka 0.15", 60, 1, "\r\n"); };
  l.line = Line::kSocket;
  expect_whole_call(dir, l);
}

// inetd or a systemd socket unit (Accept=yes): the connection on stdin and
// stdout, and the DOOR32.SYS that docs/bbs/glyphkpr-inetd writes: comm type
// 2, handle 0.
TEST(BbsLaunch, InetdSocketOnStdio) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  // Byte for byte what glyphkpr-inetd writes.
  l.drop = [](int) {
    return string("2\n0\n38400\ninetd\n1\nTelnet Caller\ncaller\n10\n60\n3\n1\n");
  };
  l.line = Line::kSocketOnStdio;
  expect_whole_call(dir, l);
}

}  // namespace
}  // namespace e2e
