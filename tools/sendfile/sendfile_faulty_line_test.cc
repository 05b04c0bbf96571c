// The built SENDFILE against real lrzsz rz over a faulty line: bits flipped
// about every 20 KB, 200 bytes dropped once, a 5 s stall once. Zmodem must
// ask for the spoilt data again and go on, so every icon arrives whole, at
// full speed and on a paced line with small buffers. The bytes each error
// cost are printed for the record; they are not asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/child_run.h"
#include "support/faulty_line.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Faults;
using testsupport::FaultStats;
using testsupport::FaultyLine;
using testsupport::slurp;
using testsupport::spit;

// Any byte, at random: 0xFF, LF, the controls -e would escape and header
// starts ("*") all occur.
std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

pid_t spawn(const std::vector<std::string>& argv, int line, const fs::path& cwd) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  dup2(line, 0);
  dup2(line, 1);
  dup2(null, 2);
  for (int fd = 3; fd < 256; ++fd) close(fd);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  unsetenv("GLYPHKPR_SZ");
  unsetenv("GLYPHKPR_SENDFILE_LOG");
  unsetenv("GLYPHKPR_SEND_REPORT");
  unsetenv("GLYPHKPR_ESCAPE_FF");
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  execvp(cargv[0], cargv.data());
  _exit(127);
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct LineRun {
  int sender = -1, receiver = -1;
  FaultStats stats;
  double seconds = 0;
};

struct Batch {
  std::vector<std::pair<std::string, size_t>> icons;  // name, size
  long bytes_per_s = 0;
  int buffer = 0;  // SO_SNDBUF of the line's sockets; 0: the kernel's
};

class SendfileFaultyLine : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sendfile_faulty.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "ICONS");
  }
  void TearDown() override { fs::remove_all(root_); }

  void stage(const Batch& b) {
    std::string list;
    uint32_t n = 0;
    for (const auto& [name, size] : b.icons) {
      spit(root_ / "ICONS" / name, random_bytes(size, GetParam() * 100 + ++n));
      list += (root_ / "ICONS" / name).string() + "\r\n";
    }
    spit(root_ / "ICONS/files.lst", list);
  }

  // SENDFILE on one line socket, rz in `into` on the other, the faulty line
  // between them.
  LineRun transfer(const Batch& b, const Faults& f, const fs::path& into) {
    fs::create_directory(into);
    int down[2], up[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, down), 0);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, up), 0);
    if (b.buffer > 0)
      for (int fd : {down[0], down[1], up[0], up[1]})
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &b.buffer, sizeof b.buffer);
    Faults faults = f;
    faults.bytes_per_s = b.bytes_per_s;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t receiver = spawn({"rz", "-b", "-u", "-q"}, up[1], into);
    const pid_t sender =
        spawn({SENDFILE_BIN, "1", "@" + (root_ / "ICONS/files.lst").string()}, down[0], root_);
    close(down[0]);
    close(up[1]);
    LineRun r;
    {
      FaultyLine line(down[1], up[0], faults);
      r.sender = wait_exit(sender);
      // A sender that gave up leaves rz waiting for a transfer that never comes.
      if (r.sender != 0) kill(receiver, SIGTERM);
      r.receiver = wait_exit(receiver);
      line.join();
      r.stats = line.stats();
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }

  void check(const Batch& b, const char* what) {
    stage(b);
    const LineRun clean = transfer(b, Faults{}, root_ / "clean");
    ASSERT_EQ(clean.sender, 0);
    Faults f;
    f.flip_every = 20'000;
    f.drop_at = 30'000;
    f.drop_len = 200;
    f.stall_at = 45'000;
    f.stall_ms = 5000;
    f.seed = GetParam();
    const LineRun bad = transfer(b, f, root_ / "faulty");
    EXPECT_EQ(bad.sender, 0) << "sz gave up on the batch";
    EXPECT_EQ(bad.receiver, 0);
    EXPECT_TRUE(bad.stats.dropped);
    EXPECT_TRUE(bad.stats.stalled);
    EXPECT_GT(bad.stats.flips, 0);
    for (const auto& [name, size] : b.icons) {
      const std::string got = slurp(root_ / "faulty" / name);
      EXPECT_TRUE(got == slurp(root_ / "ICONS" / name))
          << name << ": " << got.size() << " of " << size << " bytes, not the same";
    }
    const long extra = static_cast<long>(bad.stats.down) - static_cast<long>(clean.stats.down);
    std::printf(
        "[figures] %s seed %u: clean %zu bytes %.1f s; faulty %zu bytes %.1f s, %d errors, "
        "%ld extra bytes per error\n",
        what, GetParam(), clean.stats.down, clean.seconds, bad.stats.down, bad.seconds,
        bad.stats.errors(), bad.stats.errors() ? extra / bad.stats.errors() : 0);
  }

  fs::path root_;
};

// A batch like a master set's: a dozen icons from 2 KB to 64 KB.
TEST_P(SendfileFaultyLine, EveryIconArrivesWholeAtFullSpeed) {
  Batch b;
  const size_t sizes[] = {65536, 2048, 30000, 12000, 4096, 48000, 9000, 20000, 3000, 40000};
  int i = 0;
  for (size_t s : sizes) b.icons.push_back({"I" + std::to_string(i++) + ".ICN", s});
  check(b, "full speed");
}

// 115200 bps with 4 KB buffers: an error in the first, 64 KB icon must not
// cost the batch.
TEST_P(SendfileFaultyLine, EveryIconArrivesWholeOnAPacedLine) {
  Batch b;
  b.icons = {{"BIG.ICN", 65536}, {"MID.ICN", 20000}, {"SMALL.ICN", 8000}};
  b.bytes_per_s = 11520;
  b.buffer = 4096;
  check(b, "115200 bps");
}

INSTANTIATE_TEST_SUITE_P(Seeds, SendfileFaultyLine, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
