// What a careless or hostile setup hands the door: arguments full of shell
// syntax, empty or over-long ones, icon directories with odd entries, and a
// drop file whose caller name carries terminal controls. Nothing may ever
// go through a shell, nothing outside the icon directory may be written, and
// the door ends with its defined codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "call.h"
#include "literals.h"

namespace e2e {
namespace {

using ripterm::parse_script;

const char kSend[] =
    "click:Continue;click:Send Updated ICONS;wait:Click On Earth Ball;mouse:300,100";
const char kAbort[] =
    "click:Continue;click:Abort ICON Transfer;wait:Click On Earth Ball;mouse:300,100";
const char kUpToDate[] = "click:Continue;click:Continue;mouse:300,100";

Call base_call(const char* script) {
  Call call;
  call.limit_s = 60;
  call.env["PATH"] = build_dir() + ":" + getenv("PATH");
  call.terminal.script = parse_script(script);
  return call;
}

void make_dirs(const string& path) {
  for (size_t at = path.find('/', 1); at != string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
  mkdir(path.c_str(), 0755);
}

// Every entry, anywhere below `root`, whose name is `name`.
std::vector<string> entries_named(const string& root, const string& name) {
  std::vector<string> found;
  for (const auto& [path, what] : snapshot_tree(root)) {
    size_t slash = path.rfind('/');
    if (path.substr(slash == string::npos ? 0 : slash + 1) == name) found.push_back(path);
  }
  return found;
}

// Paths whose entry is new, gone or changed between two snapshots.
std::vector<string> changed(const std::map<string, string>& before,
                            const std::map<string, string>& after) {
  std::vector<string> out;
  for (const auto& [path, what] : after) {
    auto it = before.find(path);
    if (it == before.end() || it->second != what) out.push_back(path);
  }
  for (const auto& [path, what] : before)
    if (!after.count(path)) out.push_back(path);
  return out;
}

bool starts_with(const string& s, const string& prefix) { return s.rfind(prefix, 0) == 0; }

// The fields after "event=NAME " of the one line of that event; "" unless
// there is exactly one.
string line_of_event(const string& log, const string& event) {
  const string tag = " event=" + event + " ";
  string found;
  int n = 0;
  for (size_t at = log.find(tag); at != string::npos; at = log.find(tag, at + 1)) {
    const size_t end = log.find('\n', at);
    found = log.substr(at + tag.size(), end == string::npos ? string::npos : end - at - tag.size());
    ++n;
  }
  return n == 1 ? found : "";
}

// Shell syntax in the last part of both paths. Were either path ever handed
// to a shell (by the door, SENDFILE or sz), a file named X would appear.
class ShellSyntaxInPaths : public ::testing::TestWithParam<const char*> {};

TEST_P(ShellSyntaxInPaths, NothingRunsAndTheIconStillArrives) {
  const string hostile = GetParam();
  TempDir dir, cache;
  const string node = dir / "n/" + hostile, icons = dir / "i/" + hostile;
  make_dirs(node);
  make_dirs(icons);
  write_file(icons + "/Z.ICN", "the icon");
  const auto before = snapshot_tree(dir.path());

  Call call = base_call(kSend);
  call.drop_arg = node;
  call.icons = icons;
  call.terminal.cache_dir = cache.path();
  call.drop_at = node + "/door32.sys";
  CallResult r = place_call(dir, call);

  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(read_file(cache / "Z.ICN"), "the icon");
  EXPECT_EQ(entries_named(dir.path(), "X"), std::vector<string>{});
  EXPECT_EQ(entries_named(cache.path(), "X"), std::vector<string>{});
  EXPECT_FALSE(file_exists("X"));
  for (const string& path : changed(before, snapshot_tree(dir.path()))) {
    bool expected = starts_with(path, "i/" + hostile + "/") ||
                    path == "n/" + hostile + "/door32.sys" || path == "screen.txt" ||
                    path == "stderr.txt" || path == "node" || path == "icons" ||
                    path == "cache";  // made by place_call
    EXPECT_TRUE(expected) << "written outside the icon directory: " << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ShellSyntaxInPaths,
                         ::testing::Values("a;touch X", "$(touch X)", "`touch X`", "it's \"X\"",
                                           "a|touch X", "two  words", "&touch X&", ">X", "*",
                                           "-rf"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Arguments the door must cut, or that name nothing.
struct Args {
  string drop, icons;
  string drop_at;  // where the call's drop file is written; "" the node directory, not searched
};

struct ArgCase {
  const char* name;
  std::function<Args(const TempDir&)> stage;  // the arguments and what they point at
  const char* script;
  int code;
  const char* received;  // must be in what the terminal got; "" for nothing
};

const string kPad = string(300, 'x');

const ArgCase kArgCases[] = {
    // The drop file then comes from the working directory.
    {"EmptyDropPath",
     [](const TempDir& d) {
       return Args{"", d / "icons", d / "door32.sys"};
     },
     kUpToDate, 10, ""},
    // Refused like a missing directory: it would be taken for the working
    // directory, and the door would offer what lies there.
    {"EmptyIconPath",
     [](const TempDir& d) {
       write_file(d / "Q.ICN", "q");
       return Args{d / "node", "", ""};
     },
     kAbort, 0, ""},
    {"MissingDropDirectory",
     [](const TempDir& d) {
       return Args{d / "$(touch X)", d / "icons", ""};
     },
     kUpToDate, 0, ""},
    // Only the first 59 characters name the directory holding the drop file.
    {"LongDropPathIsCut",
     [](const TempDir& d) {
       string dir = d / string(58 - d.path().size(), 'd');
       mkdir(dir.c_str(), 0755);
       return Args{dir + kPad.substr(0, 300 - dir.size()), d / "icons", dir + "/door32.sys"};
     },
     kUpToDate, 10, ""},
    // Only the first 79 characters name the icon directory.
    {"LongIconPathIsCut",
     [](const TempDir& d) {
       string dir = d / string(78 - d.path().size(), 'i');
       mkdir(dir.c_str(), 0755);
       write_file(dir + "/LONG.ICN", "long");
       return Args{d / "node", dir + kPad.substr(0, 300 - dir.size()), ""};
     },
     kAbort, 10, "!|1F020000LONG.ICN\n\r"},
    // No icon directory at all: the door does not start (it would tell the
    // caller that every icon is current).
    {"MissingIconDirectory",
     [](const TempDir& d) {
       return Args{d / "node", d / "no such dir", ""};
     },
     kUpToDate, 0, ""},
};

class OddArguments : public ::testing::TestWithParam<size_t> {};

TEST_P(OddArguments, DoorEndsWithItsDefinedCode) {
  const ArgCase& c = kArgCases[GetParam()];
  TempDir dir;
  mkdir((dir / "node").c_str(), 0755);
  mkdir((dir / "icons").c_str(), 0755);
  mkdir((dir / "cache").c_str(), 0755);
  write_file(dir / "cache/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  const Args args = c.stage(dir);
  const string& icons = args.icons;
  Call call = base_call(c.script);
  call.drop_arg = args.drop;
  call.icons = icons;
  call.drop_at = args.drop_at;
  call.limit_s = 30;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, c.code) << r.errors;
  if (*c.received) {
    EXPECT_NE(r.terminal.received.find(c.received), string::npos);
  }
  if (c.script == kUpToDate && c.code == 10) {
    EXPECT_NE(r.terminal.received.find(kUpToDateScene), string::npos);
  }
  if (c.code == 0) {
    // The door did not start: the caller got nothing, the sysop the reason.
    EXPECT_EQ(r.terminal.received, "");
    EXPECT_NE(r.log.find(" event=end exit=0 reason=start_failed\n"), string::npos) << r.log;
    if (args.icons.empty()) {
      EXPECT_NE(r.log.find(" event=error what=icon_dir message=\"icon directory not given: "
                           "IconPath is empty; the door did not start: IconPath must name the "
                           "readable directory of the master icons\""),
                string::npos)
          << r.log;
    }
  }
  EXPECT_EQ(entries_named(dir.path(), "X"), std::vector<string>{});
  EXPECT_FALSE(file_exists(dir / "no such dir"));
  if (icons.size() > 79) {
    EXPECT_FALSE(file_exists(icons.substr(0, 80)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OddArguments, ::testing::Range<size_t>(0, std::size(kArgCases)),
                         [](const auto& info) { return kArgCases[info.param].name; });

// Entries that are no icons, links, empty and huge files beside two plain
// icons. Links named like the door's own files point outside; only the link
// to a file beside it counts as an icon.
// Places the call while another node holds the icon directory's lock; once
// the survey is logged, `plant` changes the directory behind the door's back
// and the lock goes. `planted` says whether `plant` managed it.
CallResult call_planting_after_survey(const TempDir& dir, const string& icons, const string& log,
                                      const std::function<bool()>& plant, bool& planted) {
  const int lock_fd = open(icons.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(lock_fd, 0);
  EXPECT_EQ(flock(lock_fd, LOCK_EX), 0);
  std::atomic<bool> stop{false}, done{false};
  std::thread planter([&] {
    while (!stop && read_file(log).find(" event=survey ") == string::npos) usleep(10'000);
    if (stop) return;
    done = plant();
    flock(lock_fd, LOCK_UN);
  });
  Call call = base_call(kSend);
  call.env["GLYPHKPR_LOG"] = log;
  CallResult r = place_call(dir, call);
  stop = true;
  planter.join();
  close(lock_fd);
  planted = done;
  return r;
}

TEST(HostileIconDirectory, OnlyRegularIconFilesAreSurveyedAndNothingOutsideIsWritten) {
  TempDir dir;
  const string icons = dir / "icons/", outside = dir / "outside/";
  make_dirs(icons);
  make_dirs(outside);
  make_dirs(dir / "cache");
  write_file(outside + "target.icn", "linked icon");
  write_file(outside + "victim", "keep me");
  write_file(icons + "OK.ICN", "plain icon");
  ASSERT_EQ(symlink("OK.ICN", (icons + "ALIAS.ICN").c_str()), 0);
  write_file(icons + "ZERO.ICN", "");
  write_file(dir / "cache/ZERO.ICN", "");
  // 4 GiB + 100: bigger than any icon, and its size taken in 32 bits would be
  // 100, which the cache holds. Not offered at all.
  write_file(icons + "BIG.ICN", "");
  ASSERT_EQ(truncate((icons + "BIG.ICN").c_str(), (int64_t{1} << 32) + 100), 0);
  write_file(dir / "cache/BIG.ICN", string(100, 'b'));
  mkdir((icons + "SUBDIR.ICN").c_str(), 0755);
  ASSERT_EQ(symlink((outside + "target.icn").c_str(), (icons + "LINKF.ICN").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (icons + "LINKD.ICN").c_str()), 0);
  ASSERT_EQ(symlink((outside + "gone.icn").c_str(), (icons + "DANGLE.ICN").c_str()), 0);
  ASSERT_EQ(symlink((outside + "earth.icn").c_str(), (icons + "DCEARTH.ICN").c_str()), 0);
  ASSERT_EQ(symlink((outside + "victim").c_str(), (icons + "files.lst").c_str()), 0);
  for (const char* odd : {"A|B.ICN", "A B.ICN", "LONGNAME1.ICN", "\xc3\x84RGER.ICN", "NOEXT",
                          "X.ICNX", ".ICN", "A.B.ICN"})
    write_file(icons + odd, "odd");
  const auto outside_before = snapshot_tree(outside);
  std::vector<string> names_before;
  for (const auto& [path, what] : snapshot_tree(icons)) names_before.push_back(path);

  Call call = base_call(kAbort);
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;

  // In name order; the link to a file beside it counts as the file it
  // names, the one to a file outside does not.
  const string survey = kSurveyHeader + survey_item("ALIAS.ICN", "0", Outcome::kAbsent) +
                        survey_item("OK.ICN", "0", Outcome::kAbsent) +
                        survey_item("ZERO.ICN", "1.0", Outcome::kCurrent) + kLightMagenta +
                        kTransferMenuScene;
  EXPECT_NE(r.terminal.received.find(survey), string::npos)
      << ripterm::escape_c(r.terminal.received);
  EXPECT_EQ(count(r.terminal.received, "!|1F02"), 3u);
  // Both are said once, in the check's words.
  EXPECT_EQ(count(r.log, "event=icon_skipped"), 2u) << r.log;
  EXPECT_NE(r.log.find("event=icon_skipped file=BIG.ICN reason=too_large message=\"BIG.ICN: "
                       "skipped, not offered: " +
                       std::to_string((int64_t{1} << 32) + 100) +
                       " bytes, over the 112006 bytes of the largest icon there can be (the whole "
                       "640x350 screen in 16 colours)\""),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find("event=icon_skipped file=LINKF.ICN reason=link_outside message="),
            string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("icon_warning file=BIG.ICN"), string::npos) << r.log;

  EXPECT_EQ(snapshot_tree(outside), outside_before);
  struct stat st;
  ASSERT_EQ(lstat((icons + "files.lst").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // the link was replaced, not written through
  EXPECT_EQ(read_file(icons + "files.lst"), icons + "ALIAS.ICN\r\n" + icons + "OK.ICN\r\n");
  ASSERT_EQ(lstat((icons + "DCEARTH.ICN").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Nothing new beside them: no temporary file left.
  std::vector<string> names;
  for (const auto& [path, what] : snapshot_tree(icons)) names.push_back(path);
  EXPECT_EQ(names, names_before);
}

// Only icons leave: a link to a file outside the icon directory, there from
// the start or planted in an icon's place after the survey, is never listed
// for the sender nor sent, and the sysop hears of each; a 2 GB file is never
// offered. The test holds the directory's lock, as another node's sender
// would, from before the call until it has planted the link, so the door's
// sender cannot start before the plant however the machine is loaded.
TEST(HostileIconDirectory, LinksOutOfTheDirectoryAreNeverListedNorSent) {
  TempDir dir;
  const string icons = dir / "icons/", outside = dir / "outside/", log = dir / "door.log";
  make_dirs(icons);
  make_dirs(outside);
  make_dirs(dir / "cache");
  const string secret = "root:$6$not-for-callers:19000:0:99999:7:::\n";
  write_file(outside + "shadow", secret);
  write_file(icons + "A.ICN", "icon a");
  write_file(icons + "B.ICN", "icon b");
  ASSERT_EQ(symlink((outside + "shadow").c_str(), (icons + "SHADOW.ICN").c_str()), 0);
  write_file(icons + "GIANT.ICN", "");
  ASSERT_EQ(truncate((icons + "GIANT.ICN").c_str(), int64_t{1} << 31), 0);

  bool planted = false;
  CallResult r = call_planting_after_survey(
      dir, icons, log,
      [&] {
        unlink((icons + "B.ICN").c_str());
        return symlink((outside + "shadow").c_str(), (icons + "B.ICN").c_str()) == 0;
      },
      planted);
  ASSERT_TRUE(planted);
  EXPECT_EQ(r.exit_code, 10) << r.errors;

  // Surveyed: A and B (still a file then), DCEARTH; neither SHADOW nor GIANT.
  EXPECT_EQ(count(r.terminal.received, "!|1F02"), 3u) << ripterm::escape_c(r.terminal.received);
  EXPECT_EQ(r.terminal.received.find("SHADOW"), string::npos);
  EXPECT_EQ(r.terminal.received.find("GIANT"), string::npos);
  EXPECT_EQ(r.terminal.received.find("not-for-callers"), string::npos);
  EXPECT_EQ(line_of_event(r.log, "survey"),
            "surveyed=3 current=0 different=0 absent=3 queued=\"A.ICN B.ICN DCEARTH.ICN\"");
  EXPECT_EQ(read_file(icons + "files.lst"), icons + "A.ICN\r\n" + icons + "DCEARTH.ICN\r\n");
  EXPECT_EQ(read_file(dir / "cache/A.ICN"), "icon a");
  EXPECT_FALSE(file_exists(dir / "cache/B.ICN"));
  EXPECT_FALSE(file_exists(dir / "cache/SHADOW.ICN"));
  EXPECT_EQ(count(r.log, "event=transfer_file"), 2u) << r.log;

  // Each said once; the planted one when it was listed or sent.
  EXPECT_EQ(count(r.log, "event=icon_skipped"), 3u) << r.log;
  EXPECT_NE(r.log.find("event=icon_skipped file=SHADOW.ICN reason=link_outside message="
                       "\"SHADOW.ICN: skipped, not offered: a symbolic link to "),
            string::npos)
      << r.log;
  EXPECT_NE(r.log.find("event=icon_skipped file=GIANT.ICN reason=too_large"), string::npos);
  const std::regex planted_line(
      R"(event=icon_skipped file=B\.ICN reason=link_outside at=(list|send) message=)");
  EXPECT_TRUE(std::regex_search(r.log, planted_line)) << r.log;
  EXPECT_NE(r.log.find("copy it into the icon directory"), string::npos);
}

// A hard link is the outside file itself under an icon's name. One there
// from the start is refused by the scan, one made after the survey by the
// look before listing, one made as the sender starts by SENDFILE; each is
// said once with its reason, and nothing of the outside file is sent.
TEST(HostileIconDirectory, HardLinksOutAreRefusedAtEachLook) {
  TempDir dir;
  const string icons = dir / "icons/", outside = dir / "outside/", log = dir / "door.log";
  make_dirs(icons);
  make_dirs(outside);
  make_dirs(dir / "cache");
  for (const char* secret : {"scan", "list", "send"})
    write_file(outside + secret, "not-for-callers\n");
  write_file(icons + "A.ICN", "icon a");
  write_file(icons + "B.ICN", "icon b");
  write_file(icons + "C.ICN", "icon c");
  ASSERT_EQ(link((outside + "scan").c_str(), (icons + "SCAN.ICN").c_str()), 0);
  // The door's own sender, once the door has looked for the last time.
  write_file(dir / "SENDFILE", "#!/bin/sh\nln -f '" + outside + "send' '" + icons +
                                   "C.ICN' && exec '" + build_dir() + "/SENDFILE' \"$@\"\n");
  chmod((dir / "SENDFILE").c_str(), 0755);

  // Held, as another node would, until B.ICN is planted after the survey.
  bool planted = false;
  CallResult r = call_planting_after_survey(
      dir, icons, log,
      [&] {
        unlink((icons + "B.ICN").c_str());
        return link((outside + "list").c_str(), (icons + "B.ICN").c_str()) == 0;
      },
      planted);
  ASSERT_TRUE(planted);
  EXPECT_EQ(r.exit_code, 10) << r.errors;

  EXPECT_EQ(r.terminal.received.find("SCAN"), string::npos);
  EXPECT_EQ(r.terminal.received.find("not-for-callers"), string::npos);
  EXPECT_EQ(line_of_event(r.log, "survey"),
            "surveyed=4 current=0 different=0 absent=4 queued=\"A.ICN B.ICN C.ICN DCEARTH.ICN\"");
  EXPECT_EQ(read_file(dir / "cache/A.ICN"), "icon a");
  for (const char* name : {"B.ICN", "C.ICN", "SCAN.ICN"})
    EXPECT_FALSE(file_exists(dir / ("cache/" + string(name)))) << name;

  const string why =
      "a file with 2 names (hard links), 1 of them outside the icon directory; to offer it, give "
      "the icon directory a copy of its own (a file is offered only when all its names are in the "
      "directory)";
  // One line each, and none of another kind.
  for (const char* name : {"SCAN.ICN", "B.ICN", "C.ICN"}) {
    EXPECT_EQ(count(r.log, string("event=icon_skipped file=") + name) +
                  count(r.log, string("event=transfer_file file=") + name),
              1u)
        << name << "\n"
        << r.log;
  }
  EXPECT_NE(r.log.find("event=icon_skipped file=SCAN.ICN reason=hard_link_outside message="
                       "\"SCAN.ICN: skipped, not offered: " +
                       why + "\""),
            string::npos)
      << r.log;
  const std::regex listed(
      R"(event=icon_skipped file=B\.ICN reason=hard_link_outside at=(list|send) message=)");
  EXPECT_TRUE(std::regex_search(r.log, listed)) << r.log;
  EXPECT_NE(r.log.find("event=transfer_file file=C.ICN outcome=unreadable reason=\"" + why + "\""),
            string::npos)
      << r.log;
}

TEST(HostileIconDirectory, TwoThousandIconsAreAllAskedFor) {
  TempDir dir;
  make_dirs(dir / "icons");
  char name[16];
  for (int i = 0; i < 2000; ++i) {
    snprintf(name, sizeof name, "I%04d.ICN", i);
    write_file(dir / "icons/" + name, "i");
  }
  Call call = base_call(kAbort);
  call.limit_s = 120;
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  EXPECT_EQ(count(r.terminal.received, "!|1F020000"), 2001u);  // and the farewell icon
  EXPECT_EQ(count(r.terminal.received, "<>NOT FOUND<>"), 2001u);
  EXPECT_NE(r.terminal.received.find(kTransferMenuScene), string::npos);
  const string list = read_file(dir / "icons/files.lst");
  EXPECT_EQ(count(list, "\r\n"), 2001u);
  EXPECT_NE(list.find(dir / "icons/I1999.ICN\r\n"), string::npos);
}

TEST(HostileDropFile, ControlBytesInTheCallersNameNeverReachTheSysopsScreenDump) {
  TempDir dir;
  make_dirs(dir / "cache");
  write_file(dir / "cache/DCEARTH.ICN", read_file(build_dir() + "/DCEARTH.ICN"));
  Call call = base_call(kUpToDate);
  call.line = LineKind::kPty;  // comm type 0: the drop file names no descriptor
  call.drop_file =
      "0\n0\n38400\nEvil\x1b[5mBBS\x07\n1\n\x1b[2J\x1b]0;owned\x07"
      "Eve\x01\x08\x7f Name\n"
      "\x1b[31mred\x0e\x1b(0\n20\n60\n3\n1\n";
  CallResult r = place_call(dir, call);
  EXPECT_EQ(r.exit_code, 10) << r.errors;
  ASSERT_FALSE(r.screen.empty());
  EXPECT_NE(r.screen.find("Eve"), string::npos);  // the name is shown, defused
  for (size_t i = 0; i < r.screen.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(r.screen[i]);
    EXPECT_FALSE((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F)
        << "byte " << int(c) << " at " << i << " of the dump";
  }
}

}  // namespace
}  // namespace e2e
