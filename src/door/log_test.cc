/*
 * Checks the log at two levels: the pure formatting functions against exact strings, then CallLog
 * against real files. The writer tests use a fixed clock where they compare whole lines, read the
 * file back with slurp and match every byte. Failure cases cover a log switched off, a path that
 * cannot be opened and a device that is full. The last test forks two writers onto one file to
 * show that their lines stay whole.
 */
#include "door/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace glyph::calllog {
namespace {

constexpr std::time_t kChristmasEve = 1798074123;  // 2026-12-24T01:02:03Z

// A missing file and an empty one both give an empty string, so a caller notices either only by
// comparing the content.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using testsupport::TempDir;

TEST(CallLogFormat, LineShape) {
  EXPECT_EQ(utc_timestamp(kChristmasEve), "2026-12-24T01:02:03Z");
  EXPECT_EQ(format_line(kChristmasEve, 1, "start",
                        {{"version", "1.0.0"}, {"user", "Joe Caller"}, {"line", "socket"}}),
            "2026-12-24T01:02:03Z node=1 event=start version=1.0.0 user=\"Joe Caller\" "
            "line=socket\n");
  EXPECT_EQ(format_line(kChristmasEve, 12, "end", {}), "2026-12-24T01:02:03Z node=12 event=end\n");
  // Keys and events are the program's own, but a slip there must not break
  // the line either.
  EXPECT_EQ(format_line(kChristmasEve, 1, "bad event", {{"a b=c", "1"}}),
            "2026-12-24T01:02:03Z node=1 event=bad_event a_b_c=1\n");
}

// Each raw value is paired with its exact logged form. The NUL case passes its length, 8, because
// a plain literal would end at the NUL and never test the dropping. In the forged line case the
// equals signs stay as they are: the surrounding quotes are what keep them from reading as fields.
TEST(CallLogFormat, ValueQuoting) {
  const struct {
    std::string raw, logged;
  } cases[] = {
      {"plain", "plain"},
      {"/bbs/node1/door32.sys", "/bbs/node1/door32.sys"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      // Line breaks and escape sequences from a drop file are dropped, so no
      // value can start a forged line or move the sysop's cursor.
      {"Joe\r\n2026-12-24T00:00:00Z node=9 event=end",
       "\"Joe2026-12-24T00:00:00Z node=9 event=end\""},
      {std::string("nul\0byte", 8), "\"nulbyte\""},
      {"\x1b[2Jclear", "\"[2Jclear\""},
      {"tab\there", "\"tabhere\""},
      {"del\x7f", "\"del\""},
      // CP437 text stays readable and the file stays ASCII.
      {"J\x94rg", "\"J\\x94rg\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_value(c.raw), c.logged) << c.raw;

  // All bytes are plain here, so the quotes in the result come from the cut alone. The dots are
  // added after the 256 kept bytes, not counted among them.
  const std::string huge(5000, 'x');
  EXPECT_EQ(quote_value(huge), "\"" + std::string(kMaxValue, 'x') + "...\"");
}

TEST(CallLogFormat, PathSetting) {
  EXPECT_EQ(log_path_for(""), "glyphkpr.log");
  EXPECT_EQ(log_path_for("none"), "");
  EXPECT_EQ(log_path_for("/var/log/glyphkpr.log"), "/var/log/glyphkpr.log");
}

TEST(CallLogWriter, AppendsLinesAndKeepsWhatWasThere) {
  TempDir dir;
  const std::string path = dir / "glyphkpr.log";
  // The temporary stream is flushed and closed at the end of this statement, so the old line is on
  // disk before the log opens the file.
  std::ofstream(path) << "earlier line\n";
  CallLog log = CallLog::open(path, [] { return kChristmasEve; });
  ASSERT_TRUE(log.enabled()) << log.problem();
  // Set after open and before the first write, since a line takes the node number in force when it
  // is written.
  log.set_node(3);
  EXPECT_TRUE(log.write("probe", {{"outcome", "rip"}}));
  EXPECT_TRUE(log.write("end", {{"exit", "10"}, {"reason", "normal end"}}));
  EXPECT_EQ(slurp(path),
            "earlier line\n"
            "2026-12-24T01:02:03Z node=3 event=probe outcome=rip\n"
            "2026-12-24T01:02:03Z node=3 event=end exit=10 reason=\"normal end\"\n");
}

TEST(CallLogWriter, DescriptorIsCloseOnExecAndAppend) {
  TempDir dir;
  const std::string path = dir / "x.log";
  CallLog log = CallLog::open(path);
  ASSERT_TRUE(log.enabled());
  // Find our descriptor: the newest one open on the log file.
  int found = -1;
  // Starts at 3 to pass over the standard streams. CallLog does not expose its descriptor, so the
  // test looks for the one whose /proc link names the log file.
  for (int fd = 3; fd < 1024; ++fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    // readlink adds no terminating NUL, so the string is built from the returned length.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = fd;
  }
  ASSERT_GE(found, 0);
  EXPECT_TRUE(fcntl(found, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(found, F_GETFL) & O_APPEND);
}

TEST(CallLogWriter, UnopenableOrOffLogNeverStopsTheCall) {
  CallLog off = CallLog::open("none");
  EXPECT_FALSE(off.enabled());
  // An empty problem() tells a log switched off on purpose from one that failed to open, though
  // write() returns false for both.
  EXPECT_EQ(off.problem(), "");
  EXPECT_FALSE(off.write("start"));

  const std::string what_to_do =
      "; this call is not logged (make the file writable for the BBS's user, or set log in "
      "glyphkpr.ini or GLYPHKPR_LOG to another file)";
  CallLog broken = CallLog::open("/nonexistent-dir/glyphkpr.log");
  EXPECT_FALSE(broken.enabled());
  EXPECT_EQ(broken.problem(),
            "call log /nonexistent-dir/glyphkpr.log: No such file or directory" + what_to_do);
  EXPECT_FALSE(broken.write("start"));

  // A relative setting is named in full: the sysop reads it far from the
  // door's working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Both spellings must give the same message, which covers the removal of the leading "./".
  for (const char* setting : {"no-such-dir-here/glyphkpr.log", "./no-such-dir-here/glyphkpr.log"}) {
    CallLog relative = CallLog::open(setting);
    EXPECT_FALSE(relative.enabled());
    EXPECT_EQ(relative.problem(), "call log " + std::string(cwd) +
                                      "/no-such-dir-here/glyphkpr.log: No such file or directory" +
                                      what_to_do);
  }
}

TEST(CallLogWriter, FailedWriteIsRememberedAndStopsLogging) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  CallLog log = CallLog::open("/dev/full");
  ASSERT_TRUE(log.enabled());
  // Opening /dev/full works and only the write fails, so this reaches the path in write() that
  // records the problem and closes the descriptor.
  EXPECT_FALSE(log.write("start"));
  EXPECT_FALSE(log.enabled());
  EXPECT_EQ(log.problem(), "call log /dev/full: No space left on device; logging stopped");
}

// Two nodes sharing one log: each line arrives whole, whatever the timing.
TEST(CallLogWriter, TwoProcessesNeverInterleaveInsideALine) {
  TempDir dir;
  const std::string path = dir / "shared.log";
  constexpr int kLines = 3000;
  pid_t kids[2];
  for (int node = 1; node <= 2; ++node) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Opened after the fork, so each child has its own open file description and shares no file
      // offset with the other; O_APPEND alone has to keep the lines apart.
      CallLog log = CallLog::open(path, [] { return kChristmasEve; });
      log.set_node(node);
      // Lines of varied length, some longer than a pipe buffer's atomic size.
      for (int i = 0; i < kLines; ++i)
        if (!log.write("tick", {{"i", std::to_string(i)},
                                {"pad", std::string(static_cast<size_t>(i % 7) * 37, 'a' + node)}}))
          _exit(1);
      // _exit skips destructors and exit handlers, so the child does not run the cleanup of dir
      // while the other processes still need it.
      _exit(0);
    }
    kids[node - 1] = pid;
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::istringstream in(slurp(path));
  // The next counter value expected from each node. The nodes may alternate in any order, but each
  // one's own lines must arrive in sequence without gaps.
  std::map<int, int> next = {{1, 0}, {2, 0}};
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    ++total;
    int node = line.find(" node=1 ") != std::string::npos ? 1 : 2;
    const int i = next[node]++;
    // Rebuilds the padding the child wrote: for i = 9 on node 1 it is 9 % 7 * 37 = 74 letters 'b'.
    // The longest is 222, under kMaxValue, so no value is cut; every seventh is empty and is
    // logged as "".
    const std::string pad(static_cast<size_t>(i % 7) * 37, 'a' + node);
    std::string want = "2026-12-24T01:02:03Z node=" + std::to_string(node) +
                       " event=tick i=" + std::to_string(i) +
                       " pad=" + (pad.empty() ? "\"\"" : pad);
    ASSERT_EQ(line, want) << "line " << total;
  }
  // Matching lines alone would not reveal missing ones at the end, so the totals are checked too.
  EXPECT_EQ(next[1], kLines);
  EXPECT_EQ(next[2], kLines);
}

}  // namespace
}  // namespace glyph::calllog
