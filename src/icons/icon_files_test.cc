#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "icons/files.h"
#include "icons/icn_format.h"
#include "support/door_rigs.h"

namespace glyph::icons {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<IconFile>& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const IconFile& f : files) out.push_back(f.name);
  return out;
}

TEST(ScanIcons, TakesRegular83IconsInByteOrder) {
  TempDir t;
  t.put_size("ZETA.ICN", 3);
  t.put_size("alpha.icn", 7);
  t.put_size("Beta.Icn", 0);
  t.put_size("A.ICN", 1);
  t.put_size("_X.ICN", 2);
  t.put_size("NOTES.TXT", 1);
  t.put_size("PLAIN", 1);
  fs::create_symlink("A.ICN", t.path("LINKED.ICN"));  // symlink to a file counts

  // Every one of these must stay out: none can be asked for safely.
  for (const char* hostile : {"A B.ICN", "A|B.ICN", "A<>B.ICN", "TOOLONGNAME.ICN", "A.ICNX",
                              "CAF\xc3\xa9.ICN", ".HIDDEN.ICN", ".ICN", "A.B.ICN", "X!|1K|.ICN"})
    t.put_size(hostile, 1);
  fs::create_directory(t.path("DIR.ICN"));
  fs::create_symlink(t.path("DIR.ICN"), t.path("TODIR.ICN"));
  fs::create_symlink(t.path("GONE"), t.path("DEAD.ICN"));
  ASSERT_EQ(mkfifo(t.path("FIFO.ICN").c_str(), 0644), 0);

  std::vector<IconFile> found = scan_icons(t.dir());
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"A.ICN", "Beta.Icn", "LINKED.ICN",
                                                       "ZETA.ICN", "_X.ICN", "alpha.icn"}));
  EXPECT_EQ(found[2].size, 1u);  // the target's size
  EXPECT_EQ(found[5].size, 7u);
}

TEST(ScanIcons, MissingOrNonDirectoryFindsNothing) {
  TempDir t;
  t.put("FILE", "x");
  EXPECT_TRUE(scan_icons(t.path("missing/")).empty());
  EXPECT_TRUE(scan_icons(t.path("FILE/")).empty());
}

// Nothing bigger than a whole-screen icon is offered, however big: the
// size of a sparse file costs nothing to fake.
TEST(ScanIcons, OnlyFilesThatCanBeIconsAreOffered) {
  const struct {
    uint64_t size;
    bool offered;
  } cases[] = {
      {kLargestIconFile, true},
      {kLargestIconFile + 1, false},
      {uint64_t{2} << 30, false},        // 2 GB
      {(uint64_t{1} << 32) + 5, false},  // 5 in 32 bits
  };
  EXPECT_EQ(kLargestIconFile, 112006u);
  for (const auto& c : cases) {
    TempDir t;
    int fd = open(t.path("BIG.ICN").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    bool sparse = ftruncate(fd, static_cast<off_t>(c.size)) == 0;
    close(fd);
    if (!sparse) GTEST_SKIP() << "no sparse files here";
    EXPECT_EQ(scan_icons(t.dir()).size(), c.offered ? 1u : 0u) << c.size;
    const std::optional<RefusedIcon> r = refusal(t.dir(), "BIG.ICN");
    EXPECT_EQ(r.has_value(), !c.offered) << c.size;
    if (r) {
      EXPECT_EQ(r->reason, "too_large");
      EXPECT_EQ(r->message, "BIG.ICN: skipped, not offered: " + std::to_string(c.size) +
                                " bytes, over the 112006 bytes of the largest icon there can be "
                                "(the whole 640x350 screen in 16 colours)");
    }
  }
}

// A link counts as an icon only when it resolves to a regular file in the
// icon directory itself; anything else would let whoever adds an entry
// there have any file the door can read sent out.
TEST(ScanIcons, LinksAreFollowedOnlyToFilesInTheDirectoryItself) {
  TempDir t;
  fs::create_directories(t.path("icons/sub"));
  fs::create_directories(t.path("elsewhere"));
  const std::string icons = t.path("icons/");
  t.put("icons/MOON.ICN", "moon");
  t.put("icons/sub/DEEP.ICN", "deep");
  t.put("elsewhere/secret", "secret text");
  const struct {
    const char* name;
    std::string target;
    bool offered;
  } cases[] = {
      {"SAME.ICN", "MOON.ICN", true},
      {"ROUND.ICN", "../icons/MOON.ICN", true},  // leaves and comes back
      {"CHAIN.ICN", "SAME.ICN", true},           // a link to a link to a file here
      {"ABS.ICN", icons + "MOON.ICN", true},
      {"SECRET.ICN", t.path("elsewhere/secret"), false},
      {"DEEP.ICN", "sub/DEEP.ICN", false},  // in a directory below
      {"HOP.ICN", "SECRET.ICN", false},     // a link here that leads out
  };
  for (const auto& c : cases) fs::create_symlink(c.target, icons + c.name);
  std::vector<std::string> want = {"MOON.ICN"};
  for (const auto& c : cases)
    if (c.offered) want.push_back(c.name);
  std::sort(want.begin(), want.end());
  const std::vector<IconFile> found = scan_icons(icons);
  EXPECT_EQ(names_of(found), want);
  for (const IconFile& f : found) EXPECT_EQ(f.size, 4u) << f.name;

  // Looked at one after another, as before the list is written, with
  // another directory's entry in between: each is judged in its own.
  EntryInspector inspector;
  for (const auto& c : cases) {
    const std::optional<RefusedIcon> r = refusal(inspector, icons, c.name);
    EXPECT_EQ(inspector.inspect(t.path("elsewhere/"), "secret").kind, EntryKind::kRegular);
    EXPECT_EQ(r.has_value(), !c.offered) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->reason, "link_outside");
    // The sysop is told where it leads and what to do instead.
    const std::string where = c.name == std::string("DEEP.ICN")
                                  ? fs::canonical(icons + "sub/DEEP.ICN").string()
                                  : fs::canonical(t.path("elsewhere/secret")).string();
    EXPECT_EQ(r->message, std::string(c.name) + ": skipped, not offered: a symbolic link to " +
                              where +
                              ", outside the icon directory; to offer an icon kept elsewhere, "
                              "copy it into the icon directory (a link is followed only to a "
                              "file in the directory itself)");
  }
  // A plain file, or one that is gone, is no refusal: the sender tells of a
  // missing one itself.
  EXPECT_FALSE(refusal(icons, "MOON.ICN"));
  EXPECT_FALSE(refusal(icons, "GONE.ICN"));
}

// A hard link is the file itself under a second name: one whose other
// name lies outside the icon directory would send that outside file. It
// is refused by the scan, by the look before listing and by the check, in
// the same words; a file whose every name is in the directory is an icon.
TEST(ScanIcons, HardLinksAreIconsOnlyWhenEveryNameIsInTheDirectory) {
  TempDir t;
  fs::create_directories(t.path("icons"));
  fs::create_directories(t.path("elsewhere"));
  const std::string icons = t.path("icons/");
  t.put("icons/MOON.ICN", "moon");
  t.put("elsewhere/secret", "secret text");
  ASSERT_EQ(link((icons + "MOON.ICN").c_str(), (icons + "TWIN.ICN").c_str()), 0);
  ASSERT_EQ(link(t.path("elsewhere/secret").c_str(), (icons + "HARD.ICN").c_str()), 0);
  // A link beside it to the hard link: the same file, so the same refusal.
  fs::create_symlink("HARD.ICN", icons + "VIA.ICN");

  EXPECT_EQ(names_of(scan_icons(icons)), (std::vector<std::string>{"MOON.ICN", "TWIN.ICN"}));
  const std::string why =
      ": skipped, not offered: a file with 2 names (hard links), 1 of them outside the icon "
      "directory; to offer it, give the icon directory a copy of its own (a file is offered only "
      "when all its names are in the directory)";
  for (const char* name : {"HARD.ICN", "VIA.ICN"}) {
    const std::optional<RefusedIcon> r = refusal(icons, name);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->reason, "hard_link_outside");
    EXPECT_EQ(r->message, name + why);
  }
  EXPECT_FALSE(refusal(icons, "TWIN.ICN"));
  std::vector<std::string> said;
  for (const Finding& f : check_icon_dir(icons).value_or({})) {
    if (!f.refused) continue;
    EXPECT_EQ(refusal_code(f.problem), "hard_link_outside");
    said.push_back(f.message);
  }
  EXPECT_EQ(said, (std::vector<std::string>{"HARD.ICN" + why, "VIA.ICN" + why}));
}

// What the door cannot read it cannot send: not offered, and said why. Run
// as an ordinary user, since root reads a file of any mode.
TEST(ScanIcons, AnIconTheDoorCannotReadIsNotOffered) {
  TempDir t;
  fs::create_directories(t.path("icons"));
  const std::string icons = t.path("icons/");
  t.put("icons/OPEN.ICN", "open");
  t.put("icons/SHUT.ICN", "shut");
  ASSERT_EQ(chmod((icons + "SHUT.ICN").c_str(), 0), 0);
  for (const std::string& d : {t.dir(), icons}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string said;
    for (const IconFile& f : scan_icons(icons)) said += "offered " + f.name + "\n";
    if (std::optional<RefusedIcon> r = refusal(icons, "SHUT.ICN"))
      said += r->reason + " " + r->message + "\n";
    for (const Finding& f : check_icon_dir(icons).value_or({}))
      if (f.refused) said += "refused " + f.message + "\n";
    _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  char buf[1024];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said,
            "offered OPEN.ICN\n"
            "unreadable SHUT.ICN: skipped, not offered: cannot be read (Permission denied)\n"
            "refused SHUT.ICN: skipped, not offered: cannot be read (Permission denied)\n");
}

TEST(FindRegularFile, IgnoresCaseAndNonFiles) {
  TempDir t;
  fs::create_directory(t.path("DCEARTH.ICN"));
  EXPECT_EQ(find_regular_file(t.dir(), "DCEARTH.ICN"), "");
  t.put("dcEarth.icn", "x");
  EXPECT_EQ(find_regular_file(t.dir(), "DCEARTH.ICN"), "dcEarth.icn");
  EXPECT_EQ(find_regular_file(t.path("missing/"), "DCEARTH.ICN"), "");
}

TEST(CopyWithoutReplacing, CopiesAndNeverOverwrites) {
  TempDir src, dst;
  std::string icon(70000, '\0');
  for (size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<char>(i * 7);
  src.put("earth.icn", icon);

  ASSERT_TRUE(copy_without_replacing(src.path("earth.icn"), dst.dir(), "DCEARTH.ICN").ok());
  EXPECT_EQ(dst.get("DCEARTH.ICN"), icon);
  EXPECT_EQ(dst.names(), std::vector<std::string>{"DCEARTH.ICN"});
  struct stat st;
  ASSERT_EQ(stat(dst.path("DCEARTH.ICN").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Something already there (even a directory) stays, and no temp is left.
  dst.put("OTHER.ICN", "mine");
  EXPECT_FALSE(copy_without_replacing(src.path("earth.icn"), dst.dir(), "OTHER.ICN"));
  EXPECT_EQ(dst.get("OTHER.ICN"), "mine");
  fs::create_directory(dst.path("D.ICN"));
  EXPECT_FALSE(copy_without_replacing(src.path("earth.icn"), dst.dir(), "D.ICN"));
  EXPECT_EQ(dst.names(), (std::vector<std::string>{"D.ICN", "DCEARTH.ICN", "OTHER.ICN"}));

  // Sources that are no file, and destinations that cannot exist.
  EXPECT_FALSE(copy_without_replacing(src.path("missing.icn"), dst.dir(), "X.ICN"));
  EXPECT_FALSE(copy_without_replacing(src.dir(), dst.dir(), "X.ICN"));
  EXPECT_FALSE(copy_without_replacing(src.path("earth.icn"), dst.path("OTHER.ICN/"), "X.ICN"));
  EXPECT_FALSE(dst.exists("X.ICN"));
  // Each failure says why, for the sysop's log.
  const util::Status missing = copy_without_replacing(src.path("missing.icn"), dst.dir(), "X.ICN");
  EXPECT_NE(missing.reason().find("No such file or directory"), std::string::npos)
      << missing.reason();
  EXPECT_NE(copy_without_replacing(src.path("earth.icn"), dst.dir(), "OTHER.ICN").reason(), "");
}

TEST(WriteFileAtomically, ReplacesWholeOrNotAtAll) {
  TempDir t;
  t.put("files.lst", std::string(500, 'o'));
  ASSERT_TRUE(write_file_atomically(t.dir(), "files.lst", "new\r\n"));
  EXPECT_EQ(t.get("files.lst"), "new\r\n");
  EXPECT_EQ(t.names(), std::vector<std::string>{"files.lst"});
  struct stat st;
  ASSERT_EQ(stat(t.path("files.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(write_file_atomically(t.dir(), "files.lst", ""));
  EXPECT_EQ(t.get("files.lst"), "");

  // The target name is a directory: rename fails, the temp file goes.
  fs::create_directory(t.path("busy"));
  t.put("busy/keep", "x");
  EXPECT_FALSE(write_file_atomically(t.dir(), "busy", "data"));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"busy", "files.lst"}));
  // A path under a regular file: nothing can be created, even as root.
  const util::Status under_file = write_file_atomically(t.path("files.lst/"), "files.lst", "data");
  EXPECT_FALSE(under_file);
  EXPECT_NE(under_file.reason().find("Not a directory"), std::string::npos) << under_file.reason();
  EXPECT_EQ(write_file_atomically(t.dir(), "files.lst", "x").reason(), "");
}

TEST(UsableIconDir, ADirectoryTheDoorCanListOrWhyNot) {
  TempDir t;
  t.put("file.icn", "x");
  fs::create_directory(t.path("locked"));
  chmod(t.path("locked").c_str(), 0);
  const bool root = geteuid() == 0;  // root lists a directory whatever its mode
  const struct {
    std::string dir, reason;
  } cases[] = {
      {t.dir(), ""},
      {t.path("gone/"), "No such file or directory"},
      {t.path("file.icn"), "not a directory"},
      {t.path("locked/"), root ? "" : "Permission denied"},
  };
  for (const auto& c : cases) {
    const util::Status s = usable_icon_dir(c.dir);
    EXPECT_EQ(s.ok(), c.reason.empty()) << c.dir;
    EXPECT_EQ(s.reason(), c.reason) << c.dir;
  }
  chmod(t.path("locked").c_str(), 0755);
}

TEST(DirLock, ExcludesOtherHoldersAndWaits) {
  TempDir t;
  int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  DirLock lock(t.dir());
  EXPECT_EQ(lock.try_lock(), DirLock::State::kBusy);
  int waits = 0;
  EXPECT_EQ(lock.lock([&] {
    if (++waits == 3) flock(other, LOCK_UN);
  }),
            DirLock::State::kHeld);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(lock.held());
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);

  lock.unlock();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);

  DirLock missing(t.path("missing/"));
  EXPECT_EQ(missing.lock([] { FAIL() << "nothing to wait for"; }), DirLock::State::kUnavailable);
}

TEST(DirLock, ReleasedWhenDestroyed) {
  TempDir t;
  {
    DirLock lock(t.dir());
    ASSERT_EQ(lock.try_lock(), DirLock::State::kHeld);
    DirLock second(t.dir());
    EXPECT_EQ(second.try_lock(), DirLock::State::kBusy);
  }
  DirLock again(t.dir());
  EXPECT_EQ(again.try_lock(), DirLock::State::kHeld);
}

}  // namespace
}  // namespace glyph::icons
