// Finding drop files on disk and writing them back.
#include "doorkit/dropfile_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace doorkit {
namespace {

// A file that cannot be opened comes back as an empty string, not an error, so a mistyped fixture
// name shows up only where its content matters.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// GLYPHKPR_TEST_DATA points at a copy of tests/data when the tests run as
// a user who cannot read the source tree.
std::string fixture(const std::string& name) {
  const char* data = std::getenv("GLYPHKPR_TEST_DATA");
  return slurp(std::string(data ? data : TEST_DATA_DIR) + "/dropfiles/" + name);
}

// Creates or truncates the file. The temporary stream is destroyed at the end of the statement,
// which flushes and closes the file before the next line can read it.
void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns a sorted set, so comparisons do not depend on readdir order. The filter drops "." and
// ".." (and other names starting with two dots) but keeps names with one leading dot, so a hidden
// leftover would still be seen. A directory that cannot be opened gives an empty set.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.'))
        names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// A valid file for the format a name stands for.
std::string content_for(std::string name) {
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  if (name == "DOOR32.SYS") return fixture("door32-mystic-lf.sys");
  if (name == "DOOR.SYS") return fixture("door-gap52-crlf.sys");
  // A prefix test, so misnamed files such as DORINFO.DEF and dorinfo10.def also get valid content;
  // when they are passed over, it is their name that ruled them out.
  if (name.rfind("DORINFO", 0) == 0) return fixture("dorinfo1-qbbs-crlf.def");
  if (name == "CHAIN.TXT") return fixture("chain-wwiv-local.txt");
  if (name == "SFDOORS.DAT") return fixture("sfdoors-local.dat");
  if (name == "CALLINFO.BBS") return fixture("callinfo-remote.bbs");
  return "not a drop file\n";
}

// Two scratch directories: the drop-file directory and a working directory
// the test changes into (restored afterwards).
class DropDirs : public ::testing::Test {
 protected:
  // Both directories sit under the temporary root, and the change of directory comes last because
  // it needs cwd_ to exist. Searches report the working directory as getcwd gives it, so
  // comparisons with in_cwd need a root path without symbolic links.
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    dir_ = root_ + "/node1";
    cwd_ = root_ + "/cwd";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cwd_.c_str(), 0755), 0);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  // Runs before temp_ is destroyed, so the process has left the scratch tree by the time it is
  // removed.
  void TearDown() override {
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    chmod(dir_.c_str(), 0755);  // so the directory can be removed
  }
  std::string in_dir(const std::string& name) const { return dir_ + "/" + name; }
  std::string in_cwd(const std::string& name) const { return cwd_ + "/" + name; }
  void drop(const std::string& path) { put(path, content_for(path.substr(path.rfind('/') + 1))); }

  testsupport::TempDir temp_;
  // Members initialise in declaration order, so temp_ must stay above root_, which takes its path.
  // SetUp fills in the other three.
  std::string old_cwd_, root_ = temp_.path(), dir_, cwd_;
};

TEST_F(DropDirs, PicksByPreferenceIgnoringCase) {
  const struct {
    std::vector<std::string> names;
    std::string chosen;
    DropFormat format;
  } cases[] = {
      {{"CALLINFO.BBS", "chain.txt", "DOOR.SYS", "door32.sys"}, "door32.sys", DropFormat::kDoor32},
      {{"Door.Sys", "DORINFO1.DEF", "chain.txt"}, "Door.Sys", DropFormat::kDoorSys},
      {{"chain.txt", "DorInfo1.Def", "dorinfo2.def"}, "DorInfo1.Def", DropFormat::kDorInfo},
      {{"dorinfo0.def", "DORINFOB.DEF", "dorinfo3.def"}, "dorinfo3.def", DropFormat::kDorInfo},
      {{"dorinfo0.def", "DORINFOB.DEF"}, "DORINFOB.DEF", DropFormat::kDorInfo},
      {{"CALLINFO.BBS", "sfdoors.dat", "CHAIN.TXT"}, "CHAIN.TXT", DropFormat::kChainTxt},
      {{"callinfo.bbs", "SFDOORS.DAT", "readme.txt"}, "SFDOORS.DAT", DropFormat::kSfDoors},
      {{"CallInfo.BBS", "door32.sys.bak", "DORINFO.DEF", "dorinfo10.def"},
       "CallInfo.BBS",
       DropFormat::kCallInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen);
    for (const auto& n : names_in(dir_)) unlink(in_dir(n).c_str());
    for (const auto& n : c.names) drop(in_dir(n));
    DropInfo info;
    util::Result<DropInfo> read = find_and_read_drop_file(dir_);
    ASSERT_TRUE(read) << read.reason();
    info = *read;
    EXPECT_EQ(info.path, in_dir(c.chosen));
    EXPECT_EQ(info.format, c.format);
  }
}

TEST_F(DropDirs, DirectoryFirstThenWorkingDirectory) {
  drop(in_cwd("DOOR32.SYS"));
  DropInfo info;
  // Nothing in the drop-file directory (or no such directory): the working
  // directory's file, by its full path so write-back finds it again.
  for (const std::string& d : {dir_, root_ + "/missing", std::string()}) {
    SCOPED_TRACE(d);
    util::Result<DropInfo> read = find_and_read_drop_file(d);
    ASSERT_TRUE(read) << read.reason();
    info = *read;
    EXPECT_EQ(info.path, in_cwd("DOOR32.SYS"));
  }
  // A less preferred file in the directory still beats the working one.
  drop(in_dir("callinfo.bbs"));
  const util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.path, in_dir("callinfo.bbs"));
}

TEST_F(DropDirs, TwoNamesDifferingInCaseTakeTheNewer) {
  put(in_dir("DOOR32.SYS"), fixture("door32-wwiv-seconds.sys"));
  put(in_dir("door32.sys"), fixture("door32-mystic-lf.sys"));
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, in_dir("DOOR32.SYS").c_str(), old_times, 0), 0);
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.path, in_dir("door32.sys"));
}

TEST_F(DropDirs, AFileNamedDirectlyIsReadByItsName) {
  put(in_dir("Node1.Door.Sys"), fixture("door-gap52-crlf.sys"));
  put(in_dir("chain.TXT"), fixture("chain-wwiv-local.txt"));
  put(in_dir("DORINFO3.DEF"), fixture("dorinfo1-qbbs-crlf.def"));
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(in_dir("chain.TXT"));
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.format, DropFormat::kChainTxt);
  EXPECT_EQ(info.path, in_dir("chain.TXT"));
  read = find_and_read_drop_file(in_dir("DORINFO3.DEF"));
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.node, 3);
  read = find_and_read_drop_file(in_dir("Node1.Door.Sys"));
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason(),
            in_dir("Node1.Door.Sys") +
                ": not a drop file name (DOOR32.SYS, DOOR.SYS, DORINFO1.DEF, CHAIN.TXT, "
                "SFDOORS.DAT, CALLINFO.BBS)");
}

TEST_F(DropDirs, ErrorsAreOneLineNamingThePlace) {
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason(),
            "no drop file (DOOR32.SYS, DOOR.SYS, DORINFO1.DEF, CHAIN.TXT, SFDOORS.DAT, "
            "CALLINFO.BBS) in " +
                dir_ + " or " + cwd_);
  read = find_and_read_drop_file("");
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason().substr(read.reason().size() - cwd_.size() - 4), " in " + cwd_);

  // A broken preferred file is reported, not skipped for a worse one.
  put(in_dir("door32.sys"), fixture("door32-bad-type.sys"));
  drop(in_dir("DOOR.SYS"));
  read = find_and_read_drop_file(dir_);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason(),
            in_dir("door32.sys") +
                ": not a DOOR32.SYS drop file: line 1 comm type \"x\" is not 0, 1 or 2");

  // A file far too large to be a drop file is not read into memory.
  int fd = open(in_dir("door32.sys").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 5 << 20), 0);
  close(fd);
  read = find_and_read_drop_file(dir_);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason(), in_dir("door32.sys") + ": cannot read: larger than 4 MiB");
}

TEST_F(DropDirs, UnreadableFileSaysWhy) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  drop(in_dir("DOOR32.SYS"));
  ASSERT_EQ(chmod(in_dir("DOOR32.SYS").c_str(), 0), 0);
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  EXPECT_FALSE(read);
  EXPECT_EQ(read.reason(), in_dir("DOOR32.SYS") + ": cannot read: Permission denied");
}

// Builds a record that is zero except for the given fields. The level is stored low byte first:
// 200 becomes C8 00. The zero login time counts as midnight.
std::string exitinfo_bytes(int level, unsigned char attrib, unsigned char rip) {
  std::string s(903, '\0');
  s[360] = static_cast<char>(attrib);
  s[373] = static_cast<char>(level & 0xFF);
  s[374] = static_cast<char>(level >> 8);
  s[703] = static_cast<char>(rip);
  return s;
}

TEST_F(DropDirs, ExitInfoBesideTheDropFileIsApplied) {
  drop(in_dir("DORINFO1.DEF"));
  put(in_dir("exitinfo.bbs"), exitinfo_bytes(200, 0x00, 1));
  put(in_cwd("EXITINFO.BBS"), exitinfo_bytes(5, 0x02, 0));  // beside another file: not ours
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.exitinfo_path, in_dir("exitinfo.bbs"));
  EXPECT_TRUE(info.rip);
  EXPECT_FALSE(info.clear_screen);
  EXPECT_EQ(info.security_level, 200);

  unlink(in_dir("exitinfo.bbs").c_str());
  read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  EXPECT_EQ(info.exitinfo_path, "");
  EXPECT_TRUE(info.clear_screen);
  EXPECT_EQ(info.security_level, 10);
}

TEST_F(DropDirs, WriteBackReplacesTheFileKeepingItsMode) {
  const std::string path = in_dir("DOOR.SYS");
  const std::string before = fixture("door-gap52-crlf.sys");
  put(path, before);
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  put(in_dir("EXITINFO.BBS"), exitinfo_bytes(110, 0x0A, 0));
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;

  // Time: EXITINFO.BBS's limit counts from its login time (midnight here),
  // its level is kept.
  const long t0 = local_seconds_of_day();
  util::Status written = write_back_drop_file(info, 1800, std::nullopt);
  ASSERT_TRUE(written) << written.reason();
  const long t1 = local_seconds_of_day();
  EXPECT_EQ(slurp(path), rewrite_drop_file(DropFormat::kDoorSys, before, 1800, std::nullopt));
  std::string exitinfo = slurp(in_dir("EXITINFO.BBS"));
  ASSERT_EQ(exitinfo.size(), 903u);
  const long limit =
      static_cast<unsigned char>(exitinfo[435]) | static_cast<unsigned char>(exitinfo[436]) << 8;
  if (t1 >= t0) {  // the test did not run across midnight
    EXPECT_GE(limit, t0 / 60 + 30);
    EXPECT_LE(limit, t1 / 60 + 30);
  }
  exitinfo[435] = exitinfo[436] = 0;
  EXPECT_EQ(exitinfo, exitinfo_bytes(110, 0x0A, 0));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Lock-out: both files get level 0.
  written = write_back_drop_file(info, 60, 0);
  ASSERT_TRUE(written) << written.reason();
  EXPECT_EQ(slurp(path), rewrite_drop_file(DropFormat::kDoorSys, before, 60, 0));
  exitinfo = slurp(in_dir("EXITINFO.BBS"));
  exitinfo[435] = exitinfo[436] = 0;
  EXPECT_EQ(exitinfo, exitinfo_bytes(0, 0x0A, 0));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"DOOR.SYS", "EXITINFO.BBS"}));
}

TEST_F(DropDirs, WriteBackThroughASymlinkUpdatesTheTarget) {
  put(in_cwd("door32.real"), fixture("door32-mystic-lf.sys"));
  ASSERT_EQ(symlink(in_cwd("door32.real").c_str(), in_dir("door32.sys").c_str()), 0);
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  util::Status written = write_back_drop_file(info, 600, std::nullopt);
  ASSERT_TRUE(written) << written.reason();
  struct stat st;
  ASSERT_EQ(lstat(in_dir("door32.sys").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(in_cwd("door32.real")),
            rewrite_drop_file(DropFormat::kDoor32, fixture("door32-mystic-lf.sys"), 600, {}));
}

// Runs write-back in a child whose file-size limit makes every write of the
// new file fail part-way, as a full disk would.
TEST_F(DropDirs, FailedWriteLeavesTheOriginalAndNoTemporary) {
  const std::string path = in_dir("DOOR.SYS");
  const std::string before = fixture("door-gap52-crlf.sys");
  put(path, before);
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {16, 16};
    setrlimit(RLIMIT_FSIZE, &lim);
    const util::Status written = write_back_drop_file(info, 60, 0);
    bool ok = written.ok();
    bool says_why = written.reason().find(path + ": cannot write back: write: File too large") == 0;
    _exit(!ok && says_why ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"DOOR.SYS"});
}

TEST_F(DropDirs, ReadOnlyDirectoryLeavesTheOriginal) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  const std::string path = in_dir("door32.sys");
  put(path, fixture("door32-mystic-lf.sys"));
  DropInfo info;
  util::Result<DropInfo> read = find_and_read_drop_file(dir_);
  ASSERT_TRUE(read) << read.reason();
  info = *read;
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  util::Status written = write_back_drop_file(info, 60, 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(written.reason(), path + ": cannot write back: temporary file: Permission denied");
  EXPECT_EQ(slurp(path), fixture("door32-mystic-lf.sys"));
}

TEST_F(DropDirs, WriteBackOfAVanishedFileFails) {
  DropInfo info;
  util::Status written = write_back_drop_file(info, 60, 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(written.reason(), "no drop file to write back");
  info.path = in_dir("DOOR32.SYS");
  written = write_back_drop_file(info, 60, 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(written.reason(), info.path + ": cannot read: No such file or directory");
  EXPECT_TRUE(names_in(dir_).empty());
}

}  // namespace
}  // namespace doorkit
