// Every transfer arrives on every wire: the real door, SENDFILE, sz and rz
// between a DOOR32.SYS socket and the simulated terminal, with the door
// doubling 0xFF or not and the caller's side a raw TCP wire or a telnet
// client; a stdio launch behind a host relay that rewrites line ends; and
// the ways a transfer can fail without leaving the caller stuck.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "call.h"
#include "literals.h"
#include "ripterm/transcript.h"
#include "support/sockets.h"

namespace e2e {
namespace {

using ripterm::parse_script;

const char kSendScript[] =
    "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100";

// Icons that are mostly 0xFF (IAC on a telnet line), of several sizes, in
// <dir>/icons; none in the cache, so all of them and the farewell icon go.
std::map<string, string> stage_ff_icons(const TempDir& dir) {
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  std::map<string, string> icons;
  const size_t sizes[] = {1, 255, 1024, 5000, 33000};
  for (size_t n = 0; n < std::size(sizes); ++n) {
    string bytes(sizes[n], '\xff');
    for (size_t i = 3; i < bytes.size(); i += 5) bytes[i] = static_cast<char>(i * 37 + n);
    icons["FF" + std::to_string(n) + ".ICN"] = bytes;
  }
  icons["ALLFF.ICN"] = string(4096, '\xff');
  for (const auto& [name, bytes] : icons) write_file(dir / "icons/" + name, bytes);
  icons["DCEARTH.ICN"] = read_file(build_dir() + "/DCEARTH.ICN");
  return icons;
}

struct WireResult {
  int exit_code = -1;
  ripterm::Results terminal;
  string errors;  // the door's stderr
  string report;  // SENDFILE's report, as the door copied it into its log
};

// SENDFILE's report lines, taken back out of the call log where the door
// copies each of them as an event of its own.
string sender_report(const string& log) {
  string report;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == string::npos) end = log.size();
    const string line = log.substr(at, end - at);
    for (const char* event : {" event=transfer_file ", " event=sz "}) {
      const size_t e = line.find(event);
      if (e != string::npos) report += line.substr(e + strlen(event)) + "\n";
    }
    at = end + 1;
  }
  return report;
}

// A call on a DOOR32.SYS socket line with the terminal's wire exactly as
// `term` says (place_call always plays a telnet client on a socket).
WireResult socket_call(const TempDir& dir, ripterm::Options term,
                       const std::map<string, string>& env = {}, int limit_s = 120) {
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  if (term.cache_dir == ".") term.cache_dir = dir / "cache";
  int sv[2];
  testsupport::socket_pair(sv, SOCK_CLOEXEC);
  const int term_fd = sv[0], door_fd = sv[1];
  fcntl(door_fd, F_SETFD, 0);
  write_file(dir / "node/door32.sys", door32(2, door_fd));
  DoorRun run;
  run.args = {dir / "node", dir / "icons"};
  run.env = {{"GLYPHKPR_CONSOLE", "none"},
             {"PATH", build_dir() + ":" + getenv("PATH")},
             {"GLYPHKPR_LOG", dir / "call.log"}};
  for (const auto& [k, v] : env) run.env[k] = v;
  run.keep_fd = door_fd;
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";
  const pid_t pid = start_door(run);
  close(door_fd);
  ripterm::Terminal terminal(term);
  std::thread player([&] { terminal.run(term_fd); });
  WireResult r;
  r.exit_code = wait_door(pid, limit_s);
  player.join();
  close(term_fd);
  r.terminal = terminal.results();
  r.errors = read_file(dir / "stderr.txt");
  r.report = sender_report(read_file(dir / "call.log"));
  return r;
}

ripterm::Options sending_terminal(bool telnet_client) {
  ripterm::Options o;
  o.telnet = telnet_client;
  o.script = parse_script(kSendScript);
  return o;
}

void expect_all_arrived(const TempDir& dir, const std::map<string, string>& icons,
                        const ripterm::Results& t, const string& report) {
  ASSERT_EQ(t.transfers.size(), 1u);
  const ripterm::Transfer& x = t.transfers[0];
  EXPECT_EQ(x.exit_code, 0);
  for (const auto& [name, bytes] : icons)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == bytes) << name << " differs";
  // Not one 0xFF crossed the line in the batch: nothing on the way could
  // double, undouble or eat one.
  EXPECT_EQ(t.received.substr(x.begin, x.end - x.begin).find('\xff'), string::npos);
  EXPECT_EQ(count(report, " outcome=sent "), icons.size()) << report;
  EXPECT_TRUE(report.ends_with(" exit=0\n")) << report;
}

struct Pairing {
  bool door_doubles, telnet_client;
};

class EveryWire : public ::testing::TestWithParam<Pairing> {};

TEST_P(EveryWire, FfRichIconsArriveByteIdentical) {
  const Pairing p = GetParam();
  TempDir dir;
  const auto icons = stage_ff_icons(dir);
  WireResult r = socket_call(dir, sending_terminal(p.telnet_client),
                             {{"GLYPHKPR_TELNET", p.door_doubles ? "on" : "off"}});
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  expect_all_arrived(dir, icons, r.terminal, r.report);
  EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers.at(0).end), kFarewellScene);
}

INSTANTIATE_TEST_SUITE_P(Wires, EveryWire,
                         ::testing::Values(Pairing{true, true}, Pairing{true, false},
                                           Pairing{false, true}, Pairing{false, false}),
                         [](const auto& info) {
                           return string(info.param.door_doubles ? "Doubling" : "NotDoubling") +
                                  (info.param.telnet_client ? "TelnetClient" : "RawWire");
                         });

// How the terminal's receiver starts after the block-mode line. One current
// terminal answers the line at once but keeps whatever came in the same
// read from its receiver; a sender's ZRQINIT there opens a second download
// once the batch is in, which swallows the farewell. Another terminal
// starts its receiver only on the sender's ZRQINIT. Either way, on a raw
// wire and a telnet one, the farewell arrives whole every time.
struct ReceiverStart {
  bool telnet;
  bool on_zrqinit;
};

class TerminalReceiver : public ::testing::TestWithParam<ReceiverStart> {};

TEST_P(TerminalReceiver, FarewellArrivesWholeEveryTime) {
  const ReceiverStart p = GetParam();
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const auto icons = stage_ff_icons(dir);
    ripterm::Options term = sending_terminal(p.telnet);
    if (p.on_zrqinit) {
      term.zmodem_start = ripterm::ZmodemStart::kZrqinit;
    } else {
      // What the door sends within a second of the line is in that read.
      term.block_mode_read_ms = 1000;
    }
    term.own_download_ms = 3000;
    // A lost farewell leaves the door waiting for R.
    WireResult r = socket_call(dir, term, {{"GLYPHKPR_TELNET", p.telnet ? "on" : "off"}}, 30);
    string told;  // what the terminal did with what it did not show
    for (const auto& e : r.terminal.log)
      if (e.kind == ripterm::LogEntry::Kind::kHeld || e.kind == ripterm::LogEntry::Kind::kIgnored ||
          e.kind == ripterm::LogEntry::Kind::kTransferEnd)
        told += ripterm::describe(e).substr(0, 160) + "\n";
    ASSERT_EQ(r.exit_code, 10) << "run " << run << ": " << r.errors << told;
    expect_all_arrived(dir, icons, r.terminal, r.report);
    EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers.at(0).end), kFarewellScene)
        << "run " << run;
    for (const auto& e : r.terminal.log)
      ASSERT_NE(e.kind, ripterm::LogEntry::Kind::kHeld)
          << "run " << run
          << ": the sender spoke before the terminal answered: " << ripterm::escape_c(e.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, TerminalReceiver,
                         ::testing::Values(ReceiverStart{false, false}, ReceiverStart{true, false},
                                           ReceiverStart{false, true}, ReceiverStart{true, true}),
                         [](const auto& info) {
                           return string(info.param.telnet ? "Telnet" : "RawWire") +
                                  (info.param.on_zrqinit ? "OnTheZrqinit" : "SameReadAsTheLine");
                         });

// A stdio launch on a pty behind a host that, like WWIV's or ENiGMA's relay,
// turns LF into CR LF and neither doubles nor undoubles 0xFF.
TEST(HostRelay, CrlfRelayOnAPtyDeliversFfRichIcons) {
  TempDir dir;
  const auto icons = stage_ff_icons(dir);
  Call call;
  call.line = LineKind::kPty;
  call.terminal = sending_terminal(false);
  call.terminal.host_relay = ripterm::HostRelay::kCrlf;
  call.terminal.rz_log = dir / "rz.log";
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  expect_all_arrived(dir, icons, r.terminal, sender_report(r.log));
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "rz said: " << read_file(dir / "rz.log");
}

// A terminal that loses what reaches it in the same read as the closing
// "OO" (and just after it): the door waits for the line to settle, so the
// farewell arrives whole every time, on a socket and on a pty.
class LostAfterOo : public ::testing::TestWithParam<LineKind> {};

TEST_P(LostAfterOo, FarewellArrivesWholeEveryTime) {
  for (int run = 0; run < 3; ++run) {
    TempDir dir;
    const auto icons = stage_ff_icons(dir);
    Call call;
    call.line = GetParam();
    call.terminal = sending_terminal(false);
    call.terminal.lose_after_oo_ms = 150;
    call.limit_s = 40;  // a lost farewell leaves the door waiting for R
    call.env["PATH"] = build_dir() + ":" + getenv("PATH");
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 10) << "run " << run << ": " << r.errors;
    ASSERT_EQ(r.terminal.transfers.size(), 1u);
    EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers[0].end), kFarewellScene)
        << "run " << run;
    for (const auto& e : r.terminal.log)
      EXPECT_FALSE(e.kind == ripterm::LogEntry::Kind::kIgnored && e.note.starts_with("lost:") &&
                   !e.bytes.empty())
          << "run " << run << " lost " << ripterm::escape_c(e.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LostAfterOo, ::testing::Values(LineKind::kSocket, LineKind::kPty),
                         [](const auto& info) {
                           return string(info.param == LineKind::kSocket ? "Socket" : "Pty");
                         });

// The whole door on a faulty line (a telnet socket: the door's relay,
// SENDFILE, sz; the terminal's rz): a bit flipped about every 20 KB of the
// transfer, 200 bytes dropped once, a 5 s stall once. Zmodem asks for the
// spoilt data again and every icon arrives whole.
TEST(FaultyLine, EveryIconArrivesWholeThroughTheDoor) {
  TempDir dir;
  auto icons = stage_ff_icons(dir);
  for (int i = 0; i < 4; ++i) {
    string bytes(20'000 + 15'000 * i, '\0');
    uint32_t x = 12345u + static_cast<uint32_t>(i);
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const string name = "RND" + std::to_string(i) + ".ICN";
    write_file(dir / ("icons/" + name), bytes);
    icons[name] = bytes;
  }
  Call call;
  call.terminal = sending_terminal(true);
  call.terminal.rz_log = dir / "rz.log";
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  testsupport::Faults faults;
  faults.start_mark = kBlockMode;
  faults.flip_every = 20'000;
  faults.drop_at = 30'000;
  faults.drop_len = 200;
  faults.stall_at = 45'000;
  faults.stall_ms = 5000;
  call.faults = faults;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_GT(r.fault_stats.flips, 0);
  EXPECT_TRUE(r.fault_stats.dropped);
  EXPECT_TRUE(r.fault_stats.stalled);
  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  for (const auto& [name, bytes] : icons)
    EXPECT_TRUE(read_file(dir / ("cache/" + name)) == bytes) << name << " differs";
  EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers[0].end), kFarewellScene);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "rz said: " << read_file(dir / "rz.log");
}

// A caller who stops reading in the middle of the transfer: the door's line
// takes no byte, and after 200 s the call ends as a lost carrier (exit 1)
// with the drop file written back. It waits out the real 200 s, so it is
// not part of the default run (--gtest_also_run_disabled_tests runs it);
// the same rule with the span scaled down is in the runner's tests.
TEST(FaultyLine, DISABLED_ACallerWhoStopsReadingEndsAfter200Seconds) {
  TempDir dir;
  auto icons = stage_ff_icons(dir);
  Call call;
  call.terminal = sending_terminal(true);
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.limit_s = 300;
  call.door_sndbuf = 4096;
  testsupport::Faults faults;
  faults.start_mark = kBlockMode;
  faults.stall_at = 2000;
  faults.stall_ms = 215'000;
  call.faults = faults;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 1) << r.errors;
  EXPECT_NE(r.log.find(" event=transfer choice=send "), string::npos) << r.log;
  EXPECT_NE(r.log.find(" event=end exit=1 reason=carrier_lost"), string::npos) << r.log;
  EXPECT_NE(read_file(dir / "node/door32.sys"), r.drop_written) << "not written back";
}

// Without sz the terminal is told at once: its rz takes the Zmodem abort
// and ends, and the farewell after it is RIPscrip again, not more input for
// a receiver still waiting out its own timeout.
TEST(SenderFailure, MissingSzTakesTheTerminalOutOfBlockMode) {
  TempDir dir;
  stage_ff_icons(dir);
  ripterm::Options term = sending_terminal(true);
  term.script = parse_script(kSendThenTypeR);
  WireResult r =
      socket_call(dir, term, {{"GLYPHKPR_SZ", dir / "no-such-sz"}, {"GLYPHKPR_TELNET", "on"}});
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  const ripterm::Transfer& t = r.terminal.transfers[0];
  EXPECT_EQ(r.terminal.received.substr(t.begin, t.end - t.begin),
            string(10, '\x18') + string(10, '\b'));
  EXPECT_NE(t.exit_code, 0);
  // Nothing arrived, the earth icon neither: the farewell says so and asks
  // for no click on it.
  EXPECT_EQ(r.terminal.received.substr(t.end), kFarewellWithoutBall);
  EXPECT_EQ(r.terminal.steps_done, 5u) << "the farewell was answered";
  EXPECT_TRUE(read_file(dir / "cache/FF0.ICN").empty());
  EXPECT_NE(r.report.find(" exit=127 error="), string::npos) << r.report;
}

// No sz on the door's PATH: the sysop is told, in the log and on stderr,
// which sz was missing and which package to install; the caller's call
// ends as usual.
TEST(SenderFailure, NoSzOnPathTellsTheSysopToInstallLrzsz) {
  TempDir dir;
  stage_ff_icons(dir);
  ripterm::Options term = sending_terminal(true);
  term.script = parse_script(kSendThenTypeR);
  WireResult r = socket_call(dir, term, {{"PATH", build_dir()}, {"GLYPHKPR_TELNET", "on"}});
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  const string said =
      "SENDFILE failed with exit status 127: cannot run sz: No such file or directory on PATH; "
      "install lrzsz (apt install lrzsz)";
  EXPECT_NE(r.errors.find("glyphkpr: " + build_dir() + "/" + said + "\n"), string::npos)
      << r.errors;
  EXPECT_NE(read_file(dir / "call.log")
                .find(" event=error what=sender message=\"" + build_dir() + "/" + said + "\""),
            string::npos)
      << read_file(dir / "call.log");
}

// The terminal holds a larger copy of one icon and a smaller, different one
// of another, and its user refuses to overwrite either: both are declined
// (the report has it), the rest arrive, and the call ends as usual.
TEST(SenderFailure, RefusedOverwriteEndsTheCallCleanly) {
  TempDir dir;
  auto icons = stage_ff_icons(dir);
  const string held(9000, 'x'), held_smaller(100, 'y');
  write_file(dir / "cache/FF3.ICN", held);
  write_file(dir / "cache/FF4.ICN", held_smaller);
  ripterm::Options term = sending_terminal(false);
  term.clash = ripterm::ClashAnswer::kRefuse;
  WireResult r = socket_call(dir, term, {{"GLYPHKPR_TELNET", "off"}});
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(read_file(dir / "cache/FF3.ICN"), held);
  EXPECT_EQ(read_file(dir / "cache/FF4.ICN"), held_smaller);
  icons.erase("FF3.ICN");
  icons.erase("FF4.ICN");
  for (const auto& [name, bytes] : icons)
    EXPECT_TRUE(read_file(dir / "cache/" + name) == bytes) << name << " differs";
  EXPECT_NE(r.report.find("file=FF3.ICN outcome=skipped\n"), string::npos) << r.report;
  EXPECT_NE(r.report.find("file=FF4.ICN outcome=skipped\n"), string::npos) << r.report;
  // sz counts a declined file as handled: its status stays 0.
  EXPECT_TRUE(r.report.ends_with(" exit=0\n")) << r.report;
  size_t asked = 0;
  for (const auto& e : r.terminal.log) asked += e.kind == ripterm::LogEntry::Kind::kAsked;
  EXPECT_EQ(asked, 2u);
  EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers.at(0).end), kFarewellScene);
}

// The terminal's own reports (device attributes, its status string after a
// transfer, their C1 forms) reaching the door while it waits for a key.
class TerminalReports : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalReports, AtEveryWaitDoNotBreakTheCall) {
  const string report = GetParam();
  TempDir dir;
  const auto icons = stage_ff_icons(dir);
  ripterm::Options term;
  term.telnet = true;
  term.status_report_ms = 20;
  // Each wait ends with its scene, when the door starts waiting for a key.
  term.script = parse_script(
      "wait:Tobias Wren\n\r!|@555S |#|#|#\n\r;report:" + report +
      ";click:Continue;wait:on the fly !|#|#|#\n\r;report:" + report +
      ";click:Send Updated ICONS;wait:|1M004C0OC04A1100000R|#|#|#\n\r;report:" + report +
      ";mouse:300,100");
  WireResult r = socket_call(dir, term);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(r.terminal.steps_done, term.script.size());
  expect_all_arrived(dir, icons, r.terminal, r.report);
}

// The same reports while the caller declines the transfer: an 'S' inside
// one must not start a transfer nobody chose.
TEST_P(TerminalReports, StartNoTransferTheCallerDeclined) {
  const string report = GetParam();
  TempDir dir;
  stage_ff_icons(dir);
  ripterm::Options term;
  term.telnet = true;
  term.script = parse_script(
      "wait:Tobias Wren\n\r!|@555S |#|#|#\n\r;report:" + report +
      ";click:Continue;wait:on the fly !|#|#|#\n\r;report:" + report +
      ";click:Abort ICON Transfer;wait:|1M004C0OC04A1100000R|#|#|#\n\r;report:" + report +
      ";mouse:300,100");
  WireResult r = socket_call(dir, term);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(r.terminal.steps_done, term.script.size());
  EXPECT_TRUE(r.terminal.transfers.empty());
  EXPECT_EQ(r.terminal.received.find(kBlockMode), string::npos);
}

INSTANTIATE_TEST_SUITE_P(Reports, TerminalReports,
                         ::testing::Values("da", "cterm-da", "status", "c1-da", "c1-status"),
                         [](const auto& info) {
                           string n = info.param;
                           for (char& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace e2e
