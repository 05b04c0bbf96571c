// The built SENDFILE against real lrzsz rz, over a socketpair standing in for
// the caller's line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sendfile/sendfile.h"
#include "support/child_run.h"
#include "support/pty_pair.h"

namespace fs = std::filesystem;

namespace {

using Strings = std::vector<std::string>;
using Env = testsupport::ChildEnv;
using testsupport::slurp;
using testsupport::spawn;
using testsupport::spit;
using testsupport::wait_exit;

std::string all_bytes(size_t repeats) {
  std::string s;
  for (size_t r = 0; r < repeats; ++r)
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

// Whatever the peer end still holds once every writer has gone.
std::string drain(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

class Sendfile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sendfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    master_ = root_ / "ICONS";
    recv_ = root_ / "terminal";
    fs::create_directory(master_);
    fs::create_directory(recv_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write_list(const Strings& names, const char* eol) {
    std::string text;
    for (const std::string& n : names)
      text += (n.empty() || n[0] == '/' ? n : (master_ / n).string()) + eol;
    fs::path list = master_ / "files.lst";
    spit(list, text);
    return list;
  }

  struct Result {
    int sender = -1;
    int receiver = -1;
    std::string sender_err;
  };

  // SENDFILE on one end of the line, rz in the terminal's directory on the
  // other. -u keeps names as sent, as a RIPscrip terminal does.
  //
  // The door's end of the line stays open after SENDFILE ends, as the door
  // keeps its line for the farewell: rz may still be writing its closing
  // frames then (a loaded machine makes it repeat its ZFIN when the sender's
  // answer crosses its own), and a line that closed with the sender would
  // kill it with SIGPIPE though every file had arrived.
  Result transfer(const fs::path& list, const Strings& rz_opts = {"-q", "-u"}) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const fs::path err = root_ / "sendfile.err";
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Strings rz = {"rz"};
    rz.insert(rz.end(), rz_opts.begin(), rz_opts.end());
    const pid_t receiver = spawn(rz, sv[1], -1, recv_, {});
    const pid_t sender = spawn({SENDFILE_BIN, "1", "@" + list.string()}, sv[0], err_fd, root_,
                               {{"GLYPHKPR_SZ", ""}, {"GLYPHKPR_SENDFILE_LOG", ""}});
    close(sv[1]);
    close(err_fd);
    Result r;
    r.sender = wait_exit(sender);
    // A sender that gave up leaves rz waiting for a transfer that never comes.
    if (r.sender != 0) kill(receiver, SIGTERM);
    r.receiver = wait_until_gone(receiver, sv[0]);
    close(sv[0]);
    r.sender_err = slurp(err);
    return r;
  }

  // Waits for `pid` while taking, and dropping, what it still writes to
  // `line`, as the door does with a terminal's late bytes.
  static int wait_until_gone(pid_t pid, int line) {
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (r < 0 && errno != EINTR) return -1;
      pollfd p{line, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        // At its end nothing more comes: only its exit is left to wait for.
        if (read(line, buf, sizeof buf) <= 0) {
          while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
      }
    }
  }

  fs::path root_, master_, recv_;
};

TEST_F(Sendfile, BatchArrivesByteIdenticalWithEitherLineEnd) {
  const std::string bytes = all_bytes(200);  // 0x00..0xFF, 51200 bytes
  spit(master_ / "ALLBYTES.ICN", bytes);
  spit(master_ / "with space.icn", "icon with a blank in its name");
  spit(master_ / "EMPTY.ICN", "");
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CR LF" : "LF");
    fs::remove_all(recv_);
    fs::create_directory(recv_);
    const Result r = transfer(write_list({"ALLBYTES.ICN", "with space.icn", "EMPTY.ICN"}, eol));
    EXPECT_EQ(r.sender, 0) << r.sender_err;
    EXPECT_EQ(r.receiver, 0);
    // sz's lone CR after each file never reaches the sysop's log.
    EXPECT_EQ(r.sender_err.find('\r'), std::string::npos);
    EXPECT_EQ(slurp(recv_ / "ALLBYTES.ICN"), bytes);
    EXPECT_EQ(slurp(recv_ / "with space.icn"), "icon with a blank in its name");
    ASSERT_TRUE(fs::exists(recv_ / "EMPTY.ICN"));
    EXPECT_EQ(fs::file_size(recv_ / "EMPTY.ICN"), 0u);
  }
}

TEST_F(Sendfile, TerminalsStaleCopyIsReplacedNotResumedOrSkipped) {
  const std::string master = all_bytes(16);
  spit(master_ / "DCEARTH.ICN", master);
  struct Case {
    const char* what;
    std::string stale;
  };
  const Case cases[] = {
      {"larger", std::string(master.size() * 3, 'x')},
      {"smaller", std::string(100, 'x')},
      // A resuming receiver would keep this and append the rest.
      {"smaller, a true prefix", master.substr(0, 1000)},
      {"same size, other bytes", std::string(master.size(), 'x')},
  };
  const fs::path list = write_list({"DCEARTH.ICN"}, "\r\n");
  // Plain rz: the replacement is the sender's request, not the receiver's
  // own setting.
  for (const Case& c : cases) {
    spit(recv_ / "DCEARTH.ICN", c.stale);
    const Result r = transfer(list);
    EXPECT_EQ(r.sender, 0) << c.what << r.sender_err;
    EXPECT_EQ(r.receiver, 0) << c.what;
    EXPECT_TRUE(slurp(recv_ / "DCEARTH.ICN") == master) << c.what;
  }
}

// Checked right before sz starts: a link in the list is followed only to a
// file in its own directory, so one planted in an icon's place after the
// door wrote the list sends nothing from anywhere else.
TEST_F(Sendfile, LinkOutOfItsDirectoryIsNeverHandedToSz) {
  spit(master_ / "A.ICN", "icon a");
  spit(root_ / "secret", "not for callers");
  fs::create_symlink("A.ICN", master_ / "SAME.ICN");
  fs::create_symlink(root_ / "secret", master_ / "OUT.ICN");
  const Result r = transfer(write_list({"A.ICN", "OUT.ICN", "SAME.ICN"}, "\r\n"));
  EXPECT_EQ(r.sender, 0) << r.sender_err;
  EXPECT_EQ(slurp(recv_ / "A.ICN"), "icon a");
  EXPECT_EQ(slurp(recv_ / "SAME.ICN"), "icon a");
  EXPECT_FALSE(fs::exists(recv_ / "OUT.ICN"));
  EXPECT_NE(r.sender_err.find("SENDFILE: skipping " + (master_ / "OUT.ICN").string() +
                              ": a symbolic link to " + fs::canonical(root_ / "secret").string() +
                              ", outside the icon directory; to offer an icon kept elsewhere, "
                              "copy it into the icon directory (a link is followed only to a "
                              "file in the directory itself)\n"),
            std::string::npos)
      << r.sender_err;
}

TEST_F(Sendfile, UnusableListSendsNothingAndFails) {
  fs::create_directory(master_ / "ADIR.ICN");
  struct Case {
    const char* what;
    Strings entries;  // empty: no list file at all
  };
  const Case cases[] = {
      {"missing list", {}},
      {"list of blank lines", {""}},
      {"names that are no readable file", {"GONE.ICN", "ADIR.ICN", "/dev/null"}},
  };
  for (const Case& c : cases) {
    fs::remove(master_ / "files.lst");
    const fs::path list = c.entries.empty() ? master_ / "files.lst" : write_list(c.entries, "\r\n");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const fs::path err = root_ / "err";
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = spawn({SENDFILE_BIN, "1", "@" + list.string()}, sv[0], err_fd, root_,
                            {{"GLYPHKPR_SZ", ""}, {"GLYPHKPR_SENDFILE_LOG", ""}});
    close(sv[0]);
    close(err_fd);
    EXPECT_EQ(wait_exit(pid), 1) << c.what;
    // The terminal is in block mode by now: it is told there is no batch.
    EXPECT_EQ(drain(sv[1]), sendfile::kZmodemCancel) << c.what;
    EXPECT_NE(slurp(err), "") << c.what << ": says why on stderr";
    close(sv[1]);
  }
}

// A stand-in sz shows exactly what SENDFILE hands over and where its stderr
// ends up.
TEST_F(Sendfile, RunsSzWithFilesInOrderAndKeepsItsStderrOffTheLine) {
  const fs::path fake = root_ / "fake-sz";
  spit(fake, "#!/bin/sh\nprintf '[%s]' \"$@\"\necho NOISE >&2\nexit 7\n");
  fs::permissions(fake, fs::perms::owner_all);
  spit(master_ / "B.ICN", "b");
  spit(master_ / "-A.ICN", "a");
  const fs::path list = write_list({"B.ICN", "GONE.ICN", "-A.ICN"}, "\r\n");
  // sz is given copies, each under its icon's own name, in SENDFILE's own
  // directory, which is gone when SENDFILE ends.
  const fs::path tmp = root_ / "tmp";
  fs::create_directory(tmp);
  const std::regex want_args(R"(\[-b\]\[-q\]\[-y\]\[--\]\[)" + tmp.string() +
                             R"(/glyphkpr-sendfile\.[0-9]+\.[A-Za-z0-9]{6}/B\.ICN\]\[)" +
                             tmp.string() +
                             R"(/glyphkpr-sendfile\.[0-9]+\.[A-Za-z0-9]{6}/-A\.ICN\])");

  enum class Err { kLine, kOwnFile, kLineWithLog };
  struct Case {
    const char* what;
    Err err;
    bool noise_in_own_file, noise_in_log;
  };
  const Case cases[] = {
      {"stderr is the line: silenced", Err::kLine, false, false},
      {"stderr is a file: kept", Err::kOwnFile, true, false},
      {"stderr is the line, log asked: logged", Err::kLineWithLog, false, true},
  };
  for (const Case& c : cases) {
    const fs::path own = root_ / "own.err", log = root_ / "sendfile.log";
    fs::remove(own);
    fs::remove(log);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int own_fd = open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = c.err == Err::kOwnFile ? own_fd : sv[0];
    const pid_t pid =
        spawn({SENDFILE_BIN, "1", "@" + list.string()}, sv[0], err_fd, root_,
              {{"GLYPHKPR_SZ", fake.string()},
               {"TMPDIR", tmp.string()},
               {"GLYPHKPR_SENDFILE_LOG", c.err == Err::kLineWithLog ? log.string() : ""}});
    close(sv[0]);
    close(own_fd);
    EXPECT_EQ(wait_exit(pid), 7) << c.what << ": sz's own status";
    // An sz that failed before any file went out leaves the terminal told.
    const std::string args = drain(sv[1]);
    const std::string cancel(sendfile::kZmodemCancel);
    ASSERT_TRUE(args.size() >= cancel.size()) << c.what << ": " << args;
    EXPECT_EQ(args.substr(args.size() - cancel.size()), cancel) << c.what;
    EXPECT_TRUE(std::regex_match(args.substr(0, args.size() - cancel.size()), want_args))
        << c.what << ": " << args;
    EXPECT_TRUE(fs::is_empty(tmp)) << c.what;
    close(sv[1]);
    EXPECT_EQ(slurp(own).find("NOISE") != std::string::npos, c.noise_in_own_file) << c.what;
    EXPECT_EQ(slurp(log).find("NOISE") != std::string::npos, c.noise_in_log) << c.what;
  }
}

// Without sz the terminal, already in block mode, is told at once that no
// batch comes, instead of sitting out its own timeout.
TEST_F(Sendfile, SzThatCannotStartCancelsOnTheLineAndFails) {
  spit(master_ / "A.ICN", "a");
  const fs::path not_executable = root_ / "plain-file";
  spit(not_executable, "#!/bin/sh\n");
  const fs::path bad_interpreter = root_ / "bad-interpreter";
  spit(bad_interpreter, "#!/no/such/shell\n");
  fs::permissions(bad_interpreter, fs::perms::owner_all);
  for (const fs::path& sz : {root_ / "no-such-sz", not_executable, bad_interpreter}) {
    const fs::path report = root_ / "report";
    fs::remove(report);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const pid_t pid =
        spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, sv[0], sv[0],
              root_, {{"GLYPHKPR_SZ", sz.string()}, {"GLYPHKPR_SEND_REPORT", report.string()}});
    close(sv[0]);
    EXPECT_EQ(wait_exit(pid), 127) << sz;
    EXPECT_EQ(drain(sv[1]), sendfile::kZmodemCancel) << sz;
    close(sv[1]);
    const std::string r = slurp(report);
    EXPECT_NE(r.find("file=A.ICN outcome=unsent\n"), std::string::npos) << r;
    EXPECT_NE(r.find(" exit=127 error=\"cannot run " + sz.string() + ": "), std::string::npos) << r;
    EXPECT_NE(r.find("; GLYPHKPR_SZ names it: correct it, or unset it to use lrzsz's sz\"\n"),
              std::string::npos)
        << r;
  }
}

// No sz anywhere on PATH: the message the sysop reads names the package.
TEST_F(Sendfile, NoSzOnPathSaysToInstallLrzsz) {
  spit(master_ / "A.ICN", "a");
  const fs::path empty_path = root_ / "bin";
  fs::create_directories(empty_path);
  const fs::path report = root_ / "report";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid =
      spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, sv[0], sv[0], root_,
            {{"PATH", empty_path.string()},
             {"GLYPHKPR_SEND_REPORT", report.string()},
             {"GLYPHKPR_SZ", ""}});
  close(sv[0]);
  EXPECT_EQ(wait_exit(pid), 127);
  EXPECT_EQ(drain(sv[1]), sendfile::kZmodemCancel);
  close(sv[1]);
  const std::string said =
      "cannot run sz: No such file or directory on PATH; install lrzsz (apt install lrzsz)";
  EXPECT_NE(slurp(report).find(" exit=127 error=\"" + said + "\"\n"), std::string::npos)
      << slurp(report);
}

// The report the door copies into its log: what rz did with each file, in
// the list's order, and sz's status. A directory of the same name in the
// terminal's directory makes rz decline that file.
TEST_F(Sendfile, ReportTellsEachFilesOutcomeAndTheSendersStatus) {
  spit(master_ / "A.ICN", all_bytes(4));
  spit(master_ / "B.ICN", "bee");
  spit(master_ / "C.ICN", "");
  fs::create_directory(recv_ / "B.ICN");
  const fs::path report = root_ / "send.report";
  const fs::path list = write_list({"A.ICN", "GONE.ICN", "B.ICN", "C.ICN"}, "\r\n");
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t receiver = spawn({"rz", "-q", "-u"}, sv[1], -1, recv_, {});
  const pid_t sender = spawn({SENDFILE_BIN, "1", "@" + list.string()}, sv[0], -1, root_,
                             {{"GLYPHKPR_SZ", ""}, {"GLYPHKPR_SEND_REPORT", report.string()}});
  close(sv[0]);
  close(sv[1]);
  EXPECT_EQ(wait_exit(sender), 0);
  EXPECT_EQ(wait_exit(receiver), 0);
  const std::string r = slurp(report);
  EXPECT_EQ(r.substr(0, r.rfind("sender=")),
            "file=GONE.ICN outcome=unreadable reason=\"No such file or directory\"\n"
            "file=A.ICN outcome=sent bytes=1024\n"
            "file=B.ICN outcome=skipped\n"
            "file=C.ICN outcome=sent bytes=0\n");
  EXPECT_TRUE(r.ends_with(" exit=0\n")) << r;
  EXPECT_EQ(slurp(recv_ / "A.ICN"), all_bytes(4));
}

// What the door or the host left open (a listening socket, say) is not
// handed on to sz: it starts with its line and its stderr only.
TEST_F(Sendfile, SzGetsNoDescriptorBeyondItsOwnThree) {
  spit(master_ / "A.ICN", "a");
  const std::string list = "@" + write_list({"A.ICN"}, "\r\n").string();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid =
      spawn({"/bin/sh", "-c", "exec \"$0\" 1 \"$1\" 7</dev/null 9</dev/null", SENDFILE_BIN, list},
            sv[0], -1, root_, {{"GLYPHKPR_SZ", FDS_SZ}});
  close(sv[0]);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(drain(sv[1]), "[0 1 2]");
  close(sv[1]);
}

// sz and SENDFILE take turns, so sz starts on the one CPU SENDFILE keeps
// for the two of them (where there is more than one to keep from).
TEST_F(Sendfile, SzStartsOnTheCpuSendfileKeeps) {
  cpu_set_t ours;
  ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
  if (CPU_COUNT(&ours) < 2 || access("/proc/self/schedstat", R_OK) != 0)
    GTEST_SKIP() << "one CPU, or no schedstat: nothing to keep";
  spit(master_ / "A.ICN", "a");
  const fs::path counting = root_ / "counting-sz";
  spit(counting, "#!/bin/sh\nprintf 'cpus=%s' \"$(nproc)\"\n");
  fs::permissions(counting, fs::perms::owner_all);
  const std::string list = "@" + write_list({"A.ICN"}, "\r\n").string();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid =
      spawn({SENDFILE_BIN, "1", list}, sv[0], -1, root_, {{"GLYPHKPR_SZ", counting.string()}});
  close(sv[0]);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(drain(sv[1]), "cpus=1");
  close(sv[1]);
}

// The door ends the sender with a hang-up when the caller is gone: sz gets
// it too, and SENDFILE still reports how sz ended.
TEST_F(Sendfile, HangUpSignalIsPassedOnToSz) {
  spit(master_ / "A.ICN", "a");
  const fs::path slow = root_ / "slow-sz";
  spit(slow, "#!/bin/sh\necho ready\nexec sleep 30\n");
  fs::permissions(slow, fs::perms::owner_all);
  const fs::path report = root_ / "report";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid =
      spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, sv[0], -1, root_,
            {{"GLYPHKPR_SZ", slow.string()}, {"GLYPHKPR_SEND_REPORT", report.string()}});
  close(sv[0]);
  std::string seen;
  char buf[64];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = read(sv[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGHUP);
  EXPECT_EQ(wait_exit(pid), 128 + SIGHUP);
  EXPECT_NE(slurp(report).find(" exit=129\n"), std::string::npos) << slurp(report);
  close(sv[1]);
}

// An sz that leaves a process of its own holding its output when it ends:
// what it wrote still arrives, and SENDFILE ends with sz's status without
// waiting for (or spinning on) the process left behind.
TEST_F(Sendfile, SzEndingWithItsOutputStillHeldOpenEndsTheRelay) {
  spit(master_ / "A.ICN", "a");
  const fs::path leaver = root_ / "leaving-sz";
  spit(leaver, "#!/bin/sh\nprintf done\nsleep 20 &\nexit 3\n");
  fs::permissions(leaver, fs::perms::owner_all);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t pid = spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, sv[0],
                          -1, root_, {{"GLYPHKPR_SZ", leaver.string()}});
  close(sv[0]);
  int status = 0;
  pid_t r = 0;
  for (int tries = 0; tries < 1000 && (r = waitpid(pid, &status, WNOHANG)) == 0; ++tries)
    usleep(10'000);
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "SENDFILE still running after sz ended";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(drain(sv[1]), "done" + std::string(sendfile::kZmodemCancel));
  close(sv[1]);
}

// On a pty (a stdio launch) sz's own terminal flush at its end would throw
// away output the BBS has not read yet; its last bytes must still arrive.
TEST_F(Sendfile, LastBytesSurviveTheSendersTerminalFlushOnAPty) {
  spit(master_ / "A.ICN", "a");
  testsupport::PtyPair pty;
  const int master = pty.master;
  const int slave = pty.slave;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const pid_t pid = spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, slave,
                          -1, root_, {{"GLYPHKPR_SZ", FLUSHING_SZ}});
  pty.close_slave();
  // Nothing is read from the pty until the sender has ended.
  EXPECT_EQ(wait_exit(pid), 0);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.size(), 8194u);
  EXPECT_EQ(got.substr(got.size() < 2 ? 0 : got.size() - 2), "OO");
}

// A caller who hangs up on a pty mid-transfer: the sender is told (and, if
// it will not go, killed) instead of retrying while the door waits.
TEST_F(Sendfile, HangUpOnAPtyEndsASenderThatWouldWaitOn) {
  spit(master_ / "A.ICN", "a");
  const fs::path stubborn = root_ / "stubborn-sz";
  spit(stubborn, "#!/bin/sh\ntrap '' HUP\necho ready\nsleep 30\n");
  fs::permissions(stubborn, fs::perms::owner_all);
  testsupport::PtyPair pty;
  const int master = pty.master;
  const int slave = pty.slave;
  const pid_t pid = spawn({SENDFILE_BIN, "1", "@" + write_list({"A.ICN"}, "\r\n").string()}, slave,
                          -1, root_, {{"GLYPHKPR_SZ", stubborn.string()}});
  pty.close_slave();
  // Once the sender is under way, the caller is gone.
  std::string seen;
  char buf[64];
  while (seen.find("ready") == std::string::npos) {
    ssize_t n = read(master, buf, sizeof buf);
    ASSERT_GT(n, 0);
    seen.append(buf, static_cast<size_t>(n));
  }
  pty.close_master();
  EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
}

}  // namespace
