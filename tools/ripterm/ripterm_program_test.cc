// The ripterm program, with small shell scripts as doors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ripterm/launch.h"
#include "ripterm/ripterm_test_support.h"

namespace ripterm {
namespace {

using testing::TempDir;

// Runs ripterm with `args`, its stdout and stderr into `out_file`.
int run_ripterm(std::vector<std::string> args, const std::string& out_file) {
  args.insert(args.begin(), RIPTERM_BIN);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    _exit(126);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// printf formats for the shell doors: the probe and a one-button scene.
const char kProbe[] = "'\\n\\r!|1K|1\\0330000$RIPVER$|#|#|#\\n\\r'";
// The single quotes belong to the string: they keep the shell from taking | and <> as its own
// syntax.
const char kScene[] =
    "'!|1B4V0J0202YW030F000B010900040E0300004V\\n\\r!|1U5V6I00001V00<>Continue<>C|#|#|#\\n\\r'";

TEST(Program, SocketLineWithDoor32) {
  TempDir dir;
  // The door works in lock step on descriptor 3: it waits for the 14 bytes of the version before
  // it draws the button, then appends the one byte of the click.
  const std::string door = std::string("printf ") + kProbe + " >&3; head -c 14 <&3 > " +
                           dir.path("got") + "; printf " + kScene + " >&3; head -c 1 <&3 >> " +
                           dir.path("got") + "; exit 7";
  const int code =
      run_ripterm({"--door32", dir.path(), "--cache", dir.path(), "--script", "click:Continue",
                   "--transcript", dir.path("transcript"), "--", "sh", "-c", door},
                  dir.path("out"));
  EXPECT_EQ(code, 7) << dir.get("out");
  EXPECT_EQ(dir.get("got"), "RIPSCRIP015410C");
  EXPECT_EQ(dir.get("DOOR32.SYS"), door32_text(kDoorSocketFd));
  // The second line, 3, is the descriptor the shell door uses as >&3.
  EXPECT_EQ(dir.get("DOOR32.SYS").substr(0, 5), "2\r\n3\r");
  const std::string t = dir.get("transcript");
  EXPECT_NE(t.find("RIP  1\\x1B RIP_QUERY mode=0 res=000 text=\"$RIPVER$\"\n"), std::string::npos)
      << t;
  EXPECT_NE(t.find("SENT \"RIPSCRIP015410\" (version ($RIPVER$))\n"), std::string::npos);
  // One search over both lines also proves that the click's byte follows its step directly.
  EXPECT_NE(t.find("STEP click:Continue\nSENT \"C\" (click Continue)\n"), std::string::npos);
  EXPECT_NE(t.find("EOF from the host\nEND exit 7\n"), std::string::npos);
}

TEST(Program, PtyLine) {
  TempDir dir;
  // The slave arrives cooked; the door makes it raw, as a real one must.
  const std::string door = std::string("stty raw -echo; printf ") + kProbe + "; head -c 14 > " +
                           dir.path("got") + "; [ -t 0 ] && [ -t 1 ] && exit 4";
  const int code = run_ripterm({"--line", "pty", "--door32", dir.path(), "--cache", dir.path(),
                                "--version", "RIPSCRIP015400", "--", "sh", "-c", door},
                               dir.path("out"));
  EXPECT_EQ(code, 4) << dir.get("out");
  EXPECT_EQ(dir.get("got"), "RIPSCRIP015400");
  EXPECT_NE(dir.get("out").find("RIP_QUERY"), std::string::npos);
  EXPECT_EQ(dir.get("DOOR32.SYS").substr(0, 6), "0\r\n0\r\n");
}

TEST(Program, ExitCodesAndUsage) {
  TempDir dir;
  EXPECT_EQ(run_ripterm({"--quiet", "--", "sh", "-c", "kill -TERM $$"}, dir.path("out")), 143);
  // A script the line ended before is reported, the exit code stays the door's.
  EXPECT_EQ(run_ripterm({"--quiet", "--step", "click:Never", "--", "true"}, dir.path("out")), 0);
  EXPECT_NE(dir.get("out").find("before step 1 (click:Never)"), std::string::npos);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--", "/"},
                                             {"--step", "tap:1", "--", "true"},
                                             {"--line", "serial", "--", "true"},
                                             {"--delay", "soon", "--", "true"},
                                             {"--host-relay", "lf", "--", "true"},
                                             {"--clash", "ask", "--", "true"},
                                             {"--status-report", "-1", "--", "true"},
                                             {"--step", "report:nope", "--", "true"},
                                             {"--zmodem-start", "later", "--", "true"},
                                             {"--same-read", "drop", "--", "true"},
                                             {"--own-download", "never", "--", "true"},
                                             {"--block-mode-read", "-5", "--", "true"},
                                             {"--quiet"},
                                             {"--bogus", "--", "true"}}) {
    const int code = run_ripterm(bad, dir.path("out"));
    if (bad.size() == 2 && bad[1] == "/") {
      EXPECT_EQ(code, 127);  // the door cannot be started
    } else {
      EXPECT_EQ(code, 2) << bad[0];
    }
  }
}

}  // namespace
}  // namespace ripterm
