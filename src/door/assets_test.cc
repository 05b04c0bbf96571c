/*
 * Checks where the door looks for its sender and icon. The directory lists and cleaned paths are
 * compared with written-out answers, and find_in runs against an invented set of files instead of
 * the disk. The last test alone asks the running system for a path.
 */
#include "door/assets.h"

#include <gtest/gtest.h>

#include <set>

namespace glyph::assets {
namespace {

using Dirs = std::vector<std::string>;

// Where a binary path is given, the two lists differ in their last entry alone, lib against share.
// Order counts in the comparison, so two swapped directories fail the test.
TEST(Assets, SearchOrderPerLayout) {
  const struct {
    std::string binary, cwd;
    Dirs sender, earth;
  } cases[] = {
      // The Debian package.
      {"/usr/bin/glyphkpr",
       "/srv/bbs/doors/glyph",
       {"/srv/bbs/doors/glyph", "/usr/bin", "/usr/lib/glyphkpr"},
       {"/srv/bbs/doors/glyph", "/usr/bin", "/usr/share/glyphkpr"}},
      // A package unpacked into a scratch root, or cmake --install --prefix.
      {"/tmp/root/usr/bin/glyphkpr",
       "/tmp/node",
       {"/tmp/node", "/tmp/root/usr/bin", "/tmp/root/usr/lib/glyphkpr"},
       {"/tmp/node", "/tmp/root/usr/bin", "/tmp/root/usr/share/glyphkpr"}},
      // A door directory run from itself: no repeats.
      {"/bbs/glyph/glyphkpr",
       "/bbs/glyph",
       {"/bbs/glyph", "/bbs/lib/glyphkpr"},
       {"/bbs/glyph", "/bbs/share/glyphkpr"}},
      // Relative paths, as a test or a sysop's shell may give them.
      {"build/glyphkpr", ".", {".", "build", "lib/glyphkpr"}, {".", "build", "share/glyphkpr"}},
      {"../bin/glyphkpr",
       "/opt/g/work",
       {"/opt/g/work", "/opt/g/bin", "/opt/g/lib/glyphkpr"},
       {"/opt/g/work", "/opt/g/bin", "/opt/g/share/glyphkpr"}},
      {"/glyphkpr", "/", {"/", "/lib/glyphkpr"}, {"/", "/share/glyphkpr"}},
      // No binary path (no /proc): the working directory alone.
      {"", "/w", {"/w"}, {"/w"}},
  };
  for (const auto& c : cases) {
    AssetDirs d = candidate_dirs(c.binary, c.cwd);
    EXPECT_EQ(d.sender, c.sender) << c.binary << " in " << c.cwd;
    EXPECT_EQ(d.earth, c.earth) << c.binary << " in " << c.cwd;
  }
}

// In a/../../b the first .. removes a and the second has nothing left to remove, so it stays. At
// the root it is dropped instead.
TEST(Assets, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/../lib/glyphkpr", "/usr/lib/glyphkpr"},
      {"/a/./b//c/", "/a/b/c"},
      {"/../x", "/x"},
      {"a/../../b", "../b"},
      {"", "."},
      {"./", "."},
      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_path(in), out) << in;
}

TEST(Assets, FirstUsableCandidateWins) {
  const Dirs dirs = {"/work", "/usr/bin", "/usr/lib/glyphkpr"};
  std::set<std::string> present = {"/usr/lib/glyphkpr/SENDFILE", "/usr/bin/SENDFILE"};
  // Holds present by reference, so the sender inserted below is seen by the next search.
  auto usable = [&](const std::string& p) { return present.count(p) > 0; };
  EXPECT_EQ(find_in(dirs, kSender, usable), "/usr/bin/SENDFILE");
  present.insert("/work/SENDFILE");  // the sysop's own sender
  EXPECT_EQ(find_in(dirs, kSender, usable), "/work/SENDFILE");
  EXPECT_EQ(find_in(dirs, kEarthIcon, usable), std::nullopt);
  // The root already ends in a slash, so joining must not give //X.
  EXPECT_EQ(find_in({"/"}, "X", [](const std::string& p) { return p == "/X"; }), "/X");
}

TEST(Assets, RunningBinaryIsThisTest) {
  const std::string self = running_binary();
  ASSERT_FALSE(self.empty());
  // Tied to the test program's file name: renaming the build target breaks this line.
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "door_tests");
}

}  // namespace
}  // namespace glyph::assets
