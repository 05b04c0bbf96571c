#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>

#include "doorkit/line.h"
#include "support/pty_pair.h"
#include "support/sockets.h"

namespace doorkit {
namespace {

// What the fake probe reports; anything not listed is closed.
const std::map<int, FdKind>* g_open_fds = nullptr;

// Dereferences g_open_fds without a null check, so the pointer has to be set first, and the map it
// names must outlive the choose_line call.
FdKind fake_probe(int fd) {
  auto it = g_open_fds->find(fd);
  return it == g_open_fds->end() ? FdKind::kClosed : it->second;
}

// Of the sockets, the ones with a peer (a caller's connection).
const std::set<int> kConnected = {0, 6};

// A descriptor counts as connected only if the current table lists it as a socket and kConnected
// holds it too. Descriptor 0 is in kConnected, yet it is no connection in a table that makes it a
// terminal.
struct FakeProbe : FdProbe {
  FdKind kind(int fd) const override { return fake_probe(fd); }
  bool connected_stream(int fd) const override {
    return fake_probe(fd) == FdKind::kSocket && kConnected.count(fd) > 0;
  }
} const kFakeProbe;

// The handle stays a long so that a value beyond int reaches choose_line whole instead of being
// narrowed here.
DropInfo door32(int comm_type, long handle) {
  DropInfo d;
  d.format = DropFormat::kDoor32;
  d.comm_type = comm_type;
  d.handle = handle;
  return d;
}

// The DOOR.SYS format keeps from_drop_file out of both of its DOOR32 branches, leaving the local
// flag, tested first, and then the port number to decide.
DropInfo com_port(int n, bool local = false) {
  DropInfo d;
  d.format = DropFormat::kDoorSys;
  d.com_port = n;
  d.local = local;
  return d;
}

// The rows below fill this by position, so the order of the fields matters. The descriptor is
// compared for socket and serial lines only, and -1 there means the line is still to be opened
// from a device name or a host and port.
struct ChooseCase {
  const char* name;
  DropInfo info;
  std::string override_setting;
  std::map<int, FdKind> fds;
  LineKind kind;
  int fd;
  std::string device;
};

TEST(ChooseLine, PicksTheLine) {
  const auto sock = FdKind::kSocket, tty = FdKind::kTty, other = FdKind::kOther;
  // 3: a socket without a peer (a host's listening socket), 6: a connected one.
  const std::map<int, FdKind> usual = {{0, tty}, {1, tty},   {3, sock},
                                       {4, tty}, {5, other}, {6, sock}};
  const std::vector<ChooseCase> cases = {
      {"door32 socket", door32(2, 3), "", usual, LineKind::kSocket, 3, ""},
      {"door32 socket on fd 0", door32(2, 0), "", {{0, sock}}, LineKind::kSocket, 0, ""},
      {"door32 socket handle is a pty (2/0)", door32(2, 0), "", usual, LineKind::kStdio, -1, ""},
      {"door32 socket handle -1", door32(2, -1), "", usual, LineKind::kStdio, -1, ""},
      {"door32 socket handle closed", door32(2, 9), "", usual, LineKind::kStdio, -1, ""},
      {"door32 socket handle is a pipe", door32(2, 5), "", usual, LineKind::kStdio, -1, ""},
      {"door32 socket handle beyond int", door32(2, 1L << 40), "", usual, LineKind::kStdio, -1, ""},
      {"door32 serial tty", door32(1, 4), "", usual, LineKind::kSerial, 4, ""},
      {"door32 serial handle -1", door32(1, -1), "", usual, LineKind::kStdio, -1, ""},
      {"door32 serial handle is a pipe", door32(1, 5), "", usual, LineKind::kStdio, -1, ""},
      {"door32 type 0, handle 0 a pty", door32(0, 0), "", usual, LineKind::kStdio, -1, ""},
      {"door32 type 0, handle -1", door32(0, -1), "", usual, LineKind::kStdio, -1, ""},
      // The host runs the door on a pty it relays and reads the socket itself
      // (Envy, WWIV's STDIO mode): the terminal is the line.
      {"door32 type 0, handle connected, stdio a terminal", door32(0, 6), "", usual,
       LineKind::kStdio, -1, ""},
      {"door32 type 0, handle connected, only stdout a terminal",
       door32(0, 6),
       "",
       {{0, other}, {1, tty}, {6, sock}},
       LineKind::kStdio,
       -1,
       ""},
      // WWIV's "DOOR32 (Socket)" mode: stdin/stdout are /dev/null.
      {"door32 type 0, handle connected, stdio no terminal",
       door32(0, 6),
       "",
       {{0, other}, {1, other}, {6, sock}},
       LineKind::kSocket,
       6,
       ""},
      {"door32 type 0, handle connected, stdio closed",
       door32(0, 6),
       "",
       {{6, sock}},
       LineKind::kSocket,
       6,
       ""},
      {"door32 type 0, connected on fd 0", door32(0, 0), "", {{0, sock}}, LineKind::kSocket, 0, ""},
      {"door32 type 0, handle not connected", door32(0, 3), "", usual, LineKind::kStdio, -1, ""},
      {"door32 type 0, handle closed", door32(0, 9), "", usual, LineKind::kStdio, -1, ""},
      {"door32 type 0, handle a pipe", door32(0, 5), "", usual, LineKind::kStdio, -1, ""},
      {"door32 type 0, handle beyond int", door32(0, 1L << 40), "", usual, LineKind::kStdio, -1,
       ""},
      {"override stdio beats type 0 socket", door32(0, 6), "stdio", usual, LineKind::kStdio, -1,
       ""},
      {"COM2 with a device", com_port(2), "", usual, LineKind::kSerial, -1, "/dev/ttyUSB1"},
      {"COM3 without a device", com_port(3), "", usual, LineKind::kStdio, -1, ""},
      {"local caller", com_port(0, true), "", usual, LineKind::kLocal, -1, ""},
      {"no port named", com_port(-1), "", usual, LineKind::kStdio, -1, ""},
      {"override stdio beats socket", door32(2, 3), "stdio", usual, LineKind::kStdio, -1, ""},
      {"override local", door32(2, 3), "LOCAL", usual, LineKind::kLocal, -1, ""},
      {"override socket", com_port(0, true), "socket:7", usual, LineKind::kSocket, 7, ""},
      {"override serial", door32(0, 0), "serial:/dev/ttyS0", usual, LineKind::kSerial, -1,
       "/dev/ttyS0"},
      {"override connect", door32(2, -1), "connect:127.0.0.1:4001", usual, LineKind::kSocket, -1,
       ""},
  };
  KitConfig config;
  config.com_devices[2] = "/dev/ttyUSB1";
  for (const auto& c : cases) {
    g_open_fds = &c.fds;
    config.line_override = c.override_setting;
    LineChoice got = choose_line(c.info, config, kFakeProbe);
    EXPECT_EQ(got.kind, c.kind) << c.name << ": " << got.why;
    if (c.kind == LineKind::kSocket || c.kind == LineKind::kSerial) {
      EXPECT_EQ(got.fd, c.fd) << c.name;
    }
    EXPECT_EQ(got.device, c.device) << c.name;
    EXPECT_FALSE(got.why.empty()) << c.name;
  }
}

TEST(ChooseLine, MalformedOverrideFallsBackToStdioAndSaysWhy) {
  const std::map<int, FdKind> fds = {{3, FdKind::kSocket}};
  g_open_fds = &fds;
  for (const char* bad :
       {"socket:", "socket:x3", "socket:-1", "serial:", "telnet", "stdio ",
        "connect:", "connect:host", "connect::23", "connect:host:", "connect:host:0",
        "connect:host:65536", "connect:host:2x", "connect:a b:23"}) {
    KitConfig config;
    config.line_override = bad;
    LineChoice got = choose_line(door32(2, 3), config, kFakeProbe);
    EXPECT_EQ(got.kind, LineKind::kStdio) << bad;
    EXPECT_NE(got.why.find("GLYPHKPR_LINE"), std::string::npos) << bad << ": " << got.why;
  }
  g_open_fds = nullptr;  // fds ends with this test
}

// The line's log reason says which rule chose it.
TEST(ChooseLine, TypeZeroSaysWhichRuleChose) {
  const std::map<int, FdKind> on_pty = {{0, FdKind::kTty}, {1, FdKind::kTty}, {6, FdKind::kSocket}};
  const std::map<int, FdKind> on_null = {
      {0, FdKind::kOther}, {1, FdKind::kOther}, {6, FdKind::kSocket}};
  g_open_fds = &on_pty;
  EXPECT_EQ(choose_line(door32(0, 6), {}, kFakeProbe).why,
            "DOOR32.SYS says comm type 0 with handle 6, a connected socket, but stdin/stdout are "
            "a terminal the host relays; using stdin/stdout");
  g_open_fds = &on_null;
  EXPECT_EQ(choose_line(door32(0, 6), {}, kFakeProbe).why,
            "DOOR32.SYS says comm type 0 with handle 6, a connected socket, and stdin/stdout are "
            "no terminal; using the socket");
}

// Whichever way the drop file leads, the log reason says what it named and
// what the door made of it.
TEST(ChooseLine, DropFileReasonsSayWhatWasNamed) {
  const std::map<int, FdKind> fds = {{0, FdKind::kTty},
                                     {1, FdKind::kTty},
                                     {3, FdKind::kSocket},
                                     {4, FdKind::kTty},
                                     {5, FdKind::kOther}};
  g_open_fds = &fds;
  DropInfo local = com_port(2, true);
  local.format = DropFormat::kDoor32;
  local.comm_type = 0;
  local.handle = -1;
  const struct {
    DropInfo info;
    std::string why;
  } cases[] = {
      {door32(2, 3), "DOOR32.SYS names a socket on handle 3; using it"},
      {door32(1, 3), "DOOR32.SYS names a serial on handle 3, which is a socket; using it"},
      {door32(1, 4), "DOOR32.SYS names a serial on handle 4; using it"},
      {door32(2, 4),
       "DOOR32.SYS names a socket on handle 4, which is a terminal; using stdin/stdout"},
      {door32(1, 5),
       "DOOR32.SYS names a serial on handle 5, which is neither a socket nor a terminal; using "
       "stdin/stdout"},
      {door32(2, -1),
       "DOOR32.SYS names a socket on handle -1, which is not open; using stdin/stdout"},
      {door32(2, 1L << 40),
       "DOOR32.SYS names a socket on handle 1099511627776, which is not open; using stdin/stdout"},
      {door32(0, 3), "stdin/stdout"},
      {door32(3, 3), "stdin/stdout"},
      {local, "the drop file marks a local run; no caller"},
      {com_port(2), "the drop file names COM2; serial device /dev/ttyUSB1"},
      {com_port(4), "the drop file names COM4, no GLYPHKPR_COM4 set; using stdin/stdout"},
      {com_port(0), "stdin/stdout"},
  };
  KitConfig config;
  config.com_devices[2] = "/dev/ttyUSB1";
  config.com_devices[4] = "";
  for (const auto& c : cases) EXPECT_EQ(choose_line(c.info, config, kFakeProbe).why, c.why);
  g_open_fds = nullptr;  // fds ends with this test
}

// connect:HOST:PORT names where to connect; the host that opened the port
// relays telnet itself, so auto leaves 0xFF alone there.
TEST(ChooseLine, ConnectBackLine) {
  struct Case {
    std::string setting, host, port;
    Telnet telnet;
    bool double_iac;
  } cases[] = {
      {"connect:127.0.0.1:4001", "127.0.0.1", "4001", Telnet::kAuto, false},
      {"CONNECT:localhost:23", "localhost", "23", Telnet::kAuto, false},
      {"connect:[::1]:8080", "::1", "8080", Telnet::kAuto, false},
      {"connect:bbs.example.org:0065535", "bbs.example.org", "65535", Telnet::kAuto, false},
      {"connect:127.0.0.1:4001", "127.0.0.1", "4001", Telnet::kOn, true},
      {"connect:127.0.0.1:4001", "127.0.0.1", "4001", Telnet::kOff, false},
  };
  const std::map<int, FdKind> fds;
  g_open_fds = &fds;
  for (const Case& c : cases) {
    KitConfig config;
    config.line_override = c.setting;
    config.telnet = c.telnet;
    LineChoice got = choose_line(door32(2, -1), config, kFakeProbe);
    EXPECT_EQ(got.kind, LineKind::kSocket) << c.setting;
    EXPECT_EQ(got.fd, -1) << c.setting;
    EXPECT_EQ(got.connect_host, c.host) << c.setting;
    EXPECT_EQ(got.connect_port, c.port) << c.setting;
    EXPECT_EQ(got.double_iac, c.double_iac)
        << c.setting << " telnet=" << static_cast<int>(c.telnet);
    EXPECT_NE(got.why.find("connect to " + c.host + " port " + c.port), std::string::npos)
        << got.why;
  }
}

TEST(ChooseLine, IacDoublingAndHangupFileFollowTheHost) {
  struct Case {
    const char* name;
    std::string bbs_id;
    Telnet telnet;
    std::string hangup_setting, sbbs_node, drop_path;
    bool double_iac;
    std::string hangup_file;
  };
  const std::string sbbs = "Synchronet BBS for Linux  Version 3.22a";
  const std::vector<Case> cases = {
      {"raw socket host", "Mystic 1.10 A38", Telnet::kAuto, "", "", "/m/door32.sys", true, ""},
      {"synchronet escapes itself", sbbs, Telnet::kAuto, "", "/sbbs/node1", "/x/door32.sys", false,
       "/sbbs/node1/hangup.now"},
      {"node dir with slash", sbbs, Telnet::kAuto, "", "/sbbs/node1/", "", false,
       "/sbbs/node1/hangup.now"},
      {"no SBBSNODE: drop file's dir", sbbs, Telnet::kAuto, "", "", "/sbbs/node2/door32.sys", false,
       "/sbbs/node2/hangup.now"},
      {"no SBBSNODE, bare drop file name", sbbs, Telnet::kAuto, "", "", "door32.sys", false,
       "hangup.now"},
      {"forced on", sbbs, Telnet::kOn, "", "/n", "", true, "/n/hangup.now"},
      {"forced off", "WWIV 5.7", Telnet::kOff, "", "", "", false, ""},
      // An unknown telnet value never gets this far: the settings refuse it
      // and the kit gets auto (settings_test.cc).
      {"auto on another host", "WWIV 5.7", Telnet::kAuto, "", "", "", true, ""},
      {"explicit hangup file wins", sbbs, Telnet::kAuto, "/tmp/hup", "/n", "", false, "/tmp/hup"},
      {"explicit hangup file on any host", "Mystic", Telnet::kAuto, "/tmp/hup", "", "", true,
       "/tmp/hup"},
  };
  const std::map<int, FdKind> fds = {{3, FdKind::kSocket}};
  g_open_fds = &fds;
  for (const auto& c : cases) {
    DropInfo info = door32(2, 3);
    info.bbs_id = c.bbs_id;
    info.path = c.drop_path;
    KitConfig config;
    config.telnet = c.telnet;
    config.hangup_file = c.hangup_setting;
    config.sbbs_node = c.sbbs_node;
    LineChoice got = choose_line(info, config, kFakeProbe);
    EXPECT_EQ(got.double_iac, c.double_iac) << c.name;
    EXPECT_EQ(got.hangup_file, c.hangup_file) << c.name;
  }
}

TEST(ProbeFd, TellsWhatADescriptorIs) {
  int sv[2], pp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(pipe(pp), 0);
  testsupport::PtyPair pty;
  const int slave = pty.slave;
  int closed = dup(pp[0]);
  close(closed);

  EXPECT_EQ(probe_fd(sv[0]), FdKind::kSocket);
  EXPECT_EQ(probe_fd(pp[0]), FdKind::kOther);
  EXPECT_EQ(probe_fd(slave), FdKind::kTty);
  EXPECT_EQ(probe_fd(closed), FdKind::kClosed);
  EXPECT_EQ(probe_fd(-1), FdKind::kClosed);
  for (int fd : {sv[0], sv[1], pp[0], pp[1]}) close(fd);
}

// Only a stream socket with a peer counts as a caller's connection; the
// host's listening socket, which the door may inherit too, does not.
TEST(ProbeFd, ConnectedStreamNeedsAPeer) {
  int stream[2], dgram[2], pp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  ASSERT_EQ(pipe(pp), 0);
  testsupport::PtyPair pty;

  sockaddr_in addr{};
  const int listener = testsupport::loopback_listener(&addr);
  const int fresh = socket(AF_INET, SOCK_STREAM, 0);  // never connected
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  int closed = dup(pp[0]);
  close(closed);

  EXPECT_TRUE(probe_connected_stream(stream[0]));
  EXPECT_TRUE(probe_connected_stream(accepted));
  EXPECT_TRUE(probe_connected_stream(client));
  EXPECT_FALSE(probe_connected_stream(listener));
  EXPECT_FALSE(probe_connected_stream(fresh));
  EXPECT_FALSE(probe_connected_stream(dgram[0]));
  EXPECT_FALSE(probe_connected_stream(pp[0]));
  EXPECT_FALSE(probe_connected_stream(pty.slave));
  EXPECT_FALSE(probe_connected_stream(closed));
  EXPECT_FALSE(probe_connected_stream(-1));
  for (int fd :
       {stream[0], stream[1], dgram[0], dgram[1], pp[0], pp[1], listener, fresh, client, accepted})
    close(fd);
}

}  // namespace
}  // namespace doorkit
