// Where sysop texts may go, and SENDFILE's report read back for the log.
#include "door/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "door/log.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace glyph {
namespace {

FdId file(dev_t dev, ino_t ino) {
  FdId id;
  id.open = true;
  id.dev = dev;
  id.ino = ino;
  return id;
}
FdId line_like(FdId id) {
  id.line_like = true;
  return id;
}
FdId tty(ino_t ino, dev_t rdev) {
  FdId id = line_like(file(5, ino));
  id.chr = true;
  id.rdev = rdev;
  return id;
}

TEST(StderrRule, SysopTextsNeverOnTheCallersLine) {
  const FdId closed{};
  const FdId log = file(2049, 77);
  // pty_reopened has another inode than pty but the same rdev 0x8803, so refusing it shows that
  // the device is compared and not the inode alone. other_pty differs in both.
  const FdId pty = tty(3, 0x8803), pty_reopened = tty(9, 0x8803), other_pty = tty(4, 0x8804);
  const FdId sock = line_like(file(8, 100)), other_sock = line_like(file(8, 101));
  // Built as a terminal-like device too, but with an rdev of its own, so it matches no err in the
  // cases.
  const FdId devnull = tty(6, 0x103);
  using Line = std::optional<std::vector<FdId>>;
  // A line of nullopt means that the caller's line is not yet known, and in, out and by_hand
  // decide. A line that is set, even to the empty list of the local session, settles the matter
  // without them; hence the same pty, run by hand, is refused in one case and allowed in another.
  struct Case {
    const char* what;
    FdId err;
    Line line;
    FdId in, out;
    bool by_hand;
    bool allowed;
  } cases[] = {
      {"stderr closed", closed, std::nullopt, devnull, devnull, true, false},
      {"a log file, stdio pty launch", log, Line{{pty, pty}}, pty, pty, false, true},
      {"the line's pty", pty, Line{{pty, pty}}, pty, pty, false, false},
      {"the line's pty opened again", pty_reopened, Line{{pty, pty}}, pty, pty, false, false},
      {"the pty, even by hand, once it is the line", pty, Line{{pty, pty}}, pty, pty, true, false},
      {"the sysop's terminal, socket line", other_pty, Line{{sock}}, devnull, devnull, false, true},
      {"the line's socket", sock, Line{{sock}}, devnull, devnull, false, false},
      {"another socket", other_sock, Line{{sock}}, devnull, devnull, false, true},
      {"local session on the sysop's terminal", pty, Line{std::vector<FdId>{}}, pty, pty, true,
       true},
      {"before the line: stdin's pty", pty, std::nullopt, pty, devnull, false, false},
      {"before the line: stdout's socket", sock, std::nullopt, devnull, sock, false, false},
      {"before the line: a shell's own terminal", pty, std::nullopt, pty, pty, true, true},
      {"before the line: a log file", log, std::nullopt, pty, pty, false, true},
      {"before the line: same regular file as stdout", log, std::nullopt, devnull, log, false,
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stderr_is_sysops(c.err, c.line, c.in, c.out, c.by_hand), c.allowed) << c.what;
}

TEST(StderrRule, RealDescriptorsAreToldApart) {
  testsupport::PtyPair pty;
  // O_NOCTTY keeps this open from making the pty the test's controlling terminal.
  const int again = open(pty.path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(again, 0);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_TRUE(same_file(identify_fd(pty.slave), identify_fd(again)));
  // The two ends of one pty, and below of one socket pair, are separate files although they are
  // connected. Only descriptors of the same end compare equal.
  EXPECT_FALSE(same_file(identify_fd(pty.slave), identify_fd(pty.master)));
  EXPECT_FALSE(same_file(identify_fd(sv[0]), identify_fd(sv[1])));
  EXPECT_TRUE(same_file(identify_fd(sv[0]), identify_fd(sv[0])));
  EXPECT_TRUE(identify_fd(sv[0]).line_like);
  EXPECT_FALSE(identify_fd(-1).open);
  close(again);
  close(sv[0]);
  close(sv[1]);
}

TEST(SysopReport, ProblemsLoggedAlwaysOnStderrOnlyWhenAllowed) {
  testsupport::TempDir dir;
  for (bool allowed : {false, true}) {
    calllog::CallLog log = calllog::CallLog::open(dir / "log", [] { return 0; });
    std::FILE* err = std::tmpfile();
    SysopReport report(
        &log, [&] { return allowed; }, err);
    report.note("start", "no drop file in /bbs/node1");
    EXPECT_EQ(report.say("usage\n"), allowed);
    std::rewind(err);
    char buf[256] = {};
    std::string said(buf, std::fread(buf, 1, sizeof buf - 1, err));
    std::fclose(err);
    EXPECT_EQ(said, allowed ? "glyphkpr: no drop file in /bbs/node1; the door did not start and "
                              "sent the caller nothing (see your BBS's recipe)\nusage\n"
                            : "");
  }
  const std::string line =
      "1970-01-01T00:00:00Z node=0 event=error what=start message=\"no drop file in "
      "/bbs/node1; the door did not start and sent the caller nothing (see your BBS's recipe)\"\n";
  EXPECT_EQ(dir.get("log"), line + line);
}

// A write-back the system refused names what the BBS's user must be able
// to write: the drop file's directory (the new file is made beside the old
// one), or the file; nothing wrong when both are writable.
TEST(SysopReport, AFailedWriteBackNamesWhatMustBeWritable) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anything";
  testsupport::TempDir dir;
  dir.put("DOOR.SYS", "x");
  char* real = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string node = real;
  free(real);
  const std::string file = node + "/DOOR.SYS";
  const std::string lost = "; the caller's time left is not in the drop file";
  const struct {
    const char* what;
    mode_t dir_mode, file_mode;
    std::string reason, cost;
  } cases[] = {
      {"read-only directory, writable file", 0555, 0644, "temporary file: Permission denied",
       lost + " (make its directory " + node + " writable for the BBS's user)"},
      {"read-only directory and file", 0555, 0444, "temporary file: Permission denied",
       lost + " (make its directory " + node + " writable for the BBS's user)"},
      {"read-only file", 0755, 0444, "rename: Operation not permitted",
       lost + " (make " + file + " writable for the BBS's user)"},
      {"both writable", 0755, 0644, "rename: Permission denied", lost},
      {"a full disk", 0555, 0444, "write: No space left on device", lost},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(chmod(node.c_str(), c.dir_mode), 0);
    EXPECT_EQ(write_back_cost(dir.path() + "/DOOR.SYS: cannot write back: " + c.reason), c.cost)
        << c.what;
    ASSERT_EQ(chmod(node.c_str(), 0755), 0);
  }
  EXPECT_EQ(write_back_cost("no drop file to write back"), lost);

  // The whole line, as the kit's note reaches the log.
  calllog::CallLog log = calllog::CallLog::open(dir / "log", [] { return 0; });
  {
    SysopReport report(&log, [] { return false; });
    ASSERT_EQ(chmod(node.c_str(), 0555), 0);
    report.note("write_back", file + ": cannot write back: temporary file: Permission denied");
    ASSERT_EQ(chmod(node.c_str(), 0755), 0);
  }
  EXPECT_EQ(dir.get("log"), "1970-01-01T00:00:00Z node=0 event=error what=write_back message=\"" +
                                file +
                                ": cannot write back: temporary file: Permission denied; the "
                                "caller's time left is not in the drop file (make its directory " +
                                node + " writable for the BBS's user)\"\n");
}

// What is said before the drop file is read waits for its node; a run that
// never reads one writes those lines with node 0, before its end line.
TEST(SysopReport, EarlyLinesWaitForTheNode) {
  testsupport::TempDir dir;
  for (bool node_known : {true, false}) {
    const std::string path = dir / (node_known ? "known" : "unknown");
    calllog::CallLog log = calllog::CallLog::open(path, [] { return 0; });
    {
      SysopReport report(&log, [] { return false; });
      report.hold_until_node();
      report.event("config", {{"line", "4"}});
      report.problem("setting", "bad");
      EXPECT_EQ(dir.get(node_known ? "known" : "unknown"), "");  // nothing yet
      if (node_known) report.set_node(5);
      report.end(doorkit::ExitCode::kNormal, "normal");
    }
    const std::string n = node_known ? "5" : "0";
    const std::string at = "1970-01-01T00:00:00Z node=" + n + " event=";
    EXPECT_EQ(dir.get(node_known ? "known" : "unknown"), at + "config line=4\n" + at +
                                                             "error what=setting message=bad\n" +
                                                             at + "end exit=10 reason=normal\n");
  }
}

// A log on a full disk (/dev/full stands in for a full tmpfs: every write
// fails with ENOSPC): its first failed write is said once, with the
// system's reason, where the sysop may be told; nothing after it.
TEST(SysopReport, TheLogsFirstFailedWriteIsSaidOnceWithItsReason) {
  for (bool allowed : {false, true}) {
    calllog::CallLog log = calllog::CallLog::open("/dev/full", [] { return 0; });
    ASSERT_TRUE(log.enabled()) << log.problem();
    std::FILE* err = std::tmpfile();
    SysopReport report(
        &log, [&] { return allowed; }, err);
    report.event("start", {{"user", "Joe"}});
    report.event("probe", {{"found", "yes"}});
    report.end(doorkit::ExitCode::kNormal, "normal");
    std::rewind(err);
    char buf[512] = {};
    std::string said(buf, std::fread(buf, 1, sizeof buf - 1, err));
    std::fclose(err);
    EXPECT_EQ(said, allowed ? "glyphkpr: call log /dev/full: No space left on device; logging "
                              "stopped\n"
                            : "");
  }
}

TEST(SendReportFile, LinesParseBackToTheirValues) {
  // The trailing \r has to be stripped, or it would become part of the last key. That word has no
  // '=' and still makes the sixth field, with an empty value.
  const calllog::Fields f = parse_logfmt(
      "file=\"my \\\"odd\\\" icon.icn\" outcome=skipped path=\"a\\\\b\" error=\"x\\x0dy\" "
      "bytes=300 lone\r");
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0].key, "file");
  EXPECT_EQ(f[0].value, "my \"odd\" icon.icn");
  EXPECT_EQ(f[1].value, "skipped");
  EXPECT_EQ(f[2].value, "a\\b");
  // Two digits are taken from \x0dy, 0 and d, so the y stays as text.
  EXPECT_EQ(f[3].value, "x\ry");
  EXPECT_EQ(f[4].value, "300");
  EXPECT_EQ(f[5].key, "lone");
  // Written to the log again, nothing from the sender can break the line.
  EXPECT_EQ(calllog::format_line(0, 1, "sz", f),
            "1970-01-01T00:00:00Z node=1 event=sz file=\"my \\\"odd\\\" icon.icn\" "
            "outcome=skipped path=\"a\\\\b\" error=\"xy\" bytes=300 lone=\"\"\n");
}

// SENDFILE's lines come from another program; one cut short or oddly
// spaced still reads as far as it goes.
TEST(SendReportFile, OddLinesReadAsFarAsTheyGo) {
  const struct {
    std::string line;
    calllog::Fields fields;
  } cases[] = {
      {"", {}},
      {"   \r\n", {}},
      {"  a=1   b=2  ", {{"a", "1"}, {"b", "2"}}},
      {"a= b", {{"a", ""}, {"b", ""}}},
      {"a=\"\" b=x=y", {{"a", ""}, {"b", "x=y"}}},
      {"lone a=1", {{"lone", ""}, {"a", "1"}}},
      {"a=\"open to the end", {{"a", "open to the end"}}},
      {"a=\"ends in \\", {{"a", "ends in \\"}}},
      {"a=\"\\x4a\\x4B\\xg1\\x4\" b=1", {{"a", "JKxg1x4"}, {"b", "1"}}},
      {"a=\"\\x4", {{"a", "x4"}}},
      {"a=\"q\"b c=1", {{"a", "q"}, {"b", ""}, {"c", "1"}}},
  };
  for (const auto& c : cases) {
    const calllog::Fields f = parse_logfmt(c.line);
    ASSERT_EQ(f.size(), c.fields.size()) << c.line;
    for (size_t i = 0; i < f.size(); ++i) {
      EXPECT_EQ(f[i].key, c.fields[i].key) << c.line;
      EXPECT_EQ(f[i].value, c.fields[i].value) << c.line;
    }
  }
}

// The report has no name in its directory at any time, so a door killed
// outright (SIGKILL) leaves nothing behind there; the sender reaches it by
// the door's descriptor.
TEST(SendReportFile, NamedToTheSenderWhileItLivesNeverInTheDirectory) {
  testsupport::TempDir dir;
  setenv("GLYPHKPR_SEND_REPORT", "/sysop/own", 1);
  {
    std::optional<SendReport> r = SendReport::create(dir.path());
    ASSERT_TRUE(r);
    const std::string path = r->path();
    EXPECT_EQ(path.rfind("/proc/" + std::to_string(getpid()) + "/fd/", 0), 0u) << path;
    EXPECT_STREQ(getenv("GLYPHKPR_SEND_REPORT"), path.c_str());
    EXPECT_TRUE(dir.names().empty());
    EXPECT_TRUE(r->read().empty());
    // As SENDFILE appends, a process of its own.
    const pid_t pid = fork();
    if (pid == 0) {
      std::FILE* f = std::fopen(path.c_str(), "a");
      if (!f) _exit(1);
      std::fputs("file=A.ICN outcome=sent bytes=3\nsender=sz exit=0\n", f);
      _exit(std::fclose(f) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto lines = r->read();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1][1].value, "0");
    EXPECT_TRUE(dir.names().empty());
  }
  EXPECT_EQ(std::string(getenv("GLYPHKPR_SEND_REPORT")), "/sysop/own");
  unsetenv("GLYPHKPR_SEND_REPORT");
  EXPECT_FALSE(SendReport::create(dir / "missing"));
  EXPECT_EQ(getenv("GLYPHKPR_SEND_REPORT"), nullptr);
}

// The door's own sender gets the report as a descriptor: no directory is
// needed, nothing is named in the environment, and what is written through
// a copy of the descriptor (as SENDFILE's fd 3) is read back. A sender of
// the sysop's that cannot have one gets the reason, naming the directory.
TEST(SendReportFile, ByDescriptorNeedsNoDirectoryAndAFailureSaysWhy) {
  testsupport::TempDir dir;
  util::Result<SendReport> own = SendReport::make(dir / "missing", true);
  ASSERT_TRUE(own) << own.reason();
  EXPECT_TRUE(own->path().empty());
  EXPECT_EQ(getenv("GLYPHKPR_SEND_REPORT"), nullptr);
  const int copy = dup(own->fd());
  ASSERT_GE(copy, 0);
  ASSERT_TRUE(util::write_all(copy, "file=A.ICN outcome=sent bytes=3\n"));
  close(copy);
  const auto lines = own->read();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][0].value, "A.ICN");

  const util::Result<SendReport> foreign = SendReport::make(dir / "missing", false);
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.reason().find("no file for the send report in " + dir / "missing"),
            std::string::npos)
      << foreign.reason();
}

}  // namespace
}  // namespace glyph
