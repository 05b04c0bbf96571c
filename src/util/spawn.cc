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
#include <string_view>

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

[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp,
                             ChildStdio stdio, int status_fd, int max_fd) {
  // Only async-signal-safe calls from here on: the parent may have threads.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A parent that ignores SIGPIPE must not pass that on; a child expects the
  // default.
  signal(SIGPIPE, SIG_DFL);
  const int wanted[5] = {stdio.in, stdio.out, stdio.err, stdio.extra[0], stdio.extra[1]};
  const int count = stdio.extra[1] >= 0 ? 5 : stdio.extra[0] >= 0 ? 4 : 3;
  // Lifted above every target first, so placing one cannot overwrite another.
  int high[5] = {-1, -1, -1, -1, -1};
  for (int i = 0; i < count; ++i)
    if (wanted[i] < 0 || (high[i] = fcntl(wanted[i], F_DUPFD_CLOEXEC, count)) < 0)
      fail_in_child(status_fd, 0);
  for (int i = 0; i < count; ++i)
    if (dup2(high[i], i) < 0) fail_in_child(status_fd, 0);
  // Nothing else the parent holds reaches the program; the status pipe
  // closes on exec, which tells the parent the exec worked.
  if (close_range(static_cast<unsigned>(count), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = count; fd <= max_fd; ++fd)
      if (fd != status_fd) close(fd);
  if (envp != nullptr)
    execve(path, argv, envp);
  else
    execv(path, argv);
  fail_in_child(status_fd, 1);
}

// The parent's environment with `extra` ("NAME=value") set over it.
std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra)
      replaced = replaced || std::string_view(x).substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

Result<Child> start_child(const std::string& path, const std::vector<std::string>& argv,
                          ChildStdio stdio, const std::vector<std::string>& env) {
  int status[2] = {-1, -1};
  if (pipe2(status, O_CLOEXEC) != 0) return Failure{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd status_read(status[0]), status_write(status[1]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Built before the fork: the child may only make async-signal-safe calls.
  const std::vector<std::string> merged = env.empty() ? env : merged_environment(env);
  std::vector<char*> envp;
  envp.reserve(merged.size() + 1);
  for (const auto& e : merged) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int max_fd = max_open_fd();

  const pid_t pid = fork();
  if (pid == 0)
    exec_child(path.c_str(), args.data(), env.empty() ? nullptr : envp.data(), stdio,
               status_write.get(), max_fd);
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
