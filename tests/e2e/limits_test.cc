// The caller's limits while a transfer runs, through the whole door (the
// real door, SENDFILE and sz; the terminal's rz), on every line shape: a
// caller who stops reading, a line silent both ways, the caller's time
// running out mid-batch, and a sender killed before it could finish its
// report.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>
#include <thread>

#include "call.h"
#include "literals.h"
#include "ripterm/transcript.h"

namespace e2e {
namespace {

using ripterm::parse_script;

const char kSendScript[] =
    "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100";
// The Zmodem abort: ten CAN, then ten backspaces.
const string kCancel = string(10, '\x18') + string(10, '\b');
const string kTimeUpNotice =
    "\r\n\r\nYour time for today is used up. Returning you to the BBS.\r\n";

// `n` icons of `size` pseudo-random bytes each in <dir>/icons, none in the
// cache; the earth icon goes too. Name -> bytes.
std::map<string, string> stage_random_icons(const TempDir& dir, int n, size_t size) {
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  std::map<string, string> icons;
  uint32_t x = 2024;
  for (int i = 0; i < n; ++i) {
    string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    char name[16];
    std::snprintf(name, sizeof name, "R%02d.ICN", i);
    write_file(dir / (string("icons/") + name), bytes);
    icons[name] = bytes;
  }
  icons["DCEARTH.ICN"] = read_file(build_dir() + "/DCEARTH.ICN");
  return icons;
}

// Each icon's outcome as the call log has it (the last word for it).
std::map<string, string> outcomes_in(const string& log) {
  std::map<string, string> out;
  std::istringstream lines(log);
  for (string line; std::getline(lines, line);) {
    const size_t e = line.find(" event=transfer_file file=");
    if (e == string::npos) continue;
    const size_t name_at = e + strlen(" event=transfer_file file=");
    const size_t name_end = line.find(' ', name_at);
    const size_t o = line.find(" outcome=", name_at);
    if (name_end == string::npos || o == string::npos) continue;
    const size_t o_at = o + strlen(" outcome=");
    const size_t o_end = line.find(' ', o_at);
    out[line.substr(name_at, name_end - name_at)] =
        line.substr(o_at, o_end == string::npos ? string::npos : o_end - o_at);
  }
  return out;
}

int64_t transfer_start_ms(const ripterm::Results& t) {
  for (const auto& e : t.log)
    if (e.kind == ripterm::LogEntry::Kind::kTransferStart) return e.ms;
  return -1;
}

// A line whose caller falls silent in the first moments of the transfer.
struct Silence {
  const char* name;
  bool tcp;              // loopback TCP; otherwise a socketpair
  bool telnet;           // the door's telnet (GLYPHKPR_TELNET) and a telnet client
  bool answers_flow;     // the terminal's retries still reach the door
  long bytes_per_s = 0;  // the line's pace; 0: as fast as it goes
  int door_sndbuf = 0;   // 0: the kernel's
};

void PrintTo(const Silence& s, std::ostream* os) { *os << s.name; }

class SilentCaller : public ::testing::TestWithParam<Silence> {};

// The door's line stops taking bytes 2000 bytes into the transfer, for
// longer than the 200 seconds. Where the terminal's rz still sends its
// retries they are the same answer again and again, which is not a caller
// who is there; where nothing comes back at all the caller is plainly gone.
// Either way the call ends about 200 s after the caller's last new word,
// not when sz gives up by itself and the count starts again. The real 200 s
// are waited out, so these are run by hand (--gtest_also_run_disabled_tests).
TEST_P(SilentCaller, DISABLED_EndsAbout200SecondsAfterItsLastWord) {
  const Silence s = GetParam();
  TempDir dir;
  stage_random_icons(dir, 20, 8000);
  Call call;
  call.terminal.script = parse_script(kSendScript);
  call.tcp = s.tcp;
  call.telnet_client = s.telnet;
  call.door_sndbuf = s.door_sndbuf;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["GLYPHKPR_TELNET"] = s.telnet ? "on" : "off";
  call.limit_s = 300;
  testsupport::Faults faults;
  faults.start_mark = kBlockMode;
  faults.stall_at = 2000;
  faults.stall_ms = 230'000;
  faults.stall_up = !s.answers_flow;
  faults.bytes_per_s = s.bytes_per_s;
  call.faults = faults;
  CallResult r = place_call(dir, call);

  const int64_t began = transfer_start_ms(r.terminal);
  std::printf(
      "[ %s ] door ended %.1f s after its start, %.1f s after the transfer began: exit %d\n",
      s.name, r.door_ms / 1000.0, (r.door_ms - began) / 1000.0, r.exit_code);
  // How it ended, for people.
  std::istringstream lines(r.log);
  for (string line; std::getline(lines, line);)
    for (const char* event : {" event=transfer ", " event=sz ", " event=error ", " event=end "})
      if (line.find(event) != string::npos) std::printf("  %s\n", line.c_str());
  ::testing::Test::RecordProperty("door_ms", std::to_string(r.door_ms));
  ::testing::Test::RecordProperty("after_transfer_start_ms", std::to_string(r.door_ms - began));
  EXPECT_TRUE(r.fault_stats.stalled);
  ASSERT_GE(began, 0) << "no transfer";
  // The old door held such a caller 261 s (silent) to 611 s (retrying).
  EXPECT_LT(r.door_ms - began, 240'000);
  EXPECT_GT(r.door_ms - began, 150'000) << "ended before the caller had been silent 200 s";
  // A silent caller is idle; a line that took nothing is a lost carrier.
  ASSERT_TRUE(r.exit_code == 4 || r.exit_code == 1) << r.exit_code << " " << r.errors;
  EXPECT_NE(r.log.find(r.exit_code == 4 ? " event=end exit=4 reason=idle"
                                        : " event=end exit=1 reason=carrier_lost"),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find(" event=transfer choice=send "), string::npos) << r.log;
  EXPECT_NE(read_file(dir / "node/door32.sys"), r.drop_written) << "not written back";
}

INSTANTIATE_TEST_SUITE_P(Lines, SilentCaller,
                         ::testing::Values(Silence{"TelnetPairKeepsRetrying", false, true, true},
                                           Silence{"TcpRawKeepsRetrying", true, false, true},
                                           Silence{"RawPairKeepsRetrying", false, false, true},
                                           Silence{"TelnetPairSilentBothWays", false, true, false},
                                           Silence{"TcpRawSilentBothWays", true, false, false},
                                           // A 115200 bps line with modem-sized buffers.
                                           Silence{"RawPair115200SilentBothWays", false, false,
                                                   false, 11'520, 4096}),
                         [](const auto& info) { return string(info.param.name); });

// The caller's time (one minute) runs out in the middle of a batch on a
// slow line: the terminal's receiver gets the Zmodem abort before the
// notice, which it then shows as text, and the call ends as a time-up.
struct TimeUpLine {
  const char* name;
  LineKind line;
  bool telnet;
};

void PrintTo(const TimeUpLine& p, std::ostream* os) { *os << p.name; }

class TimeUpMidTransfer : public ::testing::TestWithParam<TimeUpLine> {};

TEST_P(TimeUpMidTransfer, CancelsTheBatchBeforeTheNotice) {
  const TimeUpLine p = GetParam();
  TempDir dir;
  stage_random_icons(dir, 25, 12'000);
  Call call;
  call.line = p.line;
  call.minutes = 1;
  call.terminal.script = parse_script(kSendScript);
  call.terminal.rz_log = dir / "rz.log";
  call.telnet_client = p.telnet;
  call.door_sndbuf = 4096;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["GLYPHKPR_TELNET"] = p.telnet ? "on" : "off";
  testsupport::Faults faults;
  faults.bytes_per_s = 4000;  // some 80 s of batch
  call.faults = faults;
  CallResult r = place_call(dir, call);
  std::printf("[ %s ] door ended after %.1f s\n", p.name, r.door_ms / 1000.0);

  EXPECT_EQ(r.exit_code, 3) << r.errors;
  EXPECT_NE(r.log.find(" event=end exit=3 reason=time_up"), string::npos) << r.log;
  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  const ripterm::Transfer& t = r.terminal.transfers[0];
  EXPECT_NE(t.exit_code, 0) << "the batch was not cut short";
  const string& got = r.terminal.received;
  const size_t cancel = got.find(kCancel, t.begin);
  const size_t notice = got.find(kTimeUpNotice, t.begin);
  ASSERT_NE(cancel, string::npos) << "no Zmodem abort after the block-mode line";
  ASSERT_NE(notice, string::npos) << "no notice; after the abort: "
                                  << ripterm::escape_c(got.substr(std::min(cancel, got.size())))
                                  << "\n"
                                  << r.log.substr(r.log.find("event=sz "));
  EXPECT_LT(cancel, notice);
  // The receiver had ended by the notice: it reached the screen as text.
  EXPECT_LE(t.end, notice);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "rz said: " << read_file(dir / "rz.log");
}

INSTANTIATE_TEST_SUITE_P(Lines, TimeUpMidTransfer,
                         ::testing::Values(TimeUpLine{"TelnetSocket", LineKind::kSocket, true},
                                           TimeUpLine{"RawSocket", LineKind::kSocket, false},
                                           TimeUpLine{"Pty", LineKind::kPty, false}),
                         [](const auto& info) { return string(info.param.name); });

// The door's child that is named SENDFILE.
pid_t sender_of(pid_t door) {
  std::ifstream children("/proc/" + std::to_string(door) + "/task/" + std::to_string(door) +
                         "/children");
  for (pid_t pid; children >> pid;)
    if (read_file("/proc/" + std::to_string(pid) + "/comm").starts_with("SENDFILE")) return pid;
  return -1;
}

// A sender that cannot end within the door's grace (here it is stopped) is
// killed, and its report goes with it; what it had written of the report by
// then is the door's. The line stalls mid-batch, everything the terminal
// received settles, SENDFILE is stopped and the host hangs the door up: the
// log has `sent` for each icon in the terminal's cache, `unsent` for the
// rest, and the sz line says the report was cut short.
TEST(KilledSender, LogNamesEachIconThatArrived) {
  TempDir dir;
  const auto icons = stage_random_icons(dir, 30, 3000);
  std::atomic<pid_t> door{-1}, stopped{-1};
  std::thread hangup;
  Call call;
  call.terminal.script = parse_script(kSendScript);
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["GLYPHKPR_TELNET"] = "on";
  call.started = [&](pid_t pid) { door = pid; };
  testsupport::Faults faults;
  faults.start_mark = kBlockMode;
  faults.stall_at = 40'000;
  faults.stall_ms = 12'000;
  faults.at_stall = [&] {
    hangup = std::thread([&] {
      // What is on its way up (the answer to the last whole icon) arrives.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const pid_t sender = sender_of(door);
      if (sender <= 0) return;
      kill(sender, SIGSTOP);
      stopped = sender;
      kill(door, SIGHUP);
    });
  };
  call.faults = faults;
  CallResult r = place_call(dir, call);
  if (hangup.joinable()) hangup.join();

  ASSERT_GT(stopped, 0) << "SENDFILE was not found running";
  EXPECT_EQ(r.exit_code, 1) << r.errors;
  const auto outcomes = outcomes_in(r.log);
  size_t sent = 0, unsent = 0;
  for (const auto& [name, bytes] : icons) {
    const bool arrived = read_file(dir / ("cache/" + name)) == bytes;
    const auto it = outcomes.find(name);
    ASSERT_NE(it, outcomes.end()) << name << " not in the log:\n" << r.log;
    EXPECT_EQ(it->second, arrived ? "sent" : "unsent") << name;
    (arrived ? sent : unsent)++;
  }
  EXPECT_GT(sent, 0u) << "stopped before any icon arrived";
  EXPECT_GT(unsent, 0u) << "stopped after every icon arrived";
  EXPECT_NE(r.log.find(" event=sz sender=- exit=- error=\"" + build_dir() +
                       "/SENDFILE ended before its report was complete\"\n"),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find(" exit=137 seconds="), string::npos) << r.log;
  EXPECT_NE(r.log.find(" sent=" + std::to_string(sent) +
                       " skipped=0 failed=0 unsent=" + std::to_string(unsent) + " "),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find(" event=end exit=1 reason=signal signal=SIGHUP\n"), string::npos) << r.log;
}

}  // namespace
}  // namespace e2e
