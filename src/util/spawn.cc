#include "util/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return wait_status;
}

bool Child::reap(bool wait) {
  while (!status_) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, wait ? 0 : WNOHANG);
    if (r == pid_) {
      status_ = status_of(status);
    } else if (r == 0) {
      return false;
    } else if (errno != EINTR) {
      status_ = -1;  // not our child any more
    }
  }
  return true;
}

bool Child::wait_once() {
  if (status_) return true;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, 0);
  if (r == pid_) status_ = status_of(status);
  if (r < 0 && errno != EINTR) status_ = -1;
  return status_.has_value();
}

bool Child::wait_for(int ms, int pidfd) {
  if (reap(false)) return true;
  const int64_t deadline = mono_ms() + ms;
  for (;;) {
    const int64_t left = deadline - mono_ms();
    if (left <= 0) return reap(false);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = poll(&p, 1, static_cast<int>(left));
      if (r > 0) return reap(true);
      if (r < 0 && errno != EINTR) pidfd = -1;  // look now and then instead
    } else {
      timespec ts{0, static_cast<long>(std::min<int64_t>(left, 10)) * 1'000'000};
      nanosleep(&ts, nullptr);
    }
    if (reap(false)) return true;
  }
}

void Child::end(int grace_ms) {
  if (status_) return;
  kill(pid_, SIGHUP);
  if (!wait_for(grace_ms)) kill_now();
}

void Child::kill_now() {
  if (status_) return;
  kill(pid_, SIGKILL);
  reap(true);
}

UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

namespace {

int max_open_fd() {
  rlimit lim{};
  return getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
             ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
             : 65536;
}

// The step that failed and its errno, for the parent to read.
struct ExecFailure {
  int step = 0;  // 0: placing the descriptors, 1: exec
  int error = 0;
};

[[noreturn]] void fail_in_child(int status_fd, int step) {
  const ExecFailure f{step, errno};
  const ssize_t ignored = write(status_fd, &f, sizeof f);
  (void)ignored;
  _exit(127);
}

[[noreturn]] void exec_child(const char* path, char* const* argv, ChildStdio stdio, int status_fd,
                             int max_fd) {
  // Only async-signal-safe calls from here on: the parent may have threads.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A parent that ignores SIGPIPE must not pass that on; a child expects the
  // default.
  signal(SIGPIPE, SIG_DFL);
  // Lifted above 2 first, so placing one cannot overwrite another.
  const int high[3] = {fcntl(stdio.in, F_DUPFD_CLOEXEC, 3), fcntl(stdio.out, F_DUPFD_CLOEXEC, 3),
                       fcntl(stdio.err, F_DUPFD_CLOEXEC, 3)};
  for (int i = 0; i < 3; ++i)
    if (high[i] < 0 || dup2(high[i], i) < 0) fail_in_child(status_fd, 0);
  // Nothing else the parent holds reaches the program; the status pipe
  // closes on exec, which tells the parent the exec worked.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= max_fd; ++fd)
      if (fd != status_fd) close(fd);
  execv(path, argv);
  fail_in_child(status_fd, 1);
}

}  // namespace

Result<Child> start_child(const std::string& path, const std::vector<std::string>& argv,
                          ChildStdio stdio) {
  int status[2] = {-1, -1};
  if (pipe2(status, O_CLOEXEC) != 0) return Failure{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd status_read(status[0]), status_write(status[1]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int max_fd = max_open_fd();

  const pid_t pid = fork();
  if (pid == 0) exec_child(path.c_str(), args.data(), stdio, status_write.get(), max_fd);
  if (pid < 0) return Failure{std::string("fork: ") + std::strerror(errno)};
  status_write.reset();
  ExecFailure f;
  ssize_t n;
  do n = read(status_read.get(), &f, sizeof f);
  while (n < 0 && errno == EINTR);
  Child child(pid);
  if (n == static_cast<ssize_t>(sizeof f)) {
    child.reap(true);  // it never ran; the child has already exited
    // A failed exec is said as the system says it ("No such file or
    // directory"); the rarer failures name their step.
    return Failure{std::string(f.step == 0 ? "dup2: " : "") + std::strerror(f.error)};
  }
  return child;
}

}  // namespace util
