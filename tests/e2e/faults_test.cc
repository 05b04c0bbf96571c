// A caller who drops the line at any point of the call, and a caller whose
// time runs out: the door ends with its own code, never hangs, leaves the
// drop file and files.lst whole or untouched, and gives every terminal back
// the modes it had.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "call.h"
#include "literals.h"
#include "support/pty_pair.h"

namespace e2e {
namespace {

using ripterm::Step;

Step wait_for(const string& text) {
  Step s;
  s.kind = Step::Kind::kWait;
  s.text = text;
  s.source = "wait:" + ripterm::escape_c(text);
  return s;
}
Step drop() { return ripterm::parse_step("close"); }
Step click(const string& label) { return ripterm::parse_step("click:" + label); }
Step earth_ball() { return ripterm::parse_step("mouse:300,100"); }

const string kTitleEnd = "!|@555S |#|#|#\n\r";
const string kMenuEnd = "on the fly !|#|#|#\n\r";

struct Phase {
  const char* name;
  bool silent;  // the terminal never answers the probe
  std::vector<Step> script;
  std::optional<size_t> cut_after;  // a relay cuts this far after cut_mark
  string cut_mark;
  bool list_written;  // the cut comes after files.lst was written
  bool cache_whole;   // the cut comes after the transfer
};

const Phase kPhases[] = {
    {"Probe",
     true,
     {wait_for(kVersionQuery), wait_for(kVersionQuery), drop()},
     {},
     "",
     false,
     false},
    {"TitleWait", false, {wait_for(kTitleEnd), drop()}, {}, "", false, false},
    // A and B are answered, the query for C is out: B is queued already.
    {"Survey",
     false,
     {click("Continue"), wait_for("!|1F020000C.ICN"), drop()},
     {},
     "",
     false,
     false},
    {"TransferMenu", false, {click("Continue"), wait_for(kMenuEnd), drop()}, {}, "", true, false},
    // The batch is several kilobytes: 1500 bytes in, sz is mid-file.
    {"Sender",
     false,
     {click("Continue"), click("Send Updated ICONS"), wait_for("Click On Earth Ball"),
      earth_ball()},
     1500,
     kBlockMode,
     true,
     false},
    {"FarewellWait",
     false,
     {click("Continue"), click("Send Updated ICONS"), wait_for("Click On Earth Ball"), drop()},
     {},
     "",
     true,
     true},
};

class CarrierLoss : public ::testing::TestWithParam<std::tuple<size_t, LineKind>> {};

TEST_P(CarrierLoss, DoorEndsWithCodeOneAndLeavesNothingHalfDone) {
  const Phase& phase = kPhases[std::get<0>(GetParam())];
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  Call call;
  call.line = std::get<1>(GetParam());
  call.limit_s = 30;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  if (phase.silent) call.terminal.version = "";
  call.terminal.script = phase.script;
  call.cut_after = phase.cut_after;
  call.cut_mark = phase.cut_mark;
  CallResult r = place_call(dir, call);

  EXPECT_EQ(r.exit_code, 1) << r.errors;
  if (phase.cut_after) {
    EXPECT_TRUE(r.cut) << "the transfer ended before the cut point";
    // sz writing to a line that is gone, or ended by the door that saw
    // the carrier go first: either way said in words.
    const string sender = " event=error what=sender message=\"" + build_dir() + "/SENDFILE: sz ";
    EXPECT_TRUE(
        r.log.find(sender + "ended by SIGPIPE (exit status 141): the caller hung up while sz "
                            "was sending\"\n") != string::npos ||
        r.log.find(sender + "ended by SIGHUP (exit status 129): the caller hung up, so the door "
                            "ended the transfer\"\n") != string::npos)
        << r.log;
  } else {
    EXPECT_EQ(r.terminal.steps_done, phase.script.size()) << "the phase was never reached";
  }

  Remains remains;
  remains.drop_before = r.drop_written;
  remains.queue = set.queue;
  for (const auto& [name, bytes] : set.master) remains.icons.push_back(name);
  for (const string& fault : check_remains(dir, remains)) ADD_FAILURE() << fault;

  EXPECT_EQ(file_exists(dir / "icons/files.lst"), phase.list_written);
  if (phase.cache_whole) {
    for (const string& name : set.queue)
      EXPECT_EQ(read_file(dir / "cache/" + name), set.master[name]) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, CarrierLoss,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kPhases)),
                                            ::testing::Values(LineKind::kSocket, LineKind::kPty)),
                         [](const auto& info) {
                           return string(kPhases[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == LineKind::kSocket ? "OnSocket"
                                                                                : "OnPty");
                         });

// Every ending signal ends the run as a hang-up does, at any phase: exit 1,
// the drop file written back, the end line naming the signal, and nothing
// left in $TMPDIR (SENDFILE's report file never has a name there).
struct SignalCase {
  const char* name;
  int signal;
  std::vector<Step> script;
  string mark;  // the signal goes once the door has sent this
  size_t after;
};

const SignalCase kSignalCases[] = {
    // At the second try: the door's own waits put a second between them, so
    // the time it writes back differs from what the drop file said.
    {"SigintAtTheProbe", SIGINT, {wait_for(kVersionQuery)}, kVersionQuery, kLaterTry.size()},
    {"SigintInTheSurvey", SIGINT, {click("Continue")}, "!|1F020000B.ICN", 0},
    {"SigintInTheTransfer",
     SIGINT,
     {click("Continue"), click("Send Updated ICONS"), wait_for("Click On Earth Ball"),
      earth_ball()},
     kBlockMode,
     1500},
    {"SigintAtTheFarewell",
     SIGINT,
     {click("Continue"), click("Send Updated ICONS"), wait_for("Click On Earth Ball")},
     "Click On Earth Ball",
     0},
    {"SigquitInTheSurvey", SIGQUIT, {click("Continue")}, "!|1F020000B.ICN", 0},
    {"SigtermInTheTransfer",
     SIGTERM,
     {click("Continue"), click("Send Updated ICONS"), wait_for("Click On Earth Ball"),
      earth_ball()},
     kBlockMode,
     1500},
};

class EndingSignal : public ::testing::TestWithParam<size_t> {};

TEST_P(EndingSignal, EndsAsAHangUpNamingTheSignal) {
  const SignalCase& c = kSignalCases[GetParam()];
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  mkdir((dir / "tmp").c_str(), 0700);
  Call call;
  call.limit_s = 30;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["TMPDIR"] = dir / "tmp";
  if (c.mark == kVersionQuery) call.terminal.version = "";
  call.terminal.script = c.script;
  call.cut_after = c.after;
  call.cut_mark = c.mark;
  call.signal = c.signal;
  ino_t drop_before = 0;
  call.at_signal = [&] {
    struct stat st {};
    if (stat((dir / "node/door32.sys").c_str(), &st) == 0) drop_before = st.st_ino;
  };
  CallResult r = place_call(dir, call);

  ASSERT_TRUE(r.cut) << "the door never reached the point";
  EXPECT_EQ(r.exit_code, 1) << r.errors;
  const string signal_name = c.signal == SIGINT    ? "SIGINT"
                             : c.signal == SIGQUIT ? "SIGQUIT"
                                                   : "SIGTERM";
  EXPECT_NE(r.log.find(" event=end exit=1 reason=signal signal=" + signal_name + "\n"),
            string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("carrier_lost"), string::npos);
  // Written back: replaced whole (its time left has changed), so a new file
  // in its place.
  struct stat st {};
  ASSERT_EQ(stat((dir / "node/door32.sys").c_str(), &st), 0);
  EXPECT_NE(drop_before, 0u);
  EXPECT_NE(st.st_ino, drop_before) << "the drop file was not written back";
  EXPECT_TRUE(snapshot_tree(dir / "tmp").empty());

  Remains remains;
  remains.drop_before = r.drop_written;
  remains.queue = set.queue;
  for (const auto& [name, bytes] : set.master) remains.icons.push_back(name);
  for (const string& fault : check_remains(dir, remains)) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(Phases, EndingSignal, ::testing::Range<size_t>(0, std::size(kSignalCases)),
                         [](const auto& info) { return string(kSignalCases[info.param].name); });

// A door killed outright in the middle of a transfer can clean nothing up,
// and leaves nothing in $TMPDIR all the same. Its SENDFILE outlives it for a
// moment, until it sees the line gone, and takes its copies with it.
TEST(EndingSignal, SigkillMidTransferLeavesNothingInTmpdir) {
  TempDir dir;
  stage_stale_set(dir);
  mkdir((dir / "tmp").c_str(), 0700);
  Call call;
  call.limit_s = 30;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.env["TMPDIR"] = dir / "tmp";
  call.terminal.script = {click("Continue"), click("Send Updated ICONS"),
                          wait_for("Click On Earth Ball"), earth_ball()};
  call.cut_after = 1500;
  call.cut_mark = kBlockMode;
  call.signal = SIGKILL;
  CallResult r = place_call(dir, call);
  ASSERT_TRUE(r.cut);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  for (int i = 0; i < 300 && !snapshot_tree(dir / "tmp").empty(); ++i) usleep(100'000);
  EXPECT_TRUE(snapshot_tree(dir / "tmp").empty());
}

// The parts of the modes that a raw-mode leftover would change.
void expect_same_modes(const termios& before, const termios& after) {
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_cflag, after.c_cflag);
  EXPECT_EQ(before.c_cc[VMIN], after.c_cc[VMIN]);
  EXPECT_EQ(before.c_cc[VTIME], after.c_cc[VTIME]);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

// A terminal the test holds for the sysop, read all the time so that the
// door's drawing never blocks.
class SysopPty {
 public:
  SysopPty() {
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        drawn_ += static_cast<size_t>(n);
      }
    });
  }
  ~SysopPty() {
    stop_ = true;
    reader_.join();
  }
  const string& path() const { return path_; }
  size_t bytes_drawn() const { return drawn_; }
  termios modes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }

 private:
  testsupport::PtyPair pty_{true};
  const int master_ = pty_.master, slave_ = pty_.slave;
  const string& path_ = pty_.path;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> drawn_{0};
  std::thread reader_;
};

TEST(TerminalModes, SysopConsoleIsGivenBackCookedAfterACutOrANormalEnd) {
  const struct {
    const char* name;
    std::vector<Step> script;
    int code;
  } cases[] = {
      {"cut mid-survey", {click("Continue"), wait_for("!|1F020000C.ICN"), drop()}, 1},
      {"normal end",
       {click("Continue"), click("Abort ICON Transfer"), wait_for("Click On Earth Ball"),
        earth_ball()},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stage_stale_set(dir);
    SysopPty console;
    const termios before = console.modes();
    Call call;
    call.limit_s = 30;
    call.env["GLYPHKPR_CONSOLE"] = console.path();
    call.terminal.script = c.script;
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, c.code) << r.errors;
    EXPECT_GT(console.bytes_drawn(), 0u);  // the door did draw there
    expect_same_modes(before, console.modes());
  }
}

TEST(TimeLimit, CallerAtTheTitleRunsOutOfTimeAndGetsTheNotice) {
  TempDir dir;
  stage_stale_set(dir);
  Call call;
  call.line = LineKind::kPty;
  call.limit_s = 60;
  call.drop_name = "DOOR.SYS";
  call.drop_file = door_sys("COM1:", "Test Caller", "Testville", 5, 1);
  call.terminal.script = {wait_for(kTitleEnd)};
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 3) << r.errors;
  const string& got = r.terminal.received;
  size_t warning = got.find("1 minute left");
  size_t notice = got.find("used up");
  EXPECT_NE(warning, string::npos);
  ASSERT_NE(notice, string::npos);
  EXPECT_LT(warning, notice);
  EXPECT_NE(got.find(kTitleEnd), string::npos);  // it came while the caller sat at the title
  EXPECT_LT(got.find(kTitleEnd), notice);

  // Written back with nothing left, the rest of the file as it was.
  EXPECT_EQ(read_file(dir / "node/DOOR.SYS"), door_sys("COM1:", "Test Caller", "Testville", 0, 0));
  ASSERT_TRUE(r.line_modes_before && r.line_modes_after);
  expect_same_modes(*r.line_modes_before, *r.line_modes_after);
}

TEST(TerminalModes, CallersPtyIsGivenBackAsItWasAfterANormalEnd) {
  TempDir dir;
  Call call;
  call.line = LineKind::kPty;
  call.limit_s = 30;
  call.terminal.script = {click("Continue"), click("Abort ICON Transfer"),
                          wait_for("Click On Earth Ball"), earth_ball()};
  mkdir((dir / "icons").c_str(), 0755);
  write_file(dir / "icons/A.ICN", "x");
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  ASSERT_TRUE(r.line_modes_before && r.line_modes_after);
  expect_same_modes(*r.line_modes_before, *r.line_modes_after);
}

// A receiver that answers the sender's first call (ZRINIT) and then goes
// quiet, with little time left: the door ends the sender when the time is
// up and the run ends as any other time-up, with the drop file written
// back and the transfer in the log. (The drop file gives 20 seconds; the
// door's own waits take a few of them.)
TEST(SenderLimits, AReceiverThatGoesQuietEndsByTheTimeLimit) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  write_file(dir / "quiet-rz",
             "#!/bin/sh\n"
             "printf '**\\030B0100000023be50\\r\\212\\021'\n"
             "exec sleep 600\n");
  chmod((dir / "quiet-rz").c_str(), 0755);
  Call call;
  call.line = LineKind::kPty;
  call.drop_name = "DOOR.SYS";
  call.drop_file = door_sys("COM1:", "Test Caller", "Testville", 20, 1);
  call.limit_s = 90;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.terminal.rz = dir / "quiet-rz";
  call.terminal.rz_grace_ms = 1000;
  call.terminal.script = {click("Continue"), click("Send Updated ICONS"),
                          wait_for("Click On Earth Ball"), earth_ball()};
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 3) << r.errors;
  EXPECT_NE(r.log.find(" event=end exit=3 reason=time_up"), string::npos) << r.log;
  EXPECT_NE(r.log.find(" event=transfer choice=send "), string::npos) << r.log;
  // The door hung up on the sender; the log says why in words. (sz ends by
  // the hang-up, or by SIGPIPE when SENDFILE has closed its line first.)
  const size_t said = r.log.find(" event=error what=sender message=\"" + build_dir() +
                                 "/SENDFILE: sz ended by SIG");
  ASSERT_NE(said, string::npos) << r.log;
  EXPECT_NE(r.log.find(": the caller's time ran out, so the door ended the transfer\"\n", said),
            string::npos)
      << r.log;
  EXPECT_NE(r.terminal.received.find("Your time for today is used up."), string::npos);
  EXPECT_EQ(r.terminal.received.find("Click On Earth Ball"), string::npos);
  EXPECT_NE(read_file(dir / "node/DOOR.SYS"), r.drop_written) << "not written back";
  Remains remains;
  remains.drop_before = r.drop_written;
  remains.drop_name = "DOOR.SYS";
  remains.time_line = 18;
  remains.queue = set.queue;
  for (const auto& [name, bytes] : set.master) remains.icons.push_back(name);
  for (const string& fault : check_remains(dir, remains)) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace e2e
