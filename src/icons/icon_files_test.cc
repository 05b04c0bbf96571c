#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "icons/files.h"
#include "support/door_rigs.h"

namespace glyph::icons {
namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<IconFile>& files) {
  std::vector<std::string> out;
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

TEST(ScanIcons, ReportsSizesPastFourGiB) {
  TempDir t;
  int fd = open(t.path("HUGE.ICN").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  bool sparse = ftruncate(fd, (off_t{1} << 32) + 5) == 0;
  close(fd);
  if (!sparse) GTEST_SKIP() << "no sparse files here";
  std::vector<IconFile> found = scan_icons(t.dir());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].size, (uint64_t{1} << 32) + 5);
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

  ASSERT_TRUE(copy_without_replacing(src.path("earth.icn"), dst.dir(), "DCEARTH.ICN"));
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
  EXPECT_FALSE(write_file_atomically(t.path("files.lst/"), "files.lst", "data"));
}

TEST(DirLock, ExcludesOtherHoldersAndWaits) {
  TempDir t;
  int other = open(t.dir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);

  DirLock lock(t.dir());
  EXPECT_EQ(lock.try_lock(), DirLock::Result::kBusy);
  int waits = 0;
  EXPECT_EQ(lock.lock([&] {
    if (++waits == 3) flock(other, LOCK_UN);
  }),
            DirLock::Result::kHeld);
  EXPECT_EQ(waits, 3);
  EXPECT_TRUE(lock.held());
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);

  lock.unlock();
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);

  DirLock missing(t.path("missing/"));
  EXPECT_EQ(missing.lock([] { FAIL() << "nothing to wait for"; }), DirLock::Result::kUnavailable);
}

TEST(DirLock, ReleasedWhenDestroyed) {
  TempDir t;
  {
    DirLock lock(t.dir());
    ASSERT_EQ(lock.try_lock(), DirLock::Result::kHeld);
    DirLock second(t.dir());
    EXPECT_EQ(second.try_lock(), DirLock::Result::kBusy);
  }
  DirLock again(t.dir());
  EXPECT_EQ(again.try_lock(), DirLock::Result::kHeld);
}

}  // namespace
}  // namespace glyph::icons
