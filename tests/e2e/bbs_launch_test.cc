// Each BBS's launch, as its recipe in docs/bbs sets it up: the drop file that
// BBS writes (its line ends, comm type, handle and BBS id; byte for byte where
// a real BBS's own file is at hand), the descriptors it hands the door (a
// socket under the drop file's number, a pty on stdin/stdout, a pty the door
// leads as its session while the caller's socket stays open in it, /dev/null,
// a port to connect to) and what the BBS itself does to the bytes on their
// way. Every shape is a whole call that ends with exit 10, or a start that
// failed with exit 0 and not a byte on the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "call.h"
#include "door_process.h"
#include "ripterm/terminal.h"
#include "support/relay.h"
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
  bool drop_lf_and_nul = false;  // the caller's LF and NUL never reach the door
};

enum class Line {
  kSocket,         // a socket the door inherits under the number the drop file names
  kSocketOnStdio,  // the socket on stdin/stdout (inetd, systemd Accept=yes)
  kPty,            // a pty on stdin/stdout
  // A pty as stdin, stdout and stderr, the door leading a session whose
  // controlling terminal it is, while the caller's socket stays open in the
  // door under the number the drop file names and the host relays the pty
  // to that socket and goes on reading it after the door (Envy, WWIV STDIO).
  kPtySession,
  // The host listens on a loopback port and the door connects to it
  // (ENiGMA's io: socket); "{port}" in the settings is that port.
  kConnect,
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
  int socket_as = -1;               // kSocket, kPtySession: the socket's number in the door
  bool console_auto = false;        // the console setting left at its default
  // Run this wrapper (ICONDIR DOORDIR, the door named by GLYPHKPR_BIN) on a
  // socket as stdin, stdout and stderr, as inetd does; it writes the drop file.
  string wrapper;
  string door_dir;  // the wrapper's DOORDIR ("" : <dir>/door, made for it)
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

using testsupport::send_all;

// The door's side as the host sends it on to the caller.
string to_caller(std::string_view bytes, const Host& host) {
  string out;
  for (const char c : bytes) {
    if (c == '\n' && host.lf_to_crlf) out += '\r';
    if (c == '\xff' && host.double_ff) out += '\xff';
    out += c;
  }
  return out;
}

// The BBS's relay: runs until either side ends, then closes both.
void relay(int door, int caller, Host host) {
  bool iac = false;  // an IAC from the caller waits for its second byte
  int skip = 0;      // bytes still to drop after a caller's 0xFF
  testsupport::RelayHooks hooks;
  hooks.from_door = [&](std::string_view bytes, const testsupport::RelayHooks::Pass& pass) {
    return pass(to_caller(bytes, host));
  };
  hooks.from_caller = [&](std::string_view bytes, const testsupport::RelayHooks::Pass& pass) {
    string in;
    for (const char c : bytes) {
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
    return pass(in);
  };
  testsupport::relay(door, caller, hooks);
  shutdown(caller, SHUT_RDWR);
  close(caller);
  close(door);
}

// The caller's side as the host transforms it on its way to the door.
string to_door(const char* buf, ssize_t n, const Host& host, bool& iac) {
  string in;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (host.drop_lf_and_nul && (c == '\n' || c == '\0')) continue;
    if (host.undouble_ff && c == '\xff' && !iac) {
      iac = true;
      continue;
    }
    iac = false;
    in += c;
  }
  return in;
}

// A host that runs the door on a pty of its own and relays it to the
// caller's socket, which the door has open too. Only the host reads that
// socket; once the door is gone (`door_done`, or the pty's end) the host
// goes on reading it as its menu would, into `after`, until `until` is
// there. Then it hangs up.
void pty_host(int master, int sock, Host host, const std::atomic<bool>& door_done, string& after,
              const string& until) {
  bool iac = false;
  testsupport::RelayHooks hooks;
  hooks.from_door = [&](std::string_view bytes, const testsupport::RelayHooks::Pass& pass) {
    return pass(to_caller(bytes, host));
  };
  hooks.from_caller = [&](std::string_view bytes, const testsupport::RelayHooks::Pass& pass) {
    pass(to_door(bytes.data(), static_cast<ssize_t>(bytes.size()), host, iac));
    return true;
  };
  // Keys that come once the door is over are the host's own; once the door's
  // last bytes are out the relay ends.
  hooks.read_caller = [&] { return !door_done; };
  hooks.quiet_ms = 200;
  testsupport::relay(master, sock, hooks);
  char buf[4096];
  // The BBS's own menu again: the caller's next keys are the host's.
  for (int waited = 0; after.find(until) == string::npos && waited < 600;) {
    pollfd p{sock, POLLIN, 0};
    const int r = poll(&p, 1, 100);
    if (r == 0) {
      ++waited;
      continue;
    }
    ssize_t n = read(sock, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    after.append(buf, static_cast<size_t>(n));
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  close(master);
}

// Sequences and texts only the sysop's console draws: none may reach the caller.
const char* const kConsoleOnly[] = {"\x1b[?1049h", "\x1b[?25l", "needs 80x24", "Time left"};

void expect_no_console_bytes(const string& wire) {
  for (const char* s : kConsoleOnly)
    EXPECT_EQ(wire.find(s), string::npos) << "the caller got console bytes: " << s;
}

struct Outcome {
  int exit_code = -1;
  ripterm::Results terminal;
  string errors;
  string log;    // the door's call log
  string after;  // what the host read from the caller after the door (kPtySession)
};

// What the caller types at the BBS's menu once the door is over.
const string kAfterTheDoor = "G\r";

Outcome launch(const TempDir& dir, const Launch& l, MixedSet* set) {
  int caller_end_of_session = -1;
  string port_of_listener;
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
  if (l.console_auto) run.env.erase("GLYPHKPR_CONSOLE");
  const string door_dir = l.door_dir.empty() ? dir / "door" : l.door_dir;
  string log_path = dir / "glyphkpr.log";
  if (!l.wrapper.empty()) {
    if (l.door_dir.empty()) mkdir(door_dir.c_str(), 0755);
    run.program = l.wrapper;
    run.args = {dir / "icons", door_dir};
    run.env["GLYPHKPR_BIN"] = door_binary();
    run.env["TMPDIR"] = dir.path();
    log_path = door_dir + "/glyphkpr.log";
  }

  int door_end = -1, bbs_end = -1;  // the door's line, and the end the BBS or caller holds
  int host_sock = -1;               // kPtySession: the host's end of the caller's socket
  int listener = -1;
  if (l.line == Line::kPty || l.line == Line::kPtySession) {
    bbs_end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (bbs_end < 0 || grantpt(bbs_end) != 0 || unlockpt(bbs_end) != 0)
      throw std::runtime_error("pty");
    door_end = open(ptsname(bbs_end), O_RDWR | O_NOCTTY | O_CLOEXEC);
    run.stdin_fd = run.stdout_fd = door_end;
    if (l.line == Line::kPtySession) {
      // 80 x 24 and raw, as the host makes it.
      winsize ws{};
      ws.ws_row = 24;
      ws.ws_col = 80;
      ioctl(bbs_end, TIOCSWINSZ, &ws);
      termios t{};
      tcgetattr(door_end, &t);
      cfmakeraw(&t);
      tcsetattr(door_end, TCSANOW, &t);
      run.stderr_fd = door_end;
      run.session_leader = true;
      int sv[2];
      testsupport::socket_pair(sv, SOCK_CLOEXEC);
      host_sock = sv[1];
      run.keep_fd = host_sock;
      run.keep_as = l.socket_as;
      caller_end_of_session = sv[0];
    }
  } else if (l.line == Line::kConnect) {
    sockaddr_in addr{};
    listener = testsupport::loopback_listener(&addr);
    fcntl(listener, F_SETFD, FD_CLOEXEC);
    port_of_listener = std::to_string(ntohs(addr.sin_port));
  } else {
    int sv[2];
    testsupport::socket_pair(sv, SOCK_CLOEXEC);
    bbs_end = sv[0];
    door_end = sv[1];
    if (l.line == Line::kSocket) {
      fcntl(door_end, F_SETFD, 0);
      run.keep_fd = door_end;
      run.keep_as = l.socket_as;
    } else {
      run.stdin_fd = run.stdout_fd = door_end;
      if (!l.wrapper.empty()) run.stderr_fd = door_end;  // inetd: the connection on all three
    }
  }
  const int fd_in_door = l.line == Line::kSocket ? (l.socket_as >= 0 ? l.socket_as : door_end)
                         : l.line == Line::kSocketOnStdio ? 0
                         : l.line == Line::kPtySession    ? l.socket_as
                                                          : -1;
  for (auto [k, v] : l.env) {
    size_t at = v.find("{fd}");
    if (at != string::npos) v.replace(at, 4, std::to_string(fd_in_door));
    at = v.find("{port}");
    if (at != string::npos) v.replace(at, 6, port_of_listener);
    run.env[k] = v;
  }
  int drop_listener = -1;
  if (l.listener_in_drop) {
    drop_listener = testsupport::loopback_listener();
    run.keep_fd = drop_listener;
  }
  if (l.drop)
    write_file(dir / "node/" + l.drop_name,
               l.drop(drop_listener >= 0 ? drop_listener : fd_in_door));
  for (const auto& [name, bytes] : l.beside) write_file(dir / "node/" + name, bytes);

  pid_t pid = start_door(run);
  if (door_end >= 0) close(door_end);
  if (drop_listener >= 0) close(drop_listener);

  int caller_end = bbs_end;
  std::thread bbs;
  std::atomic<bool> door_done{false};
  Outcome o;
  if (l.line == Line::kPtySession) {
    caller_end = caller_end_of_session;
    bbs = std::thread(pty_host, bbs_end, host_sock, l.host.value_or(Host{}), std::cref(door_done),
                      std::ref(o.after), kAfterTheDoor);
  } else if (l.line == Line::kConnect) {
    int sv[2];
    testsupport::socket_pair(sv, SOCK_CLOEXEC);
    caller_end = sv[0];
    const int host_side = sv[1];
    bbs = std::thread([listener, host_side, host = l.host.value_or(Host{})] {
      // The door connects when it starts; one that cannot start never does.
      pollfd p{listener, POLLIN, 0};
      int door = -1;
      for (int i = 0; i < 600 && door < 0; ++i)
        if (poll(&p, 1, 100) > 0) door = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      close(listener);
      if (door < 0) {
        shutdown(host_side, SHUT_RDWR);
        close(host_side);
        return;
      }
      relay(door, host_side, host);
    });
  } else if (l.host) {
    int sv[2];
    testsupport::socket_pair(sv, SOCK_CLOEXEC);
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
  o.exit_code = wait_door(pid, 120);
  if (l.line == Line::kPtySession) {
    // Back at the BBS: the caller presses a key there, and the host must get it.
    door_done = true;
    send_all(caller_end, kAfterTheDoor);
  }
  player.join();
  if (bbs.joinable()) {
    shutdown(caller_end, SHUT_RDWR);
    bbs.join();
  }
  close(caller_end);
  o.terminal = terminal.results();
  o.errors = read_file(dir / "stderr.txt");
  o.log = read_file(log_path);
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

// The drop files a real BBS wrote for one call, as they are.
string real_drop(const string& bbs, const string& name) {
  return read_file(string(TEST_DATA_DIR) + "/real-drop-files/" + bbs + "/" + name);
}
std::map<string, string> real_drops(const string& bbs, const std::vector<string>& names) {
  std::map<string, string> files;
  for (const string& n : names) files[n] = real_drop(bbs, n);
  return files;
}

// The log's start event.
string start_event(const string& log) {
  const size_t at = log.find("event=start ");
  if (at == string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

// A host that runs the door on its own pty, relays it and keeps the
// caller's socket to itself: the whole call on the pty with the console
// left at auto, no console byte at the caller, the socket untouched by the
// door, and the caller's first key after the door the host's.
void expect_relayed_pty_call(const TempDir& dir, const Launch& l) {
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 10) << o.errors << o.log;
  ASSERT_EQ(o.terminal.transfers.size(), 1u) << o.log;
  EXPECT_EQ(o.terminal.transfers[0].exit_code, 0);
  for (const string& name : set.queue)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == set.master[name]) << name << " differs";
  EXPECT_NE(o.terminal.received.find("Click On Earth Ball"), string::npos);
  EXPECT_EQ(o.after, kAfterTheDoor);
  expect_no_console_bytes(o.terminal.wire);
  const string start = start_event(o.log);
  EXPECT_NE(start.find(" line=stdio "), string::npos) << start;
  EXPECT_NE(start.find("a connected socket, but stdin/stdout are a terminal the host relays"),
            string::npos)
      << start;
}

// Envy: a script run with the node number; door32.sys of comm type 0 whose
// handle (4) is the caller's socket, which stays open in the door, while
// the door itself runs on an 80x24 raw pty as fds 0-2 and leads its
// session. Envy relays the pty to the socket, keeps reading the socket,
// drops the caller's LF and NUL, undoes IAC IAC and doubles 0xFF outwards.
TEST(BbsLaunch, EnvyPtyWithTheCallersSocketOpen) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return real_drop("envy", "door32.sys"); };
  l.beside = real_drops("envy", {"door.sys", "dorinfo1.def", "chain.txt"});
  l.line = Line::kPtySession;
  l.socket_as = 4;
  l.console_auto = true;
  l.host = Host{.double_ff = true, .undouble_ff = true, .drop_lf_and_nul = true};
  expect_relayed_pty_call(dir, l);
}

// WWIV 5.9, exec mode STDIO with %E: its door32.sys still says comm type 0
// with the inherited socket (4); the door runs on a pty WWIV relays, LF
// turned into CR LF, 0xFF not doubled, and on input ^C and each 0xFF with
// the two bytes after it dropped.
TEST(BbsLaunch, WwivStdioPercentEWithTheCallersSocketOpen) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return real_drop("wwiv-5.9-stdio", "door32.sys"); };
  l.beside = real_drops("wwiv-5.9-stdio",
                        {"chain.txt", "door.sys", "dorinfo1.def", "callinfo.bbs", "pcboard.sys"});
  l.line = Line::kPtySession;
  l.socket_as = 4;
  l.console_auto = true;
  l.host = Host{.lf_to_crlf = true, .drop_ff_and_two = true, .drop_ctrl_c = true};
  expect_relayed_pty_call(dir, l);
}

// WWIV 5.9, exec mode "DOOR32 (Socket)" with %E: stdin and stdout are
// /dev/null and the socket (4, as its door32.sys says) is the line; WWIV
// does not read it meanwhile.
TEST(BbsLaunch, WwivDoor32SocketModeOnDevNull) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return real_drop("wwiv-5.9-stdio", "door32.sys"); };
  l.line = Line::kSocket;
  l.socket_as = 4;
  l.console_auto = true;
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 10) << o.log;
  ASSERT_EQ(o.terminal.transfers.size(), 1u) << o.log;
  for (const string& name : set.queue)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == set.master[name]) << name << " differs";
  expect_no_console_bytes(o.terminal.wire);
  const string start = start_event(o.log);
  EXPECT_NE(start.find(" line=socket telnet=on "), string::npos) << start;
  EXPECT_NE(start.find("stdin/stdout are no terminal; using the socket"), string::npos) << start;
}

// The same mode with %C: CHAIN.TXT names no socket, so the line would be
// stdin/stdout, which are /dev/null. No call can start there: exit 0, the
// cause in the log, not one byte on the caller's socket.
TEST(BbsLaunch, WwivChainOnDevNullIsAStartThatFailed) {
  TempDir dir;
  Launch l;
  l.drop_name = "chain.txt";
  l.drop = [](int) { return real_drop("wwiv-5.9-stdio", "chain.txt"); };
  l.line = Line::kSocket;
  l.socket_as = 4;
  l.console_auto = true;
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 0) << o.log;
  EXPECT_EQ(o.terminal.wire, "");
  EXPECT_NE(o.log.find("event=error what=start message=\"cannot open the caller's line "
                       "(the drop file names COM1, no GLYPHKPR_COM1 set; using stdin/stdout): "
                       "standard input is /dev/null; the door did not start and sent the caller "
                       "nothing (see your BBS's recipe)\""),
            string::npos)
      << o.log;
  EXPECT_NE(o.log.find("event=end exit=0 "), string::npos) << o.log;
  EXPECT_EQ(read_file(dir / "node/chain.txt"), real_drop("wwiv-5.9-stdio", "chain.txt"));
}

// ENiGMA's io: socket: it listens on a port ({srvPort}) and the door
// connects to it; ENiGMA is the telnet end (LF to CR LF, 0xFF doubled
// outwards, IAC IAC undone inwards), so the door leaves 0xFF alone.
TEST(BbsLaunch, EnigmaSocketConnectBack) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return door32_sys(2, -1, "ENiGMA Test Board", 546, 1, "\r\n"); };
  l.line = Line::kConnect;
  l.env = {{"GLYPHKPR_LINE", "connect:127.0.0.1:{port}"}};
  l.console_auto = true;
  l.host = Host{.lf_to_crlf = true, .double_ff = true, .undouble_ff = true};
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 10) << o.log;
  ASSERT_EQ(o.terminal.transfers.size(), 1u) << o.log;
  EXPECT_EQ(o.terminal.transfers[0].exit_code, 0);
  for (const string& name : set.queue)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == set.master[name]) << name << " differs";
  expect_no_console_bytes(o.terminal.wire);
  const string start = start_event(o.log);
  EXPECT_NE(start.find(" line=socket telnet=off line_why=\"connect to 127.0.0.1 port "),
            string::npos)
      << start;
}

// A port nobody listens on: a start that failed, with the reason.
TEST(BbsLaunch, ConnectBackRefusedIsAStartThatFailed) {
  TempDir dir;
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  write_file(dir / "node/door32.sys", door32_sys(2, -1, "ENiGMA Test Board", 546, 1, "\r\n"));
  sockaddr_in addr{};
  const int gone = testsupport::loopback_listener(&addr);
  close(gone);  // the port is free again, nobody listens there
  const string port = std::to_string(ntohs(addr.sin_port));
  DoorRun run;
  run.args = {dir / "node", dir / "icons"};
  run.cwd = dir.path();
  run.env = {{"GLYPHKPR_LINE", "connect:127.0.0.1:" + port}};
  EXPECT_EQ(wait_door(start_door(run), 60), 0);
  const string log = read_file(dir / "glyphkpr.log");
  EXPECT_NE(log.find("event=error what=start message=\"cannot open the caller's line (connect to "
                     "127.0.0.1 port " +
                     port + " (GLYPHKPR_LINE)): cannot connect to 127.0.0.1 port " + port +
                     ": Connection refused; the door did not start and sent the caller nothing "
                     "(see your BBS's recipe)\""),
            string::npos)
      << log;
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

// WWIV 5, exec mode "DOOR32 (Socket)" with %E: DOOR32.SYS (LF) of comm type 0
// whose handle is the caller's connected telnet socket, time in seconds;
// stdin and stdout are /dev/null.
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

// WWIV 5.9's CHAIN.TXT as it wrote it: LF lines but the baud line's CR LF,
// the seconds left padded with a decimal part, one log file name (line 19),
// the baud rate on 20, COM port 1 on 21 (the door then takes stdin and
// stdout, with no GLYPHKPR_COM1), the BBS name on 22. Launched in STDIO
// mode with %C; the time goes back in the same shape.
TEST(BbsLaunch, WwivStdioChainTxt) {
  TempDir dir;
  Launch l;
  l.drop_name = "chain.txt";
  l.drop = [](int) { return real_drop("wwiv-5.9-stdio", "chain.txt"); };
  l.line = Line::kPtySession;
  l.socket_as = 4;
  l.console_auto = true;
  l.host = Host{.lf_to_crlf = true, .drop_ff_and_two = true, .drop_ctrl_c = true};
  l.transfer = false;
  MixedSet set;
  Outcome o = launch(dir, l, &set);
  EXPECT_EQ(o.exit_code, 10) << o.log;
  EXPECT_TRUE(o.terminal.transfers.empty());
  EXPECT_EQ(o.after, kAfterTheDoor);
  expect_no_console_bytes(o.terminal.wire);
  const string start = start_event(o.log);
  EXPECT_NE(start.find(" user=\"Rip Caller\" alias=RIPCALLER bbs=\"My WWIV BBS\" "), string::npos)
      << start;
  EXPECT_NE(start.find(" format=CHAIN.TXT seconds_left=15300 line=stdio "), string::npos) << start;

  const string after = read_file(dir / "node/chain.txt");
  const string before = l.drop(-1);
  ASSERT_EQ(after.size(), before.size()) << after;
  const size_t at = before.find("   15300.00\n");
  ASSERT_NE(at, string::npos);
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

// Talisman: RUNDOOR runs the script with the node number and writes
// door32.sys into temp/<node>/ (CR LF lines here, as its predecessor Magicka
// writes them); the script names only the drop directory, and the door finds
// the socket from the drop file by itself.
TEST(BbsLaunch, TalismanRundoorScript) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int fd) { return door32_sys(2, fd, "Talisman v0.50", 60, 1, "\r\n"); };
  l.line = Line::kSocket;
  expect_whole_call(dir, l);
}

// A script that names the socket itself with GLYPHKPR_LINE=socket:FD, as
// the recipes of old did for RUNDOOR's second argument: the setting wins
// over whatever the drop file's handle line holds.
TEST(BbsLaunch, SocketNamedByTheSetting) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return door32_sys(2, -1, "Talisman v0.50", 60, 1, "\r\n"); };
  l.line = Line::kSocket;
  l.env = {{"GLYPHKPR_LINE", "socket:{fd}"}};
  expect_whole_call(dir, l);
}

// Magicka with stdio = false: the raw telnet socket (4), named in the
// door32.sys it wrote (CR LF lines), byte for byte.
TEST(BbsLaunch, MagickaSocketDoor) {
  TempDir dir;
  Launch l;
  l.drop_name = "door32.sys";
  l.drop = [](int) { return real_drop("magicka", "door32.sys"); };
  l.beside = real_drops("magicka", {"door.sys", "dorinfo1.def"});
  l.line = Line::kSocket;
  l.socket_as = 4;
  l.console_auto = true;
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
