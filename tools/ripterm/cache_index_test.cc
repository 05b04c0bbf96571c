#include "ripterm/cache_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ripterm/ripterm_test_support.h"

namespace ripterm {
namespace {

using testing::TempDir;

std::vector<std::string> names_of(const std::vector<CacheFile>& found) {
  std::vector<std::string> out;
  out.reserve(found.size());
  for (const CacheFile& f : found) out.push_back(f.name);
  return out;
}

// Sets the directory's mtime `seconds_ago` seconds back.
void age(const TempDir& dir, time_t seconds_ago) {
  timespec t[2] = {{time(nullptr) - seconds_ago, 0}, {time(nullptr) - seconds_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), t, 0), 0);
}

TEST(CacheIndex, FindsEverySpellingExactFirstWithFreshSizes) {
  TempDir dir;
  dir.put("moon.icn", "aa");
  dir.put("MOON.ICN", "bbb");
  dir.put("Moon.Icn", "c");
  mkdir(dir.path("MOON.icn").c_str(), 0755);  // not a regular file
  age(dir, 3600);
  CacheIndex index(dir.path());
  EXPECT_EQ(names_of(index.find("Moon.Icn")),
            (std::vector<std::string>{"Moon.Icn", "MOON.ICN", "moon.icn"}));
  EXPECT_TRUE(index.find("SUN.ICN").empty());
  // A file rewritten in place moves no directory time; its size is still new.
  dir.put("MOON.ICN", "bbbbbb");
  EXPECT_EQ(index.find("MOON.ICN").front().st.st_size, 6);
}

// Files that arrive after a lookup are found: by the directory's time when
// it had been quiet, and even without it moving when it had not.
TEST(CacheIndex, SeesFilesThatArriveLater) {
  TempDir quiet, busy;
  age(quiet, 3600);
  CacheIndex old_dir(quiet.path()), new_dir(busy.path());
  EXPECT_TRUE(old_dir.find("SUN.ICN").empty());
  EXPECT_TRUE(new_dir.find("SUN.ICN").empty());

  quiet.put("sun.icn", "x");
  EXPECT_EQ(names_of(old_dir.find("SUN.ICN")), (std::vector<std::string>{"sun.icn"}));

  struct stat before {};
  ASSERT_EQ(stat(busy.path().c_str(), &before), 0);
  busy.put("sun.icn", "x");
  const timespec same[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, busy.path().c_str(), same, 0), 0);
  EXPECT_EQ(names_of(new_dir.find("SUN.ICN")), (std::vector<std::string>{"sun.icn"}));
}

}  // namespace
}  // namespace ripterm
