// What the sysop is told, and what the caller must never see of it: the
// call log of whole calls (one with a transfer, one whose sender fails, two
// nodes on one log), a door that cannot start on a missing icon directory,
// sysop texts while stderr is the caller's own pty, the usage screen for a
// person at a shell, and the local session on the sysop's terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "call.h"
#include "literals.h"
#include "support/ansi_screen.h"
#include "support/pty_pair.h"

namespace e2e {
namespace {

using ripterm::parse_script;
using testsupport::PtyPair;

const char kSend[] =
    "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100";

std::vector<string> lines_of(const string& text) {
  std::vector<string> out;
  std::istringstream in(text);
  for (string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The event names in order, without SENDFILE's own per-file and sz lines
// and the warnings about master icons.
std::vector<string> door_events(const string& log) {
  std::vector<string> out;
  const std::regex event(R"(event=([a-z_]+))");
  for (const string& line : lines_of(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, event)) continue;
    if (m[1] != "transfer_file" && m[1] != "sz" && m[1] != "icon_warning") out.push_back(m[1]);
  }
  return out;
}

// The one line of `event`; "" when there is not exactly one.
string line_of(const string& log, const string& event) {
  string found;
  int n = 0;
  for (const string& line : lines_of(log)) {
    const string tag = " event=" + event;
    const size_t at = line.find(tag);
    if (at == string::npos) continue;
    const size_t after = at + tag.size();
    if (after == line.size() || line[after] == ' ') {
      found = line;
      ++n;
    }
  }
  return n == 1 ? found : "";
}

void expect_well_formed(const string& log) {
  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ node=\d+ event=[a-z_]+( [a-z_]+=("([^"\\]|\\.)*"|[^ "=\\]+))*)");
  for (const string& line : lines_of(log))
    EXPECT_TRUE(std::regex_match(line, shape)) << "not a log line: " << line;
  EXPECT_TRUE(log.empty() || log.back() == '\n');
}

TEST(CallLog, AWholeCallWithATransfer) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  Call call;
  call.limit_s = 60;
  call.terminal.script = parse_script(kSend);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  ASSERT_EQ(r.terminal.transfers.size(), 1u);

  expect_well_formed(r.log);
  EXPECT_EQ(door_events(r.log),
            (std::vector<string>{"start", "probe", "survey", "transfer", "end"}))
      << r.log;
  const string start = line_of(r.log, "start");
  for (const string& want :
       {string(" node=1 event=start version="), string(" user=\"Test Caller\""),
        string(" bbs=\"Test BBS 1.0\""), " drop=" + dir / "node/door32.sys",
        string(" format=DOOR32.SYS"), string(" line=socket"), string(" telnet=")})
    EXPECT_NE(start.find(want), string::npos) << want << " not in " << start;
  EXPECT_NE(line_of(r.log, "probe").find("found=yes reply=RIPSCRIP"), string::npos) << r.log;
  EXPECT_NE(line_of(r.log, "survey")
                .find("surveyed=6 current=1 different=2 absent=3 "
                      "queued=\"B.ICN C.ICN D.ICN DCEARTH.ICN FF.ICN\""),
            string::npos)
      << r.log;
  const string transfer = line_of(r.log, "transfer");
  EXPECT_NE(transfer.find("choice=send argv=\"" + build_dir() + "/SENDFILE 0 @" + dir.path() +
                          "/icons/files.lst\" exit=0 seconds="),
            string::npos)
      << transfer;
  EXPECT_NE(r.log.find("node=1 event=end exit=10 reason=normal\n"), string::npos) << r.log;
  // The staged masters are not pictures: each is said to reach callers
  // broken, and is offered all the same; the door's own earth icon is sound.
  for (const char* name : {"A.ICN", "B.ICN", "C.ICN", "D.ICN", "FF.ICN"})
    EXPECT_NE(r.log.find(string("event=icon_warning file=") + name + " breaks=yes message=\"" +
                         name + ": header says "),
              string::npos)
        << name << " in " << r.log;
  EXPECT_EQ(r.log.find("icon_warning file=DCEARTH.ICN"), string::npos) << r.log;
  // Where SENDFILE reports each file, the log names each one as sent.
  for (const string& line : lines_of(r.log)) {
    if (line.find("event=transfer_file") != string::npos) {
      EXPECT_NE(line.find("outcome=sent"), string::npos) << line;
    }
  }
}

// A survey setting the door does not know is said, and the call goes on
// asking one icon at a time.
TEST(CallLog, UnknownSurveySettingIsSaidAndTheCallGoesOn) {
  TempDir dir;
  stage_stale_set(dir);
  Call call;
  call.limit_s = 60;
  call.env["GLYPHKPR_SURVEY"] = "fast";
  call.terminal.script = parse_script(kSend);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  // Held to the same table as the file's value, and said the same way.
  EXPECT_NE(r.log.find("event=config file=environment line=0 "
                       "message=\"GLYPHKPR_SURVEY=\\\"fast\\\" is not sequential or pipelined; "
                       "ignored\""),
            string::npos)
      << r.log;
  EXPECT_NE(line_of(r.log, "survey").find("surveyed=6 "), string::npos) << r.log;
}

// glyphkpr.ini in the working directory: the door's own settings reach the
// door and the kit from it (an empty variable counts as unset), a variable
// wins over the file, and of the file's settings only SENDFILE's are put in
// the environment SENDFILE inherits.
TEST(CallLog, TheIniFileReachesDoorAndSendfileUnderTheEnvironment) {
  TempDir dir;
  stage_stale_set(dir);
  write_file(dir / "SENDFILE", "#!/bin/sh\nenv | grep '^GLYPHKPR_' | sort >'" +
                                   dir / "sendfile.env" + "'\nexec '" + build_dir() +
                                   "/SENDFILE' \"$@\"\n");
  chmod((dir / "SENDFILE").c_str(), 0755);
  write_file(dir / "glyphkpr.ini",
             "[glyphkpr]\nlog = " + dir / "ini.log" + "\nscreen_dump = " + dir / "ini-screen.txt" +
                 "\nsurvey = pipelined\nsz = /usr/bin/sz\nsendfile_log = " + dir / "sz.log" + "\n");
  Call call;
  call.limit_s = 60;
  call.env["GLYPHKPR_SCREEN_DUMP"] = "";
  call.terminal.script = parse_script(kSend);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  // The variable's log, not the file's.
  EXPECT_NE(line_of(r.log, "end").find("exit=10 reason=normal"), string::npos) << r.log;
  EXPECT_EQ(read_file(dir / "ini.log"), "");
  // The file's screen dump, the variable being empty.
  EXPECT_NE(read_file(dir / "ini-screen.txt"), "");
  const string env = read_file(dir / "sendfile.env");
  EXPECT_NE(env.find("GLYPHKPR_SZ=/usr/bin/sz\n"), string::npos) << env;
  EXPECT_NE(env.find("GLYPHKPR_SENDFILE_LOG=" + dir / "sz.log" + "\n"), string::npos) << env;
  EXPECT_EQ(env.find("GLYPHKPR_SURVEY"), string::npos) << env;
  EXPECT_EQ(env.find("ini.log"), string::npos) << env;
  EXPECT_EQ(env.find("ini-screen.txt"), string::npos) << env;
}

// A sender that reports per file and then fails: the report's lines reach
// the log, the failure is an error for the sysop, and the call still ends
// normally for the caller.
TEST(CallLog, SendersReportAndItsFailure) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  write_file(dir / "SENDFILE",
             "#!/bin/sh\n"
             "env -u GLYPHKPR_SEND_REPORT '" +
                 build_dir() +
                 "/SENDFILE' \"$@\"\n"
                 "printf 'file=B.ICN outcome=sent bytes=500\\n"
                 "file=\"C D.ICN\" outcome=skipped\\n"
                 "sender=/usr/bin/sz exit=3 error=\"it\\\\x27s \\\\\"gone\\\\\"\"\\n' "
                 ">>\"$GLYPHKPR_SEND_REPORT\"\n"
                 "exit 3\n");
  chmod((dir / "SENDFILE").c_str(), 0755);
  Call call;
  call.limit_s = 60;
  // Answered with the mouse alone, where the earth ball would stand.
  call.terminal.script = parse_script(
      "click:Continue;click:Send Updated ICONS;wait:Some ICONS Not Sent;wait:|#|#|#;"
      "mouse:300,100");
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  // By the report only B.ICN arrived: the caller is told, the terminal is
  // not asked to load an earth icon it lacks, and its region still answers.
  EXPECT_TRUE(r.terminal.received.ends_with(kFarewellWithoutBall));
  EXPECT_EQ(r.terminal.steps_done, 5u) << "the farewell was answered by a click";

  expect_well_formed(r.log);
  EXPECT_NE(r.log.find("node=1 event=transfer_file file=B.ICN outcome=sent bytes=500\n"),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find("node=1 event=transfer_file file=\"C D.ICN\" outcome=skipped\n"),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find("node=1 event=sz sender=/usr/bin/sz exit=3 error=\"it's \\\"gone\\\"\"\n"),
            string::npos)
      << r.log;
  EXPECT_NE(line_of(r.log, "transfer")
                .find("choice=send argv=\"" + dir.path() + "/SENDFILE 0 @" + dir.path() +
                      "/icons/files.lst\" exit=3"),
            string::npos)
      << r.log;
  EXPECT_NE(line_of(r.log, "transfer").find(" sent=1 skipped=1 failed=0 unsent=0 bytes=500"),
            string::npos)
      << r.log;
  EXPECT_NE(line_of(r.log, "error")
                .find("what=sender message=\"" + dir.path() +
                      "/SENDFILE failed with exit status 3: it's \\\"gone\\\"\""),
            string::npos)
      << r.log;
  // sz's own reason travels with the failure, to the log and to stderr.
  EXPECT_NE(r.errors.find("SENDFILE failed with exit status 3: it's \"gone\"\n"), string::npos)
      << r.errors;
  EXPECT_NE(r.log.find("event=end exit=10 reason=normal\n"), string::npos);
  // The private report file is gone.
  EXPECT_EQ(r.log.find("glyphkpr-send."), string::npos);
}

// An sz that glyphkpr.ini names and that is not there: SENDFILE sees it as
// GLYPHKPR_SZ, but the sysop wrote the file's key, and the log names that.
TEST(CallLog, AnSzFromTheIniFileIsBlamedOnItsKey) {
  TempDir dir;
  stage_stale_set(dir);
  write_file(dir / "glyphkpr.ini", "[glyphkpr]\n; the sender\nsz = " + dir / "no-sz" + "\n");
  Call call;
  call.limit_s = 60;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.terminal.script = parse_script(kSendThenTypeR);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  const string said = "cannot run " + dir / "no-sz" +
                      ": No such file or directory; the sz key of glyphkpr.ini (line 3) names "
                      "it: correct it, or remove it to use lrzsz's sz";
  EXPECT_NE(line_of(r.log, "sz").find(" exit=127 error=\"" + said + "\""), string::npos) << r.log;
  EXPECT_NE(line_of(r.log, "error")
                .find("what=sender message=\"" + build_dir() +
                      "/SENDFILE failed with exit status 127: " + said + "\""),
            string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("GLYPHKPR_SZ"), string::npos) << r.log;
}

// An empty icon directory is no reason to turn the caller away: the call
// runs and sends the farewell icon, and the log says the set is empty.
TEST(CallLog, AnEmptyIconDirectoryIsSaid) {
  TempDir dir;
  mkdir((dir / "icons").c_str(), 0755);
  Call call;
  call.limit_s = 60;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.terminal.script = parse_script(kSend);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(line_of(r.log, "no_icons").substr(line_of(r.log, "no_icons").find(" event=")),
            " event=no_icons dir=" + dir / "icons/" + " message=\"no master icons (*.ICN) in " +
                dir / "icons/" +
                ": the call runs, and sends the caller only the farewell icon DCEARTH.ICN; put "
                "the icons to send there\"")
      << r.log;
  EXPECT_NE(line_of(r.log, "survey").find(" queued=DCEARTH.ICN"), string::npos) << r.log;
}

// One call's whole story, each line with the caller's node: a bad line of
// glyphkpr.ini read before the drop file, the start with both names and the
// survey mode, and the survey of a caller who hangs up at the up-to-date
// scene, before anything more is asked of them.
TEST(CallLog, EveryLineOfACallCarriesItsNodeAndTheSurveyPrecedesTheWait) {
  TempDir dir;
  mkdir((dir / "cache").c_str(), 0755);
  write_file(dir / "cache/dcearth.icn", read_file(build_dir() + "/DCEARTH.ICN"));
  write_file(dir / "glyphkpr.ini", "[glyphkpr]\ncolour = blue\n");
  Call call;
  call.limit_s = 60;
  call.node = 7;
  call.env["GLYPHKPR_SURVEY"] = "pipelined";
  call.terminal.script =
      parse_script("click:Continue;wait:All Of Your ICONS Are Up To Date.;close");
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 1) << r.errors;
  expect_well_formed(r.log);
  // The icon directory holds nothing of the sysop's: said before the survey.
  EXPECT_EQ(door_events(r.log),
            (std::vector<string>{"config", "start", "probe", "no_icons", "survey", "end"}))
      << r.log;
  for (const string& line : lines_of(r.log))
    EXPECT_NE(line.find(" node=7 event="), string::npos) << line;
  EXPECT_NE(line_of(r.log, "config")
                .find("file=glyphkpr.ini line=2 message=\"unknown key \\\"colour\\\"; ignored\""),
            string::npos)
      << r.log;
  const string start = line_of(r.log, "start");
  EXPECT_NE(start.find(" user=\"Test Caller\" alias=tester "), string::npos) << start;
  EXPECT_NE(start.find(" survey=pipelined"), string::npos) << start;
  EXPECT_NE(line_of(r.log, "survey").find("surveyed=1 current=1 different=0 absent=0 queued=\"\""),
            string::npos)
      << r.log;
  EXPECT_NE(line_of(r.log, "end").find("exit=1 reason=carrier_lost"), string::npos) << r.log;
}

// No DCEARTH.ICN where the door looks: the sysop hears where it looked and
// what the caller loses, in the log and on stderr. (The binary is copied
// into a directory of its own, away from the build's icon.)
TEST(CallLog, MissingFarewellIconSaysWhereItLookedAndWhatItCosts) {
  TempDir dir;
  mkdir((dir / "bin").c_str(), 0755);
  mkdir((dir / "work").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  write_file(dir / "bin/glyphkpr", read_file(door_binary()));
  chmod((dir / "bin/glyphkpr").c_str(), 0755);
  DoorRun run;
  run.program = dir / "bin/glyphkpr";
  run.args = {dir / "no-node", dir / "icons"};
  run.env = {{"GLYPHKPR_CONSOLE", "none"}, {"GLYPHKPR_LOG", dir / "door.log"}};
  run.cwd = dir / "work";
  run.stderr_path = dir / "stderr.txt";
  EXPECT_EQ(wait_door(start_door(run), 30), 0);  // no drop file: the door does not start
  const string cost =
      "it cannot be copied into an icon directory that lacks it, and callers who lack it see the "
      "farewell scene without its earth picture; copy DCEARTH.ICN into the door's directory or "
      "reinstall glyphkpr";
  // Then the package's directories, the Debian package's last.
  const string log = read_file(dir / "door.log");
  const string assets = line_of(log, "assets");
  EXPECT_NE(assets.find(" node=0 event=assets missing=DCEARTH.ICN looked_in=\"" + dir / "work" +
                        " " + dir / "bin" + " " + dir / "share/glyphkpr" + " "),
            string::npos)
      << log;
  EXPECT_NE(assets.find(" /usr/share/glyphkpr\" message=\"" + cost + "\""), string::npos) << log;
  const string said = read_file(dir / "stderr.txt");
  EXPECT_NE(said.find("glyphkpr: DCEARTH.ICN is not in " + dir / "work" + ", " + dir / "bin" +
                      ", " + dir / "share/glyphkpr" + ", "),
            string::npos)
      << said;
  EXPECT_NE(said.find(" or /usr/share/glyphkpr: " + cost + "\n"), string::npos) << said;
}

// Without /proc (a mount namespace, a jail) the door cannot read its own
// path there: it finds its binary the way the shell that ran it did, by
// PATH, and SENDFILE and DCEARTH.ICN in the package's directories beside it.
TEST(CallLog, WithoutProcTheSenderAndTheFarewellIconAreStillFound) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  if (system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no unshare here";
  TempDir dir;
  for (const char* d : {"usr", "usr/bin", "usr/lib", "usr/lib/glyphkpr", "usr/share",
                        "usr/share/glyphkpr", "work", "icons"})
    mkdir((dir / d).c_str(), 0755);
  write_file(dir / "usr/bin/glyphkpr", read_file(door_binary()));
  write_file(dir / "usr/lib/glyphkpr/SENDFILE", read_file(build_dir() + "/SENDFILE"));
  write_file(dir / "usr/share/glyphkpr/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  for (const char* f : {"usr/bin/glyphkpr", "usr/lib/glyphkpr/SENDFILE"})
    chmod((dir / f).c_str(), 0755);
  // /proc hidden under an empty tmpfs, then the door started by name.
  write_file(dir / "in-namespace",
             "#!/bin/sh\n"
             "exec unshare -m sh -c 'mount -t tmpfs none /proc && [ ! -e /proc/self ] || exit 99\n"
             "export PATH=\"$0\"; exec glyphkpr \"$@\"' '" +
                 dir / "usr/bin" + "' \"$@\"\n");
  chmod((dir / "in-namespace").c_str(), 0755);
  // --local takes its keys from a terminal and draws on one: a pty, drained.
  PtyPair pty;
  DoorRun run;
  run.program = dir / "in-namespace";
  run.args = {"--local", dir / "icons"};
  run.env = {{"GLYPHKPR_CONSOLE", pty.path}, {"GLYPHKPR_LOG", dir / "door.log"}};
  run.cwd = dir / "work";
  run.stderr_path = dir / "stderr.txt";
  run.stdin_fd = pty.slave;
  const pid_t pid = start_door(run);
  pty.close_slave();
  std::jthread drain([&pty] {
    char buf[4096];
    while (read(pty.master, buf, sizeof buf) > 0) {
    }
  });
  // A local session waits for its sysop; its start line is all this needs.
  string log;
  for (int i = 0;
       i < 300 && (log = read_file(dir / "door.log")).find(" event=start ") == string::npos; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      FAIL() << "ended with " << status << ": " << read_file(dir / "stderr.txt");
    usleep(50'000);
  }
  kill(pid, SIGTERM);
  wait_door(pid, 30);
  EXPECT_NE(line_of(log, "start").find(" sender=" + dir / "usr/lib/glyphkpr/SENDFILE" + " "),
            string::npos)
      << log;
  EXPECT_EQ(log.find(" event=assets "), string::npos) << log;
  EXPECT_EQ(read_file(dir / "stderr.txt").find("DCEARTH.ICN"), string::npos);
}

// A file that vanishes before sz comes to it (here the copy SENDFILE made
// for it: the icon itself could vanish and its checked copy still go out):
// sz passes over it, and the log says it was not sent while every other
// icon keeps its own outcome.
TEST(CallLog, IconRemovedMidBatchIsLoggedUnsentAndTheOthersRight) {
  TempDir dir;
  MixedSet set = stage_stale_set(dir);
  // Between SENDFILE's look at the files and sz's own.
  write_file(dir / "sz",
             "#!/bin/sh\n"
             "for f; do case $f in */D.ICN) rm -f \"$f\";; esac; done\n"
             "exec sz \"$@\"\n");
  chmod((dir / "sz").c_str(), 0755);
  Call call;
  call.limit_s = 60;
  call.env["GLYPHKPR_SZ"] = dir / "sz";
  call.terminal.script = parse_script(
      "click:Continue;click:Send Updated ICONS;wait:(R)eturn To BBS;wait:|#|#|#;key:R");
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  for (const string& name : set.queue) {
    const string want = name == "D.ICN" ? "outcome=unsent" : "outcome=sent";
    EXPECT_NE(r.log.find("event=transfer_file file=" + name + " " + want), string::npos)
        << name << " in " << r.log;
    if (name != "D.ICN") {
      EXPECT_EQ(read_file(dir / ("cache/" + name)), set.master[name]) << name;
    }
  }
  EXPECT_FALSE(file_exists(dir / "cache/D.ICN"));
  EXPECT_NE(line_of(r.log, "transfer").find(" sent=4 skipped=0 failed=0 unsent=1 "), string::npos)
      << r.log;
}

// A report of 10,001 icons is read whole: one transfer_file line each, and
// the totals add up to the report's lines.
TEST(CallLog, TenThousandAndOneIconsAreAllLoggedAndCounted) {
  TempDir dir;
  stage_stale_set(dir);
  write_file(dir / "SENDFILE",
             "#!/bin/sh\n"
             "env -u GLYPHKPR_SEND_REPORT '" +
                 build_dir() +
                 "/SENDFILE' \"$@\"\n"
                 "awk 'BEGIN { split(\"sent skipped failed unsent\", o, \" \");"
                 " for (i = 0; i < 10001; i++) {"
                 "  k = o[i % 4 + 1]; printf \"file=I%05d.ICN outcome=%s\", i, k;"
                 "  if (k == \"sent\") printf \" bytes=10\"; print \"\" } }'"
                 " >>\"$GLYPHKPR_SEND_REPORT\"\n"
                 "echo 'sender=/usr/bin/sz exit=0' >>\"$GLYPHKPR_SEND_REPORT\"\n");
  chmod((dir / "SENDFILE").c_str(), 0755);
  Call call;
  call.limit_s = 60;
  call.terminal.script = parse_script(kSendThenTypeR);
  CallResult r = place_call(dir, call);
  ASSERT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(count(r.log, " event=transfer_file "), 10001u);
  EXPECT_NE(r.log.find("event=transfer_file file=I10000.ICN outcome=sent bytes=10\n"),
            string::npos);
  // 2501 sent (i = 0, 4, ..., 10000), 2500 of each other outcome.
  EXPECT_NE(line_of(r.log, "transfer")
                .find(" sent=2501 skipped=2500 failed=2500 unsent=2500 bytes=25010"),
            string::npos)
      << line_of(r.log, "transfer");
}

// Two nodes append to one log at once; every line stays whole and each
// node's lines run from its start to its end.
TEST(CallLog, TwoNodesShareOneLog) {
  TempDir shared;
  const string log = shared / "glyphkpr.log";
  TempDir dirs[2];
  CallResult results[2];
  std::vector<std::thread> callers;
  callers.reserve(2);
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      stage_stale_set(dirs[i]);
      Call call;
      call.limit_s = 60;
      call.terminal.script = parse_script(kSend);
      call.node = i + 1;
      call.env["GLYPHKPR_LOG"] = log;
      results[i] = place_call(dirs[i], call);
    });
  }
  for (std::thread& t : callers) t.join();
  const string text = read_file(log);
  expect_well_formed(text);
  for (int node = 1; node <= 2; ++node) {
    string mine;
    for (const string& line : lines_of(text))
      if (line.find(" node=" + std::to_string(node) + " ") != string::npos) mine += line + "\n";
    SCOPED_TRACE(node);
    ASSERT_FALSE(door_events(mine).empty()) << text;
    EXPECT_EQ(door_events(mine).front(), "start") << text;
    EXPECT_EQ(door_events(mine).back(), "end") << text;
    EXPECT_EQ(line_of(mine, "end"),
              line_of(mine, "end").substr(0, 21) + "node=" + std::to_string(node) +
                  " event=end exit=" + std::to_string(results[node - 1].exit_code) +
                  " reason=" + (results[node - 1].exit_code == 10 ? "normal" : "carrier_lost"));
  }
}

// Everything the door's line put out, read from the pty's master once the
// door has ended.
string drain(int master) {
  string out;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A BBS that starts the door on a pty and hands it that pty as stderr too:
// the door's reasons for not starting go to the log, never to the caller.
TEST(SysopTexts, StderrOnTheCallersPtyCarriesNothing) {
  struct Case {
    const char* name;
    std::vector<string> args;  // {node} and {icons} replaced
    int code;
    const char* logged;
  } cases[] = {
      {"no icon directory", {"{node}", "{icons}/missing"}, 0, "what=icon_dir"},
      {"icon path a file", {"{node}", "{node}/door32.sys"}, 0, "Not a directory"},
      {"no drop file", {"{icons}", "{icons}"}, 0, "what=start"},
      {"missing argument", {"{node}"}, 1, "event=usage arguments=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    mkdir((dir / "node").c_str(), 0755);
    mkdir((dir / "icons").c_str(), 0755);
    write_file(dir / "node/door32.sys", door32(0, -1));
    PtyPair pty;
    DoorRun run;
    for (string a : c.args) {
      for (const auto& [from, to] : {std::pair<string, string>{"{node}", dir / "node"},
                                     std::pair<string, string>{"{icons}", dir / "icons"}})
        if (a.rfind(from, 0) == 0) a = to + a.substr(from.size());
      run.args.push_back(a);
    }
    run.stdin_fd = run.stdout_fd = pty.slave;
    run.stderr_path = pty.path;  // opened again by name: another inode, the same terminal
    run.cwd = dir.path();
    run.env = {{"GLYPHKPR_CONSOLE", "none"}, {"GLYPHKPR_LOG", dir / "door.log"}};
    pid_t pid = start_door(run);
    EXPECT_EQ(wait_door(pid, 30), c.code);
    pty.close_slave();
    EXPECT_EQ(drain(pty.master), "");
    const string log = read_file(dir / "door.log");
    EXPECT_NE(log.find(c.logged), string::npos) << log;
    EXPECT_NE(log.find("event=end exit=" + std::to_string(c.code)), string::npos) << log;
  }
}

// A missing icon directory on a socket launch: the caller's terminal gets
// not one byte, the sysop's stderr (a file here) and the log say why.
TEST(SysopTexts, MissingIconDirectoryEndsBeforeTheCallerSeesAnything) {
  TempDir dir;
  Call call;
  call.limit_s = 30;
  call.icons = dir / "no icons here";
  call.terminal.script = parse_script(kSend);
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.terminal.received, "");
  EXPECT_NE(r.errors.find("icon directory " + dir / "no icons here/: No such file or directory" +
                          "; the door did not start: IconPath must name the readable directory "
                          "of the master icons\n"),
            string::npos)
      << r.errors;
  EXPECT_NE(r.log.find("event=error what=icon_dir message=\"icon directory "), string::npos)
      << r.log;
  EXPECT_NE(r.log.find("event=end exit=0 reason=start_failed\n"), string::npos) << r.log;
  EXPECT_EQ(read_file(dir / "node/door32.sys"), r.drop_written);  // not written back
}

// Every write that fails is said once, with the system's reason: the call
// log on a full disk on stderr (/dev/full stands in for a full tmpfs, which
// a test cannot mount: every write fails with ENOSPC), a files.lst that
// cannot be put in place in one log line, a farewell icon that cannot be
// copied in.
TEST(SysopTexts, EveryFailedWriteIsSaidOnceWithItsReason) {
  {
    SCOPED_TRACE("log on a full disk");
    TempDir dir;
    mkdir((dir / "icons").c_str(), 0755);
    write_file(dir / "icons/A.ICN", "a");
    Call call;
    call.limit_s = 30;
    call.env["GLYPHKPR_LOG"] = "/dev/full";
    call.terminal.script = parse_script(
        "click:Continue;click:Abort ICON Transfer;wait:Click On Earth Ball;mouse:300,100");
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 10);
    EXPECT_EQ(r.errors, "glyphkpr: call log /dev/full: No space left on device; logging stopped\n");
    EXPECT_EQ(r.terminal.received.find("No space"), string::npos);
  }
  {
    SCOPED_TRACE("files.lst that cannot be put in place");
    TempDir dir;
    mkdir((dir / "icons").c_str(), 0755);
    mkdir((dir / "icons/files.lst").c_str(), 0755);
    write_file(dir / "icons/A.ICN", "a");
    Call call;
    call.limit_s = 30;
    call.env["PATH"] = build_dir() + ":" + getenv("PATH");
    call.terminal.script = parse_script(kSendThenTypeR);
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 10);
    EXPECT_EQ(count(r.log, "what=list"), 1u) << r.log;
    EXPECT_NE(r.log.find(" event=error what=list message=\"files.lst could not be written in " +
                         dir / "icons/: rename: Is a directory\"\n"),
              string::npos)
        << r.log;
    EXPECT_NE(r.log.find(" event=transfer choice=send list=not_written\n"), string::npos) << r.log;
    EXPECT_EQ(count(r.errors, "files.lst"), 1u) << r.errors;
  }
  {
    SCOPED_TRACE("farewell icon that cannot be copied in");
    TempDir dir;
    mkdir((dir / "icons").c_str(), 0755);
    write_file(dir / "icons/A.ICN", "a");
    // A dangling link holds the name: the copy never replaces anything.
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "icons/DCEARTH.ICN").c_str()), 0);
    Call call;
    call.limit_s = 30;
    call.env["PATH"] = build_dir() + ":" + getenv("PATH");
    call.terminal.script = parse_script(
        "click:Continue;click:Abort ICON Transfer;wait:Click On Earth Ball;mouse:300,100");
    CallResult r = place_call(dir, call);
    EXPECT_EQ(r.exit_code, 10);
    EXPECT_NE(r.log.find(" event=error what=farewell_icon message=\"DCEARTH.ICN could not be "
                         "copied into " +
                         dir / "icons/: rename: File exists\"\n"),
              string::npos)
        << r.log;
    EXPECT_EQ(count(r.log, "what=farewell_icon"), 1u);
  }
}

// The shapes of a terminal session: the door as a foreground job of a
// shell on its controlling terminal, or the door as the session a BBS
// opened the pty for.
enum class Shape { kShellJob, kBbsSession };

// Starts glyphkpr with the pty's slave as its controlling terminal and as
// stdin, stdout and stderr. Everything is prepared before fork().
pid_t start_on_terminal(const PtyPair& pty, Shape shape, const std::vector<string>& args,
                        const std::map<string, string>& env_add, const string& cwd) {
  std::vector<string> argv_s = {door_binary()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<string> env_s;
  for (char** e = environ; *e; ++e) {
    string kv = *e;
    if (!env_add.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : env_add) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const string slave_path = pty.path;

  pid_t pid = fork();
  if (pid != 0) return pid;
  // The session and its terminal.
  setsid();
  int tty = open(slave_path.c_str(), O_RDWR);  // becomes the controlling terminal
  if (tty < 0 || chdir(cwd.c_str()) != 0) _exit(126);
  dup2(tty, 0);
  dup2(tty, 1);
  dup2(tty, 2);
  for (int fd = 3; fd < 1024; ++fd) close(fd);
  if (shape == Shape::kBbsSession) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // A shell's job: a process group of its own, put in the foreground.
  pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(0, getpid());
    signal(SIGTTOU, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(job, &status, 0) < 0) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Reads the master until `text` turns up or `limit_ms` passes.
string read_until(int master, const string& text, int limit_ms) {
  string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  while (out.find(text) == string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(SysopTexts, UsageScreenForAPersonAtAShellNotForABbsSession) {
  for (Shape shape : {Shape::kShellJob, Shape::kBbsSession}) {
    SCOPED_TRACE(shape == Shape::kShellJob ? "shell job" : "BBS session");
    TempDir dir;
    PtyPair pty;
    pid_t pid = start_on_terminal(pty, shape, {"only-one"}, {{"GLYPHKPR_LOG", dir / "door.log"}},
                                  dir.path());
    pty.close_slave();
    const string seen = read_until(pty.master, "Example: GLYPHKPR", 8000);
    EXPECT_EQ(wait_door(pid, 30), 1);
    const string all = seen + drain(pty.master);
    if (shape == Shape::kShellJob) {
      EXPECT_NE(all.find("ERROR  Missing parameter!"), string::npos) << all;
      EXPECT_NE(all.find("       Example: GLYPHKPR c:\\ra c:\\ra\\autorip\\icons"), string::npos);
    } else {
      EXPECT_EQ(all, "");
    }
    const string log = read_file(dir / "door.log");
    EXPECT_NE(log.find("event=end exit=1 reason=usage"), string::npos);
    // The usage lines reach the log whether or not anyone saw them.
    EXPECT_NE(log.find(" event=usage arguments=1 text=\"ERROR  Missing parameter! / Usage: / "
                       "GLYPHKPR DropfilePath IconPath / Example: GLYPHKPR c:\\\\ra "
                       "c:\\\\ra\\\\autorip\\\\icons\"\n"),
              string::npos)
        << log;
  }
}

// `glyphkpr --local IconPath` on the sysop's own terminal: the console with
// its status rows, the caller's keys from the same keyboard, a hot key. A
// drop file that marks a local call (DOOR.SYS on COM0:) does the same.
TEST(LocalSession, WholeDoorOnTheSysopsTerminal) {
  struct Case {
    const char* what;
    bool option;  // --local; else the local DOOR.SYS
    const char* keys;
    int code;
    const char* reason;
  } cases[] = {
      {"--local, R", true, "r", 10, "normal"},
      {"--local, Alt-X", true, "\x1bx", 5, "sysop_return"},
      {"DOOR.SYS COM0:, R", false, "R", 10, "normal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    mkdir((dir / "icons").c_str(), 0755);
    mkdir((dir / "node").c_str(), 0755);
    std::vector<string> args = {"--local", dir / "icons"};
    if (!c.option) {
      write_file(dir / "node/DOOR.SYS",
                 read_file(string(TEST_DATA_DIR) + "/dropfiles/door-31-local-padded.sys"));
      args = {dir / "node", dir / "icons"};
    }
    PtyPair pty;
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(pty.master, TIOCSWINSZ, &ws);
    pid_t pid = start_on_terminal(pty, Shape::kShellJob, args, {{"GLYPHKPR_LOG", dir / "door.log"}},
                                  dir.path());
    pty.close_slave();
    string seen = read_until(pty.master, "eturn To BBS", 15000);
    EXPECT_NE(seen.find("RIP Terminal Not Detected"), string::npos) << seen;
    EXPECT_NE(seen.find("Local"), string::npos);  // the status row
    // The probe's query is for a caller's terminal; the console never shows it.
    EXPECT_EQ(seen.find("$RIPVER$"), string::npos);
    ASSERT_EQ(write(pty.master, c.keys, strlen(c.keys)), static_cast<ssize_t>(strlen(c.keys)));
    EXPECT_EQ(wait_door(pid, 30), c.code);
    drain(pty.master);
    const string log = read_file(dir / "door.log");
    const string start = line_of(log, "start");
    EXPECT_NE(start.find("line=local"), string::npos) << log;
    if (c.option) {
      EXPECT_NE(start.find("user=\"Local Sysop\""), string::npos) << log;
      EXPECT_NE(start.find(" drop=none format=none "), string::npos) << log;
    } else {
      EXPECT_NE(start.find(" format=DOOR.SYS "), string::npos) << log;
    }
    EXPECT_NE(log.find("event=end exit=" + std::to_string(c.code) + " reason=" + c.reason),
              string::npos)
        << log;
  }
}

// A stock 80x24 terminal shows the whole session: rows 1-23 of the screen,
// and the status area in one row on row 24.
TEST(LocalSession, OnAStockEightyByTwentyFourTerminal) {
  TempDir dir;
  mkdir((dir / "icons").c_str(), 0755);
  PtyPair pty;
  struct winsize ws {};
  ws.ws_row = 24;
  ws.ws_col = 80;
  ioctl(pty.master, TIOCSWINSZ, &ws);
  pid_t pid = start_on_terminal(pty, Shape::kShellJob, {"--local", dir / "icons"},
                                {{"GLYPHKPR_LOG", dir / "door.log"}}, dir.path());
  pty.close_slave();
  const string seen = read_until(pty.master, "eturn To BBS", 15000);
  ASSERT_EQ(write(pty.master, "r", 1), 1);
  EXPECT_EQ(wait_door(pid, 30), 10);
  drain(pty.master);
  EXPECT_EQ(seen.find("needs 80x"), string::npos) << seen;
  testsupport::AnsiScreen shown(80, 24);
  shown.feed(seen);
  EXPECT_EQ(shown.row_text(1), "Testing For RIP Capability" + string(54, ' '));
  EXPECT_EQ(shown.row_text(3), "RIP Terminal Not Detected (local)" + string(47, ' '));
  EXPECT_EQ(shown.row_text(11), "(R)eturn To BBS" + string(65, ' '));
  // Who, the node and the time; the minutes depend on the clock.
  const string status = shown.row_text(24);
  EXPECT_EQ(status.substr(0, 48), " Local Sysop           Node 0  ANSI  Time left: ") << status;
  EXPECT_EQ(status.substr(50), " min            F1 Help Keys  ") << status;
}

// --local takes every key from the sysop's terminal: without one it is a
// usage error at once, not a session that idles out.
TEST(LocalSession, WithoutATerminalItIsRefusedAtOnce) {
  TempDir dir;
  mkdir((dir / "icons").c_str(), 0755);
  DoorRun run;
  run.args = {"--local", dir / "icons"};  // stdin: /dev/null
  run.env = {{"GLYPHKPR_LOG", dir / "door.log"}};
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";
  // Killed after 30 seconds (exit 137) had it waited for a key.
  EXPECT_EQ(wait_door(start_door(run), 30), 1);
  const string why =
      "--local needs a terminal on standard input for the keys of the session; run it from a "
      "terminal, not from a pipe, a script or a service (glyphkpr --help tells more)";
  EXPECT_EQ(read_file(dir / "stderr.txt"), "glyphkpr: " + why + "\n");
  const string log = read_file(dir / "door.log");
  EXPECT_NE(log.find(" event=error what=command_line message=\"" + why + "\"\n"), string::npos)
      << log;
  EXPECT_NE(log.find(" event=end exit=1 reason=usage\n"), string::npos) << log;
}

// A mistyped option is named, never taken for the drop path.
TEST(SysopTexts, AnUnknownOptionIsAUsageErrorNamingIt) {
  TempDir dir;
  mkdir((dir / "icons").c_str(), 0755);
  DoorRun run;
  run.args = {"--locl", dir / "icons"};
  run.env = {{"GLYPHKPR_LOG", dir / "door.log"}, {"GLYPHKPR_CONSOLE", "none"}};
  run.cwd = dir.path();
  run.stderr_path = dir / "stderr.txt";
  EXPECT_EQ(wait_door(start_door(run), 30), 1);
  EXPECT_EQ(read_file(dir / "stderr.txt"),
            "glyphkpr: unknown option --locl; did you mean --local? (glyphkpr --help tells "
            "more)\n");
  const string log = read_file(dir / "door.log");
  EXPECT_NE(log.find(" event=end exit=1 reason=usage\n"), string::npos) << log;
  EXPECT_EQ(log.find("event=start"), string::npos) << log;
}

}  // namespace
}  // namespace e2e
