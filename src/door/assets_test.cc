#include "door/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Last, where the package installs them, for a binary that cannot be told.
TEST(Assets, PackagePrefixesComeLast) {
  const AssetDirs d = candidate_dirs("", "/w", {"/usr/local", "/usr", "/usr/local"});
  EXPECT_EQ(d.sender, (Dirs{"/w", "/usr/local/lib/glyphkpr", "/usr/lib/glyphkpr"}));
  EXPECT_EQ(d.earth, (Dirs{"/w", "/usr/local/share/glyphkpr", "/usr/share/glyphkpr"}));
  const AssetDirs same = candidate_dirs("/usr/bin/glyphkpr", "/w", {"/usr"});
  EXPECT_EQ(same.sender, (Dirs{"/w", "/usr/bin", "/usr/lib/glyphkpr"}));
  const std::vector<std::string> built = package_prefixes();
  EXPECT_NE(std::find(built.begin(), built.end(), "/usr"), built.end());
}

// Without /proc the binary is what the shell ran: a path with a slash as
// it stands, a bare name by PATH.
TEST(Assets, BinaryFromArgv0AsAShellFindsIt) {
  const std::set<std::string> files = {"/opt/door/bin/glyphkpr", "/srv/bbs/glyphkpr",
                                       "/usr/local/bin/glyphkpr", "/home/s/bin/glyphkpr"};
  auto executable = [&](const std::string& p) { return files.count(p) > 0; };
  const struct {
    std::string argv0, path, cwd, want;
  } cases[] = {
      {"/opt/door/bin/glyphkpr", "/usr/bin", "/x", "/opt/door/bin/glyphkpr"},
      {"./glyphkpr", "/usr/local/bin", "/srv/bbs", "/srv/bbs/glyphkpr"},
      {"../bbs/glyphkpr", "", "/srv/doors", "/srv/bbs/glyphkpr"},
      // A path with a slash is never searched for.
      {"bin/glyphkpr", "/usr/local/bin", "/", ""},
      {"glyphkpr", "/usr/bin:/usr/local/bin:/opt/door/bin", "/x", "/usr/local/bin/glyphkpr"},
      // An empty entry, and a relative one, are the working directory's.
      {"glyphkpr", "/usr/bin::/usr/local/bin", "/srv/bbs", "/srv/bbs/glyphkpr"},
      {"glyphkpr", "/usr/bin:bin", "/home/s", "/home/s/bin/glyphkpr"},
      {"glyphkpr", "/usr/bin", "/srv/bbs", ""},  // not on PATH, though in the working directory
      {"", "/usr/local/bin", "/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(binary_from_argv0(c.argv0, c.path, c.cwd, executable), c.want)
        << c.argv0 << " PATH=" << c.path << " in " << c.cwd;
}

TEST(Assets, RunningBinaryIsThisTest) {
  const std::string self = running_binary(nullptr, ".");
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self.substr(self.rfind('/') + 1), "door_tests");
}

}  // namespace
}  // namespace glyph::assets
