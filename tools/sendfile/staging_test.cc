// SENDFILE's copies of what it checked, alone and with the built SENDFILE
// against real lrzsz rz while another process's worth of hostility works
// on the icon directory.
#include "sendfile/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "icons/icn_format.h"
#include "support/child_run.h"

namespace fs = std::filesystem;

namespace sendfile {
namespace {

using glyph::icons::kLargestIconFile;
using testsupport::slurp;
using testsupport::spawn;
using testsupport::spit;
using testsupport::wait_exit;

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/staging_test.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  ~TempTree() { fs::remove_all(root_); }
  fs::path operator/(const std::string& name) const { return root_ / name; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The copy is the checked file's bytes under its own name, one
// subdirectory each, and all of it goes with the Staging.
TEST(Staging, CopiesUnderTheIconsOwnNamesAndLeavesNothingBehind) {
  TempTree t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b");
  fs::create_directories(t / "tmp");
  spit(t / "a/X.ICN", "from a");
  spit(t / "b/X.ICN", "from b, longer");
  fs::create_symlink("X.ICN", t / "a/SAME.ICN");
  std::string dir;
  {
    util::Result<Staging> s = Staging::create((t / "tmp").string());
    ASSERT_TRUE(s) << s.reason();
    dir = s->dir();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const Staged a = s->stage((t / "a/X.ICN").string());
    const Staged b = s->stage((t / "b/X.ICN").string());
    const Staged same = s->stage((t / "a/SAME.ICN").string());
    for (const Staged* x : {&a, &b, &same}) ASSERT_EQ(x->state, Staged::State::kCopied) << x->why;
    EXPECT_EQ(fs::path(a.copy).filename(), "X.ICN");
    EXPECT_EQ(fs::path(same.copy).filename(), "SAME.ICN");
    EXPECT_NE(fs::path(a.copy).parent_path(), fs::path(b.copy).parent_path());
    EXPECT_EQ(slurp(a.copy), "from a");
    EXPECT_EQ(slurp(b.copy), "from b, longer");
    EXPECT_EQ(slurp(same.copy), "from a");
    EXPECT_EQ(b.bytes, 14u);
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(t / "tmp"));
}

// Each in the rule's words; none blocks, whatever stands in the icon's
// place.
TEST(Staging, RefusesWhatTheRuleKeepsInItsDirectory) {
  TempTree t;
  fs::create_directories(t / "icons");
  fs::create_directories(t / "tmp");
  spit(t / "secret", "not for callers");
  const fs::path icons = t / "icons";
  fs::create_symlink(t / "secret", icons / "OUT.ICN");
  ASSERT_EQ(link((t / "secret").c_str(), (icons / "HARD.ICN").c_str()), 0);
  ASSERT_EQ(mkfifo((icons / "FIFO.ICN").c_str(), 0644), 0);
  fs::create_directory(icons / "DIR.ICN");
  { std::ofstream big(icons / "BIG.ICN", std::ios::binary); }
  fs::resize_file(icons / "BIG.ICN", kLargestIconFile + 1);
  fs::create_symlink("/dev/zero", icons / "ZERO.ICN");
  const std::string out = fs::canonical(t / "secret").string();
  const struct {
    const char* name;
    std::string why;
  } cases[] = {
      {"OUT.ICN", "a symbolic link to " + out +
                      ", outside the icon directory; to offer an icon kept elsewhere, copy it "
                      "into the icon directory (a link is followed only to a file in the "
                      "directory itself)"},
      {"HARD.ICN",
       "a file with 2 names (hard links), 1 of them outside the icon directory; to offer it, give "
       "the icon directory a copy of its own (a file is offered only when all its names are in "
       "the directory)"},
      {"FIFO.ICN", "not a regular file"},
      {"DIR.ICN", "not a regular file"},
      {"ZERO.ICN", "not a regular file"},
      {"BIG.ICN",
       "112007 bytes, over the 112006 bytes of the largest icon there can be (the whole 640x350 "
       "screen in 16 colours)"},
      {"GONE.ICN", "No such file or directory"},
  };
  util::Result<Staging> s = Staging::create((t / "tmp").string());
  ASSERT_TRUE(s) << s.reason();
  for (const auto& c : cases) {
    const Staged r = s->stage((icons / c.name).string());
    EXPECT_EQ(r.state, Staged::State::kRefused) << c.name;
    EXPECT_EQ(r.why, c.why) << c.name;
  }
  EXPECT_TRUE(fs::is_empty(s->dir()));
}

// A kill leaves the directory behind; the next SENDFILE removes it, but
// never one a live SENDFILE holds, nor another user's, nor a stranger's.
TEST(Staging, SweepsOnlyWhatAKilledSendfileLeft) {
  TempTree t;
  const fs::path root = t / "tmp";
  fs::create_directories(root);
  const time_t now = time(nullptr);
  auto leftover = [&](const std::string& name, time_t age) {
    fs::create_directories(root / name / "0");
    spit(root / name / "0" / "X.ICN", "x");
    const timespec times[2] = {{now - age, 0}, {now - age, 0}};
    utimensat(AT_FDCWD, (root / name).c_str(), times, 0);
  };
  // A child that has ended: its pid is free (for now).
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string dead_pid = std::to_string(dead);
  const std::string alive_pid = std::to_string(getpid());
  leftover(std::string(kStagingPrefix) + dead_pid + ".aaaaaa", 60);     // killed: goes
  leftover(std::string(kStagingPrefix) + dead_pid + ".bbbbbb", 1);      // just made: stays
  leftover(std::string(kStagingPrefix) + alive_pid + ".cccccc", 60);    // its pid lives: stays
  leftover(std::string(kStagingPrefix) + alive_pid + ".dddddd", 7200);  // untouched for hours
  leftover("someone-else." + dead_pid + ".eeeeee", 7200);               // not ours by name
  fs::create_symlink(t.root(), root / (std::string(kStagingPrefix) + dead_pid + ".ffffff"));
  util::Result<Staging> live = Staging::create(root.string());
  ASSERT_TRUE(live);
  const std::string live_name = fs::path(live->dir()).filename().string();
  const timespec old[2] = {{now - 7200, 0}, {now - 7200, 0}};
  utimensat(AT_FDCWD, live->dir().c_str(), old, 0);  // old, but locked by its SENDFILE

  EXPECT_EQ(sweep_leftovers(root.string(), now), 0u) << "the create already swept";
  std::vector<std::string> left = entries_of(root);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {std::string(kStagingPrefix) + dead_pid + ".bbbbbb",
                                   std::string(kStagingPrefix) + alive_pid + ".cccccc",
                                   std::string(kStagingPrefix) + dead_pid + ".ffffff", live_name,
                                   "someone-else." + dead_pid + ".eeeeee"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(t.root() / "tmp"));  // the link was not followed

  // Another user's directory stays, however old (root can make one).
  if (geteuid() == 0) {
    const fs::path theirs = root / (std::string(kStagingPrefix) + dead_pid + ".gggggg");
    leftover(theirs.filename().string(), 7200);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_EQ(sweep_leftovers(root.string(), now), 0u);
    EXPECT_TRUE(fs::exists(theirs));
  }
}

// --- The built SENDFILE against real rz ---

using Strings = std::vector<std::string>;
using Env = testsupport::ChildEnv;
using testsupport::status_of;

// Waits for `pid` while taking and dropping what it still writes to `line`,
// as the door does with a terminal's late bytes.
int wait_until_gone(pid_t pid, int line) {
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status_of(status);
    if (r < 0 && errno != EINTR) return -1;
    pollfd p{line, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      if (read(line, buf, sizeof buf) <= 0) return wait_exit(pid);
    }
  }
}

std::map<std::string, std::string> report_fields(const std::string& line) {
  std::map<std::string, std::string> f;
  size_t at = 0;
  while (at < line.size()) {
    const size_t eq = line.find('=', at);
    if (eq == std::string::npos) break;
    const std::string key = line.substr(at, eq - at);
    size_t end = eq + 1;
    std::string value;
    if (end < line.size() && line[end] == '"') {
      for (++end; end < line.size() && line[end] != '"'; ++end) {
        if (line[end] == '\\') ++end;
        value += line[end];
      }
      ++end;
    } else {
      const size_t sp = line.find(' ', end);
      value = line.substr(end, sp == std::string::npos ? std::string::npos : sp - end);
      end = sp == std::string::npos ? line.size() : sp;
    }
    f[key] = value;
    at = end + 1;
  }
  return f;
}

class SendfileStaging : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = t_ / "ICONS";
    recv_ = t_ / "terminal";
    tmp_ = t_ / "tmp";
    for (const fs::path& d : {master_, recv_, tmp_}) fs::create_directories(d);
  }

  struct Run {
    int sender = -1, receiver = -1;
    std::string report, err;
  };

  // SENDFILE on one end of a socketpair, rz (names kept) on the other.
  Run transfer(const Strings& names, const Env& extra = {},
               int (*prepare)(const fs::path&) = nullptr) {
    std::string list;
    for (const std::string& n : names) list += (master_ / n).string() + "\r\n";
    spit(master_ / "files.lst", list);
    const fs::path report = t_ / "report", err = t_ / "err";
    fs::remove(report);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t receiver = spawn({"rz", "-q", "-u"}, sv[1], -1, recv_, {});
    Env env = {{"GLYPHKPR_SZ", ""},
               {"GLYPHKPR_SENDFILE_LOG", ""},
               {"GLYPHKPR_SEND_REPORT", report.string()},
               {"TMPDIR", tmp_.string()}};
    for (const auto& [k, v] : extra) env[k] = v;
    const pid_t sender = spawn({SENDFILE_BIN, "1", "@" + (master_ / "files.lst").string()}, sv[0],
                               err_fd, t_.root(), env, prepare, tmp_);
    close(sv[1]);
    close(err_fd);
    Run r;
    r.sender = wait_exit(sender);
    if (r.sender != 0) kill(receiver, SIGTERM);
    r.receiver = wait_until_gone(receiver, sv[0]);
    close(sv[0]);
    r.report = slurp(report);
    r.err = slurp(err);
    return r;
  }

  TempTree t_;
  fs::path master_, recv_, tmp_;
};

// A second process swaps X.ICN for a link to a file outside, blindly in a
// loop or the moment a file of the directory is closed after reading
// (SENDFILE's check), and grows G.ICN past any icon's size. Whatever it
// wins, no byte of the outside file and no file over the bound reaches the
// terminal, and every size the report gives is the size that arrived.
// GLYPHKPR_STAGING_RUNS sets the number of runs (2000 for the full count).
TEST_F(SendfileStaging, WhatArrivesIsWhatWasCheckedWhateverChangesMeanwhile) {
  int runs = 200;
  if (const char* n = std::getenv("GLYPHKPR_STAGING_RUNS")) runs = std::max(1, std::atoi(n));
  const std::string icon(300, 'i');
  const std::string secret = "SECRET " + std::string(293, 's');
  const size_t grown = 5'100'000, small = 100'000;
  spit(t_ / "secret", secret);
  const fs::path x = master_ / "X.ICN", g = master_ / "G.ICN";

  int outside = 0, oversize = 0, mismatched = 0, x_sent = 0, x_refused = 0, g_sent = 0,
      g_refused = 0;
  for (int run = 0; run < runs; ++run) {
    fs::remove_all(recv_);
    fs::create_directory(recv_);
    fs::remove(x);
    spit(x, icon);
    spit(g, std::string(small, 'g'));
    const bool blind = run % 2 == 0;
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
      const fs::path lnk = master_ / ".lnk", real = master_ / ".real";
      if (blind) {
        for (unsigned i = 0; !stop; ++i) {
          if (i % 2 == 0) {
            symlink((t_ / "secret").c_str(), lnk.c_str());
            rename(lnk.c_str(), x.c_str());
            truncate(g.c_str(), static_cast<off_t>(grown));
          } else {
            spit(real, icon);
            rename(real.c_str(), x.c_str());
            truncate(g.c_str(), static_cast<off_t>(small));
          }
          sched_yield();
        }
        return;
      }
      const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      inotify_add_watch(in, master_.c_str(), IN_CLOSE_NOWRITE);
      symlink((t_ / "secret").c_str(), lnk.c_str());
      alignas(inotify_event) char buf[4096];
      while (!stop) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        const ssize_t n = read(in, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          const std::string name = e->len > 0 ? e->name : "";
          if (name == "X.ICN") {
            rename(lnk.c_str(), x.c_str());
            symlink((t_ / "secret").c_str(), lnk.c_str());
          } else if (name == "G.ICN") {
            truncate(g.c_str(), static_cast<off_t>(grown));
          }
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      }
      close(in);
    });
    const Run r = transfer({"X.ICN", "G.ICN"});
    stop = true;
    attacker.join();
    fs::remove(master_ / ".lnk");
    fs::remove(master_ / ".real");

    const fs::path got_x = recv_ / "X.ICN", got_g = recv_ / "G.ICN";
    if (fs::exists(got_x)) {
      const std::string bytes = slurp(got_x);
      if (bytes.find("SECRET") != std::string::npos || bytes.find('s') != std::string::npos)
        ++outside;
    }
    if (fs::exists(got_g) && fs::file_size(got_g) > kLargestIconFile) ++oversize;
    size_t from = 0;
    while (from < r.report.size()) {
      const size_t nl = r.report.find('\n', from);
      auto f = report_fields(r.report.substr(from, nl - from));
      from = nl == std::string::npos ? r.report.size() : nl + 1;
      if (f.count("file") == 0) continue;
      const bool is_x = f["file"] == "X.ICN";
      if (f["outcome"] == "sent") {
        (is_x ? x_sent : g_sent)++;
        const fs::path got = recv_ / f["file"];
        if (!fs::exists(got) || std::to_string(fs::file_size(got)) != f["bytes"]) ++mismatched;
      } else if (f["outcome"] == "unreadable") {
        (is_x ? x_refused : g_refused)++;
      }
    }
    EXPECT_TRUE(fs::is_empty(tmp_)) << "run " << run << ": a copy was left behind";
  }
  std::printf(
      "%d runs: outside bytes delivered %d, oversize files delivered %d, report sizes unlike "
      "what arrived %d; X.ICN sent %d, refused %d; G.ICN sent %d, refused %d\n",
      runs, outside, oversize, mismatched, x_sent, x_refused, g_sent, g_refused);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(oversize, 0);
  EXPECT_EQ(mismatched, 0);
  // Both must have happened for the runs to show anything.
  EXPECT_GT(x_sent, 0);
  EXPECT_GT(x_refused, 0);
}

// A hard link to a file outside, put in an icon's place after the door
// listed it: SENDFILE refuses it, and its report line says why.
TEST_F(SendfileStaging, HardLinkOutIsRefusedWithItsReasonInTheReport) {
  spit(t_ / "secret", "not for callers");
  spit(master_ / "A.ICN", "icon a");
  ASSERT_EQ(link((t_ / "secret").c_str(), (master_ / "HARD.ICN").c_str()), 0);
  const Run r = transfer({"A.ICN", "HARD.ICN"});
  EXPECT_EQ(r.sender, 0) << r.err;
  EXPECT_EQ(slurp(recv_ / "A.ICN"), "icon a");
  EXPECT_FALSE(fs::exists(recv_ / "HARD.ICN"));
  const std::string why =
      "a file with 2 names (hard links), 1 of them outside the icon directory; to offer it, give "
      "the icon directory a copy of its own (a file is offered only when all its names are in the "
      "directory)";
  EXPECT_EQ(r.report.substr(0, r.report.find("sender=")),
            "file=HARD.ICN outcome=unreadable reason=\"" + why +
                "\"\n"
                "file=A.ICN outcome=sent bytes=6\n");
  EXPECT_NE(r.err.find("SENDFILE: skipping " + (master_ / "HARD.ICN").string() + ": " + why + "\n"),
            std::string::npos)
      << r.err;
}

// TMPDIR read-only or full, made so in a mount namespace of SENDFILE's own.
int read_only_tmp(const fs::path& tmp) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  return mount("none", tmp.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0 ? 0 : 77;
}
int full_tmp(const fs::path& tmp) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  return mount("none", tmp.c_str(), "tmpfs", 0, "size=4k") == 0 ? 0 : 77;
}

// Without room for the copies nothing unchecked goes out instead: nothing
// at all is sent, and the sysop reads why, on stderr and in the report.
TEST_F(SendfileStaging, NoRoomForTheCopiesSendsNothingAndSaysWhy) {
  spit(master_ / "A.ICN", std::string(60'000, 'a'));
  spit(master_ / "B.ICN", std::string(60'000, 'b'));
  const struct {
    const char* what;
    int (*prepare)(const fs::path&);
    std::string step;
  } cases[] = {
      {"read-only", read_only_tmp, "mkdtemp: Read-only file system"},
      {"full", full_tmp, "write A.ICN: No space left on device"},
  };
  for (const auto& c : cases) {
    const Run r = transfer({"A.ICN", "B.ICN"}, {}, c.prepare);
    if (r.sender == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
    EXPECT_EQ(r.sender, 1) << c.what << r.err;
    EXPECT_TRUE(fs::is_empty(recv_)) << c.what;
    const std::string said = "nothing was sent: the icons could not be copied for sending into " +
                             tmp_.string() + " (" + c.step +
                             "); set TMPDIR to a writable directory with room for them";
    EXPECT_EQ(r.err, "SENDFILE: " + said + "\n") << c.what;
    EXPECT_EQ(r.report,
              "file=A.ICN outcome=unsent\nfile=B.ICN outcome=unsent\nsender=sz exit=1 "
              "error=\"" +
                  said + "\"\n")
        << c.what;
  }
}

// A jail without /dev/null: stderr is still kept off the line (and out of
// the copies), the icons still go out, and the report names the file.
int no_dev_null(const fs::path&) {
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  return mount("none", "/dev", "tmpfs", 0, "size=16k") == 0 ? 0 : 77;
}

TEST_F(SendfileStaging, WithoutDevNullTheReportSaysSo) {
  const std::string icon(5000, 'i');
  spit(master_ / "A.ICN", icon);
  spit(master_ / "files.lst", (master_ / "A.ICN").string() + "\r\n");
  const fs::path report = t_ / "report";
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const pid_t receiver = spawn({"rz", "-q", "-u"}, sv[1], -1, recv_, {});
  // stderr on the line itself, as a BBS may leave it.
  const pid_t sender =
      spawn({SENDFILE_BIN, "1", "@" + (master_ / "files.lst").string()}, sv[0], sv[0], t_.root(),
            {{"GLYPHKPR_SZ", ""},
             {"GLYPHKPR_SENDFILE_LOG", ""},
             {"GLYPHKPR_SEND_REPORT", report.string()},
             {"TMPDIR", tmp_.string()}},
            no_dev_null);
  close(sv[1]);
  const int status = wait_exit(sender);
  if (status == 77) {
    kill(receiver, SIGTERM);
    wait_exit(receiver);
    close(sv[0]);
    GTEST_SKIP() << "no mount namespace here (needs root)";
  }
  EXPECT_EQ(status, 0);
  EXPECT_EQ(wait_until_gone(receiver, sv[0]), 0);
  close(sv[0]);
  EXPECT_EQ(slurp(recv_ / "A.ICN"), icon);
  const std::string r = slurp(report);
  EXPECT_TRUE(r.starts_with("file=A.ICN outcome=sent bytes=5000\nsender=")) << r;
  EXPECT_TRUE(
      r.ends_with(" exit=0 error=\"/dev/null cannot be opened (No such file or directory): "
                  "SENDFILE's and sz's messages are dropped, none reaches the caller's "
                  "line; give the door's jail a /dev/null (mknod -m 666 dev/null c 1 3)\"\n"))
      << r;
}

}  // namespace
}  // namespace sendfile
