// Starting a child and seeing it to its end, on real processes.
#include "util/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace util {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The child's stdout on a pipe, stdin and stderr as given.
struct Ran {
  int status = -1;
  std::string out, reason;
};
Ran run(const std::vector<std::string>& argv, int in = -1, int err = -1) {
  int pp[2];
  EXPECT_EQ(pipe2(pp, O_CLOEXEC), 0);
  UniqueFd r(pp[0]), w(pp[1]);
  UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  Result<Child> c =
      start_child(argv[0], argv, {in >= 0 ? in : devnull.get(), w.get(), err >= 0 ? err : w.get()});
  w.reset();
  Ran result;
  if (!c) {
    result.reason = c.reason();
    return result;
  }
  result.out = read_all(r.get());
  c->reap(true);
  result.status = c->status();
  return result;
}

TEST(StartChild, StatusAsAShellShowsIt) {
  const struct {
    std::string script;
    int status;
    std::string out;
  } cases[] = {
      {"echo hi", 0, "hi\n"},
      {"exit 3", 3, ""},
      {"echo err >&2; exit 0", 0, "err\n"},  // stderr as given
      {"kill -TERM $$", 128 + SIGTERM, ""},
      // SIGPIPE is the default in the child, whatever the parent does.
      {"kill -PIPE $$; exit 0", 128 + SIGPIPE, ""},
  };
  signal(SIGPIPE, SIG_IGN);
  for (const auto& c : cases) {
    const Ran r = run({"/bin/sh", "-c", c.script});
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
  }
  signal(SIGPIPE, SIG_DFL);
}

TEST(StartChild, WhyAProgramCouldNotStart) {
  testsupport::TempDir t;
  t.put("not_executable", "#!/bin/sh\n");
  EXPECT_EQ(run({t.path("missing")}).reason, "No such file or directory");
  EXPECT_EQ(run({t.path("not_executable")}).reason, "Permission denied");
  t.put("no_interpreter", "#!/nonexistent/shell\n");
  chmod(t.path("no_interpreter").c_str(), 0755);
  EXPECT_EQ(run({t.path("no_interpreter")}).reason, "No such file or directory");
}

TEST(StartChild, NothingElseOfOursReachesTheChild) {
  // A descriptor the parent holds without close-on-exec, as a host leaves one.
  const int kept = open("/dev/null", O_RDONLY);
  ASSERT_GT(kept, 2);
  const Ran r = run({"/bin/sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  close(kept);
  // 0, 1, 2 and the descriptor ls itself reads /proc/self/fd through.
  EXPECT_EQ(r.out, "0 1 2 3 ") << r.out;
}

TEST(Child, EndAsksThenInsists) {
  for (const bool ignores_hangup : {false, true}) {
    UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
    const std::string script =
        ignores_hangup ? "trap '' HUP; while :; do sleep 1; done" : "while :; do sleep 1; done";
    Result<Child> c = start_child("/bin/sh", {"/bin/sh", "-c", script},
                                  {devnull.get(), devnull.get(), devnull.get()});
    ASSERT_TRUE(c) << c.reason();
    EXPECT_FALSE(c->wait_for(50, open_pidfd(c->pid()).get()));
    c->end(ignores_hangup ? 200 : 60'000);
    EXPECT_TRUE(c->reaped());
    EXPECT_EQ(c->status(), 128 + (ignores_hangup ? SIGKILL : SIGHUP));
    c->end(100);  // once reaped, never signalled again
  }
}

}  // namespace
}  // namespace util
