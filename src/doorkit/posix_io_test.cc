/*
 * Exercises the shared POSIX helpers on real pipes, files and a pseudo-terminal, then asks the
 * system for the outcome: open descriptors, file modes, contents and links. Each test makes its
 * own resources. Within the replacement test the order matters, since each call starts from the
 * files the one before left.
 */
#include "doorkit/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace doorkit {
namespace {

using testsupport::TempDir;

// Holds only until the number is reused: a descriptor opened after the close could take it and
// look like the old one.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItGoesOrIsReset) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w);
    EXPECT_TRUE(write_all(moved.get(), "abc"));
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(is_open(fds[1]));
    char buf[4] = {};
    // The three bytes stay in the pipe after its write end has closed.
    EXPECT_EQ(read(r.get(), buf, sizeof buf), 3);
  }
  EXPECT_FALSE(is_open(fds[0]));
}

TEST(SameFile, OneInodeOrOneTerminal) {
  TempDir t;
  t.put("a", "x");
  // Same contents as "a", so only the file's identity can tell them apart.
  t.put("b", "x");
  UniqueFd a(open(t.path("a").c_str(), O_RDONLY)), a2(open(t.path("a").c_str(), O_RDONLY));
  UniqueFd b(open(t.path("b").c_str(), O_RDONLY));
  EXPECT_TRUE(same_file(a.get(), a2.get()));
  EXPECT_FALSE(same_file(a.get(), b.get()));
  EXPECT_FALSE(same_file(a.get(), -1));

  // The same pty opened twice, once through another name for it.
  testsupport::PtyPair pty;
  UniqueFd again(open(pty.path.c_str(), O_RDWR | O_NOCTTY));
  EXPECT_TRUE(same_file(pty.slave, again.get()));
  EXPECT_FALSE(same_file(pty.slave, pty.master));
}

TEST(ReplaceFile, NewFilesGetTheModeOldOnesKeepTheirs) {
  TempDir t;
  std::string error;
  ASSERT_TRUE(replace_file(t.path("new"), "one", 0640, Links::kFollow, error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(t.path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(chmod(t.path("new").c_str(), 0600), 0);
  ASSERT_TRUE(replace_file(t.path("new"), "two", 0644, Links::kFollow, error)) << error;
  ASSERT_EQ(stat(t.path("new").c_str(), &st), 0);
  // The 0644 passed in is ignored because the file exists; the 0600 set by chmod stays.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(t.get("new"), "two");

  // Followed, a link's target is replaced and the link stays; replaced, the
  // link becomes a file of its own and its target is left alone.
  std::filesystem::create_symlink(t.path("new"), t.path("link"));
  ASSERT_TRUE(replace_file(t.path("link"), "three", 0644, Links::kFollow, error)) << error;
  EXPECT_EQ(t.get("new"), "three");
  EXPECT_TRUE(std::filesystem::is_symlink(t.path("link")));
  ASSERT_TRUE(replace_file(t.path("link"), "four", 0644, Links::kReplace, error)) << error;
  EXPECT_EQ(t.get("new"), "three");
  EXPECT_EQ(t.get("link"), "four");
  EXPECT_FALSE(std::filesystem::is_symlink(t.path("link")));
  // Also shows that no temporary file is left in the directory.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"link", "new"}));

  // "new" is a regular file, so no path can lie beneath it.
  EXPECT_FALSE(replace_file(t.path("new/under"), "x", 0644, Links::kFollow, error));
  EXPECT_EQ(error.rfind("stat: ", 0), 0u) << error;
}

}  // namespace
}  // namespace doorkit
