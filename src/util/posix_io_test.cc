#include "util/posix_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/pty_pair.h"
#include "support/temp_dir.h"

namespace util {
namespace {

using testsupport::TempDir;

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItGoesOrIsReset) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    UniqueFd r(fds[0]);
    UniqueFd w(fds[1]);
    UniqueFd moved = std::move(w);
    EXPECT_FALSE(w);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_TRUE(write_all(moved.get(), "abc"));
    EXPECT_TRUE(moved.close());
    EXPECT_FALSE(is_open(fds[1]));
    char buf[4] = {};
    EXPECT_EQ(read(r.get(), buf, sizeof buf), 3);
  }
  EXPECT_FALSE(is_open(fds[0]));
}

TEST(SameFile, OneInodeOrOneTerminal) {
  TempDir t;
  t.put("a", "x");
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

// A host may hand the line over non-blocking: a full socket is waited on,
// not taken for a broken line.
TEST(WriteAll, WaitsOnANonBlockingDescriptorThatIsFull) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd writer(sv[0]), reader(sv[1]);
  ASSERT_EQ(fcntl(writer.get(), F_SETFL, fcntl(writer.get(), F_GETFL) | O_NONBLOCK), 0);
  const std::string bytes(4 << 20, 'z');  // far more than the socket holds
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(write_all(writer.get(), bytes));
  writer.reset();
  drain.join();
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_FALSE(write_all(-1, "x"));
}

TEST(IdentifyFd, TellsWhatCouldBeALine) {
  TempDir t;
  t.put("f", "x");
  UniqueFd file(open(t.path("f").c_str(), O_RDONLY));
  int sv[2], pp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(pipe(pp), 0);
  UniqueFd s0(sv[0]), s1(sv[1]), p0(pp[0]), p1(pp[1]);
  testsupport::PtyPair pty;
  EXPECT_FALSE(identify_fd(file.get()).line_like);
  EXPECT_TRUE(identify_fd(s0.get()).line_like);
  EXPECT_TRUE(identify_fd(p0.get()).line_like);
  EXPECT_TRUE(identify_fd(pty.slave).line_like);
  EXPECT_TRUE(identify_fd(pty.slave).chr);
  EXPECT_FALSE(identify_fd(-1).open);
  EXPECT_FALSE(same_file(identify_fd(-1), identify_fd(-1)));
}

// SENDFILE never runs an sz from the door's directory; the door itself may
// take its SENDFILE from there.
TEST(FindProgram, TheCurrentDirectoryOnlyWhenAskedFor) {
  TempDir t;
  t.put("own_prog", "#!/bin/sh\n");
  ASSERT_EQ(chmod(t.path("own_prog").c_str(), 0755), 0);
  t.put("plain", "x");
  char buf[4096];
  const std::string was = getcwd(buf, sizeof buf);
  const char* path = getenv("PATH");
  const std::string old_path = path ? path : "";
  ASSERT_EQ(chdir(t.dir().c_str()), 0);
  setenv("PATH", "/usr/bin:/bin", 1);
  EXPECT_EQ(find_program("own_prog", Search::kHereFirst), "./own_prog");
  EXPECT_EQ(find_program("own_prog", Search::kOnlyOnPath), "");
  EXPECT_EQ(find_program("plain", Search::kHereFirst), "");  // not executable
  EXPECT_EQ(find_program("printf", Search::kOnlyOnPath), "/usr/bin/printf");
  // An empty entry on PATH is the current directory, as a shell takes it.
  setenv("PATH", "/nonexistent:", 1);
  EXPECT_EQ(find_program("own_prog", Search::kOnlyOnPath), "./own_prog");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(chdir(was.c_str()), 0);
}

TEST(ReplaceFile, NewFilesGetTheModeOldOnesKeepTheirs) {
  TempDir t;
  Status replaced = replace_file(t.path("new"), "one", 0640, Links::kFollow);
  ASSERT_TRUE(replaced) << replaced.reason();
  struct stat st {};
  ASSERT_EQ(stat(t.path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(chmod(t.path("new").c_str(), 0600), 0);
  replaced = replace_file(t.path("new"), "two", 0644, Links::kFollow);
  ASSERT_TRUE(replaced) << replaced.reason();
  ASSERT_EQ(stat(t.path("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(t.get("new"), "two");

  // Followed, a link's target is replaced and the link stays; replaced, the
  // link becomes a file of its own and its target is left alone.
  std::filesystem::create_symlink(t.path("new"), t.path("link"));
  replaced = replace_file(t.path("link"), "three", 0644, Links::kFollow);
  ASSERT_TRUE(replaced) << replaced.reason();
  EXPECT_EQ(t.get("new"), "three");
  EXPECT_TRUE(std::filesystem::is_symlink(t.path("link")));
  replaced = replace_file(t.path("link"), "four", 0644, Links::kReplace);
  ASSERT_TRUE(replaced) << replaced.reason();
  EXPECT_EQ(t.get("new"), "three");
  EXPECT_EQ(t.get("link"), "four");
  EXPECT_FALSE(std::filesystem::is_symlink(t.path("link")));
  EXPECT_EQ(t.names(), (std::vector<std::string>{"link", "new"}));

  replaced = replace_file(t.path("new/under"), "x", 0644, Links::kFollow);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(replaced.reason().rfind("stat: ", 0), 0u) << replaced.reason();
}

}  // namespace
}  // namespace util
