// Whole calls where some sysops run their doors: a mount namespace that
// hides /proc, a chroot holding only the door's files (with and without
// /dev/null), and a TMPDIR that is full or read-only. The terminal plays
// in the test process outside, over a socket line the door inherits.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "call.h"
#include "literals.h"
#include "ripterm/transcript.h"

namespace e2e {
namespace {

using ripterm::parse_script;
using std::string;

std::vector<string> lines_of(const string& text) {
  std::vector<string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The log's lines of one event.
std::vector<string> event_lines(const string& log, const string& event) {
  std::vector<string> found;
  const string tag = " event=" + event;
  for (const string& line : lines_of(log)) {
    const size_t at = line.find(tag);
    if (at != string::npos && (at + tag.size() == line.size() || line[at + tag.size()] == ' '))
      found.push_back(line);
  }
  return found;
}

string one_line(const string& log, const string& event) {
  const std::vector<string> found = event_lines(log, event);
  return found.size() == 1 ? found[0] : string();
}

// A log line without its time stamp and node: the event and its fields.
string fields_of(const string& line) {
  const size_t at = line.find(" event=");
  return at == string::npos ? line : line.substr(at + 1);
}

string make_script(const TempDir& dir, const string& name, const string& body) {
  write_file(dir / name, "#!/bin/sh\n" + body);
  chmod((dir / name).c_str(), 0755);
  return dir / name;
}

// A sanitizer's runtime reads /proc itself (the leak check at exit, its
// own name), so a door built with one cannot run in a jail without it.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

bool have_mount_namespace() {
  return geteuid() == 0 && system("unshare -m true >/dev/null 2>&1") == 0;
}

// The installed package's layout below `root`: the door, its SENDFILE and
// the farewell icon where a package puts them.
void install_package(const string& root) {
  for (const char* d : {"", "/usr", "/usr/bin", "/usr/lib", "/usr/lib/glyphkpr", "/usr/share",
                        "/usr/share/glyphkpr"})
    mkdir((root + d).c_str(), 0755);
  write_file(root + "/usr/bin/glyphkpr", read_file(door_binary()));
  write_file(root + "/usr/lib/glyphkpr/SENDFILE", read_file(build_dir() + "/SENDFILE"));
  write_file(root + "/usr/share/glyphkpr/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  for (const char* f : {"/usr/bin/glyphkpr", "/usr/lib/glyphkpr/SENDFILE"})
    chmod((root + f).c_str(), 0755);
}

// Every icon of the queue went out and is logged sent, with sz's closing
// line and the farewell after the batch.
void expect_all_sent(const TempDir& dir, const MixedSet& set, const CallResult& r,
                     const string& log) {
  ASSERT_EQ(r.exit_code, 10) << r.errors << log;
  EXPECT_EQ(event_lines(log, "transfer_file").size(), set.queue.size()) << log;
  for (const string& name : set.queue) {
    EXPECT_NE(log.find(" event=transfer_file file=" + name +
                       " outcome=sent bytes=" + std::to_string(set.master.at(name).size()) + "\n"),
              string::npos)
        << name << " in " << log;
    EXPECT_EQ(read_file(dir / ("cache/" + name)), set.master.at(name)) << name;
  }
  const string sz = one_line(log, "sz");
  EXPECT_NE(sz.find(" exit=0"), string::npos) << log;
  EXPECT_EQ(sz.find(" error="), string::npos) << sz;
  EXPECT_TRUE(event_lines(log, "error").empty()) << log;
  EXPECT_EQ(log.find(" event=assets "), string::npos) << log;
  ASSERT_EQ(r.terminal.transfers.size(), 1u);
  EXPECT_EQ(r.terminal.received.substr(r.terminal.transfers[0].end), kFarewellScene);
}

// A mount namespace with /proc under an empty tmpfs, the door started by
// name from the package's layout: its SENDFILE and farewell icon are found
// beside it, SENDFILE's report reaches the log without /proc, and each
// icon is logged as it went.
TEST(Jail, WithoutProcAWholeCallSendsAndLogsEveryIcon) {
  if (!have_mount_namespace()) GTEST_SKIP() << "needs root and unshare for a mount namespace";
  if (kSanitized) GTEST_SKIP() << "a sanitized door needs /proc";
  TempDir dir;
  const MixedSet set = stage_stale_set(dir);
  install_package(dir / "pkg");
  mkdir((dir / "tmp").c_str(), 0700);
  Call call;
  call.program = make_script(
      dir, "in-namespace",
      "exec unshare -m sh -c 'mount -t tmpfs none /proc && [ ! -e /proc/self ] || exit 99\n"
      "PATH=\"$0:/usr/bin:/bin\" exec glyphkpr \"$@\"' '" +
          dir / "pkg/usr/bin" + "' \"$@\"\n");
  call.env["TMPDIR"] = dir / "tmp";
  call.limit_s = 60;
  call.terminal.script = parse_script(kSendThenTypeR);
  const CallResult r = place_call(dir, call);
  ASSERT_NE(r.exit_code, 99) << "/proc could not be hidden";
  expect_all_sent(dir, set, r, r.log);
  EXPECT_NE(one_line(r.log, "start").find(" sender=" + dir / "pkg/usr/lib/glyphkpr/SENDFILE" + " "),
            string::npos)
      << r.log;
  EXPECT_EQ(read_file(dir / "icons/DCEARTH.ICN"), set.master.at("DCEARTH.ICN"));
}

// The shared libraries a program needs and the loader, as ldd names them.
std::set<string> libraries_of(const string& program) {
  std::set<string> libs;
  FILE* p = popen(("ldd '" + program + "'").c_str(), "r");
  if (p == nullptr) return libs;
  char buf[1024];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    const string line = buf;
    const size_t at = line.find('/');
    if (at != string::npos) libs.insert(line.substr(at, line.find_first_of(" \t\n(", at) - at));
  }
  pclose(p);
  return libs;
}

void make_parents(const string& path) {
  for (size_t at = path.find('/', 1); at != string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

// A root holding the door's files and nothing else: the package, lrzsz's
// sz, the libraries all three need, /tmp, the icon and node directories,
// and /dev/null when asked. The test's directory is that root, so the
// terminal's cache and the call's files lie beside it.
bool build_jail(const TempDir& dir, bool dev_null) {
  install_package(dir.path());
  write_file(dir / "usr/bin/sz", read_file("/usr/bin/sz"));
  chmod((dir / "usr/bin/sz").c_str(), 0755);
  for (const char* program : {"/usr/bin/sz", "/usr/bin/glyphkpr", "/usr/lib/glyphkpr/SENDFILE"})
    for (const string& lib : libraries_of(dir.path() + program)) {
      make_parents(dir.path() + lib);
      write_file(dir.path() + lib, read_file(lib));
      chmod((dir.path() + lib).c_str(), 0755);
    }
  mkdir((dir / "tmp").c_str(), 0755);
  chmod((dir / "tmp").c_str(), 01777);
  mkdir((dir / "dev").c_str(), 0755);
  if (dev_null) {
    if (mknod((dir / "dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
    chmod((dir / "dev/null").c_str(), 0666);
  }
  return true;
}

// Places the call with the door in the jail at `dir`: every path it is
// given is one inside, its log among them.
CallResult jailed_call(const TempDir& dir, const string& script) {
  Call call;
  call.program = make_script(dir, "enter-jail",
                             "c=$(command -v chroot) || exit 98\n"
                             "PATH=/usr/bin exec \"$c\" '" +
                                 dir.path() + "' glyphkpr \"$@\"\n");
  call.drop_arg = "/node";
  call.icons = "/icons";
  call.env["GLYPHKPR_LOG"] = "/glyphkpr.log";
  call.env["GLYPHKPR_SCREEN_DUMP"] = "/screen.txt";
  call.env["TMPDIR"] = "/tmp";
  call.limit_s = 60;
  call.terminal.script = parse_script(script);
  CallResult r = place_call(dir, call);
  r.log = read_file(dir / "glyphkpr.log");
  return r;
}

bool have_chroot() { return geteuid() == 0 && system("command -v chroot >/dev/null 2>&1") == 0; }

TEST(Jail, InAChrootWithTheDoorsFilesAWholeCallSendsAndLogsEveryIcon) {
  if (!have_chroot()) GTEST_SKIP() << "needs root and chroot";
  if (kSanitized) GTEST_SKIP() << "a sanitized door needs /proc";
  TempDir dir;
  const MixedSet set = stage_stale_set(dir);
  // A container may withhold the right to make a device at all.
  if (!build_jail(dir, true)) GTEST_SKIP() << "mknod dev/null: " << std::strerror(errno);
  // A file system mounted nodev refuses the device.
  if (system(("exec 3<>'" + dir / "dev/null" + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "devices cannot be opened where the test's files are";
  const CallResult r = jailed_call(dir, kSendThenTypeR);
  expect_all_sent(dir, set, r, r.log);
  EXPECT_NE(one_line(r.log, "start").find(" sender=/usr/lib/glyphkpr/SENDFILE "), string::npos)
      << r.log;
  EXPECT_NE(one_line(r.log, "sz").find(" sender=/usr/bin/sz "), string::npos) << r.log;
  EXPECT_EQ(read_file(dir / "icons/DCEARTH.ICN"), set.master.at("DCEARTH.ICN"));
  EXPECT_EQ(r.errors, "");
}

// Without /dev/null the door does not start its sender (it has nothing to
// give it for the descriptors the line is not on): the log and the sysop's
// stderr name the missing file and how to make it, not the sender, and the
// caller gets the farewell.
TEST(Jail, InAChrootWithoutDevNullTheLogNamesItAndTheCallEnds) {
  if (!have_chroot()) GTEST_SKIP() << "needs root and chroot";
  if (kSanitized) GTEST_SKIP() << "a sanitized door needs /proc";
  TempDir dir;
  stage_stale_set(dir);
  ASSERT_TRUE(build_jail(dir, false));
  const CallResult r = jailed_call(dir, kSendThenTypeR);
  ASSERT_EQ(r.exit_code, 10) << r.errors << r.log;
  const string said =
      "/usr/lib/glyphkpr/SENDFILE could not be started: descriptors for it: /dev/null cannot be "
      "opened: No such file or directory; give the door's jail a /dev/null (mknod -m 666 "
      "dev/null c 1 3)";
  EXPECT_EQ(fields_of(one_line(r.log, "error")), "event=error what=sender message=\"" + said + "\"")
      << r.log;
  EXPECT_EQ(r.errors, "glyphkpr: " + said + "\n");
  EXPECT_EQ(fields_of(one_line(r.log, "transfer")),
            "event=transfer choice=send argv=\"/usr/lib/glyphkpr/SENDFILE 0 @/icons/files.lst\" "
            "exit=- seconds=0")
      << r.log;
  EXPECT_TRUE(event_lines(r.log, "transfer_file").empty()) << r.log;
  EXPECT_TRUE(event_lines(r.log, "sz").empty()) << r.log;
  EXPECT_FALSE(file_exists(dir / "cache/D.ICN"));
  EXPECT_TRUE(r.terminal.received.ends_with(kFarewellWithoutBall));
  EXPECT_TRUE(r.log.ends_with(" event=end exit=10 reason=normal\n")) << r.log;
}

// TMPDIR where SENDFILE cannot copy the icons it checked, made so in a
// mount namespace of the door's own: nothing unchecked goes out in their
// place, the log says why, and the call ends with its farewell.
TEST(Jail, ATmpdirFullOrReadOnlyIsSaidInTheLogAndTheCallEnds) {
  if (!have_mount_namespace()) GTEST_SKIP() << "needs root and unshare for a mount namespace";
  const struct {
    const char* what;
    const char* prepare;  // shell, with the directory in $T
    const char* step;     // what SENDFILE could not do there
  } cases[] = {
      {"full",
       "mount -t tmpfs -o size=16k none \"$T\" || exit 99\n"
       "dd if=/dev/zero of=\"$T/fill\" bs=1k 2>/dev/null\n",
       "write B.ICN: No space left on device"},
      {"read-only", "mount --bind \"$T\" \"$T\" && mount -o remount,bind,ro \"$T\" || exit 99\n",
       "mkdtemp: Read-only file system"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const MixedSet set = stage_stale_set(dir);
    mkdir((dir / "tmp").c_str(), 0755);
    Call call;
    call.program =
        make_script(dir, "in-namespace",
                    "T='" + dir / "tmp" + "' exec unshare -m sh -c '" + c.prepare +
                        "TMPDIR=\"$T\" exec \"$0\" \"$@\"' '" + door_binary() + "' \"$@\"\n");
    call.limit_s = 60;
    call.terminal.script = parse_script(kSendThenTypeR);
    const CallResult r = place_call(dir, call);
    ASSERT_NE(r.exit_code, 99) << c.what << ": TMPDIR could not be made so";
    ASSERT_EQ(r.exit_code, 10) << c.what << r.errors << r.log;
    const string said = "nothing was sent: the icons could not be copied for sending into " +
                        dir / "tmp" + " (" + c.step +
                        "); set TMPDIR to a writable directory with room for them";
    const std::vector<string> files = event_lines(r.log, "transfer_file");
    ASSERT_EQ(files.size(), set.queue.size()) << c.what << r.log;
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(fields_of(files[i]), "event=transfer_file file=" + set.queue[i] + " outcome=unsent")
          << c.what;
    EXPECT_EQ(fields_of(one_line(r.log, "sz")), "event=sz sender=sz exit=1 error=\"" + said + "\"")
        << c.what << r.log;
    const string transfer = one_line(r.log, "transfer");
    EXPECT_NE(transfer.find(" exit=1 seconds="), string::npos) << c.what << r.log;
    EXPECT_TRUE(transfer.ends_with(" sent=0 skipped=0 failed=0 unsent=5 bytes=0")) << transfer;
    EXPECT_EQ(fields_of(one_line(r.log, "error")),
              "event=error what=sender message=\"" + build_dir() +
                  "/SENDFILE failed with exit status 1: " + said + "\"")
        << c.what << r.log;
    // Not a byte of any icon reached the caller, and the call ended with its
    // farewell, without the earth ball the terminal does not have.
    EXPECT_FALSE(file_exists(dir / "cache/D.ICN")) << c.what;
    EXPECT_FALSE(file_exists(dir / "cache/DCEARTH.ICN")) << c.what;
    EXPECT_TRUE(r.terminal.received.ends_with(kFarewellWithoutBall)) << c.what;
    EXPECT_TRUE(r.log.ends_with(" event=end exit=10 reason=normal\n")) << c.what << r.log;
  }
}

}  // namespace
}  // namespace e2e
