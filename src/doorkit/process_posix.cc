#include "doorkit/process_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "doorkit/signal_posix.h"
#include "doorkit/tty_posix.h"

namespace doorkit {
namespace {

bool is_runnable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

void sleep_a_little() {
  timespec ts{0, 10'000'000};
  nanosleep(&ts, nullptr);
}

int64_t mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

bool reap(pid_t pid, bool wait) {
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // not our child any more
  }
}

// The caller is gone: ask the child to end as a hang-up would, then insist.
void end_child(pid_t pid, int grace_ms) {
  kill(pid, SIGHUP);
  int64_t deadline = mono_ms() + grace_ms;
  while (mono_ms() < deadline) {
    if (reap(pid, false)) return;
    sleep_a_little();
  }
  kill(pid, SIGKILL);
  reap(pid, true);
}

// Waits for a child that has the line itself. A hang-up signal to the door
// (the host ending the node) is passed on.
void wait_direct(pid_t pid, int grace_ms) {
  for (;;) {
    if (hangup_signalled()) return end_child(pid, grace_ms);
    int status = 0;
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid || (r < 0 && errno != EINTR)) return;
  }
}

// Pumps bytes between the child's socket and the line until the child has
// ended and everything it wrote has been sent on. The line escapes 0xFF on
// the way out and undoes the escaping on the way in. Closes `child`.
void relay(pid_t pid, int child, Line& line, int grace_ms) {
  fcntl(child, F_SETFL, fcntl(child, F_GETFL) | O_NONBLOCK);
  const int line_fd = line.child_fd();
  std::string to_child;
  bool out_eof = false;    // the child closed its stdout
  bool in_closed = false;  // the child closed its stdin
  bool lost = false;
  uint8_t buf[4096];

  auto pass_output = [&]() -> bool {  // false: nothing more to read now
    ssize_t n = read(child, buf, sizeof buf);
    if (n > 0) {
      if (!line.write(buf, static_cast<size_t>(n))) lost = true;
      return !lost;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) out_eof = true;
    return false;
  };

  // Bytes the line decoded before the child started are the child's too;
  // polling the socket would not show them.
  long first = line.read(buf, sizeof buf, 0);
  if (first > 0) to_child.append(reinterpret_cast<char*>(buf), static_cast<size_t>(first));
  lost = first < 0;

  while (!lost) {
    if (hangup_signalled()) {
      lost = true;
      break;
    }
    if (reap(pid, false)) {
      while (!out_eof && pass_output()) {
      }
      break;
    }
    const bool want_input = to_child.empty() && !in_closed;
    pollfd fds[2] = {{-1, 0, 0}, {-1, 0, 0}};
    short child_events =
        static_cast<short>((out_eof ? 0 : POLLIN) | (to_child.empty() ? 0 : POLLOUT));
    if (child_events) fds[0] = {child, child_events, 0};
    if (want_input && line_fd >= 0) fds[1] = {line_fd, POLLIN, 0};
    // The timeout only bounds how late the child's exit is noticed: soon
    // after it closed its output, later when something else (a program it
    // started) still holds its end of the socket.
    int r = poll(fds, 2, out_eof || line_fd < 0 ? 10 : 200);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) continue;

    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!out_eof) pass_output();
      if (lost) break;
    }
    if (!to_child.empty() && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR))) {
      ssize_t n = send(child, to_child.data(), to_child.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        to_child.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        to_child.clear();
        in_closed = true;
      }
    }
    if (want_input && (line_fd < 0 || fds[1].revents)) {
      long n = line.read(buf, sizeof buf, 0);
      if (n < 0) {
        lost = true;
        break;
      }
      to_child.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
  }
  close(child);  // a child still running sees end of input at once
  if (lost) end_child(pid, grace_ms);
}

// The child's stderr: the door's own, unless that is closed or leads to the
// caller (a pty that is also stdin), where progress text would corrupt a
// transfer.
int stderr_for_child(const Line& line, int devnull) {
  if (fcntl(2, F_GETFD) == -1) return devnull;
  std::vector<int> fds = line.own_fds();
  fds.push_back(line.child_fd());
  fds.push_back(line.child_out_fd());
  for (int fd : fds)
    if (fd >= 0 && (fd == 2 || same_file(2, fd))) return devnull;
  return 2;
}

[[noreturn]] void exec_child(const char* path, char* const* argv, int in, int out, int err,
                             int status_fd, int max_fd) {
  // Only async-signal-safe calls from here on: the parent may have threads.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The door ignores SIGPIPE; a child expects the default.
  signal(SIGPIPE, SIG_DFL);
  // Lifted above 2 first, so placing one cannot overwrite another.
  int high[3] = {fcntl(in, F_DUPFD_CLOEXEC, 3), fcntl(out, F_DUPFD_CLOEXEC, 3),
                 fcntl(err, F_DUPFD_CLOEXEC, 3)};
  for (int i = 0; i < 3; ++i)
    if (high[i] < 0 || dup2(high[i], i) < 0) {
      int e = errno;
      ssize_t ignored = write(status_fd, &e, sizeof e);
      (void)ignored;
      _exit(127);
    }
  // Nothing else the door holds (drop files, the sysop's terminal, the
  // line's own socket in relay mode) reaches the program.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd <= max_fd; ++fd)
      if (fd != status_fd) close(fd);
  execv(path, argv);
  int e = errno;
  ssize_t ignored = write(status_fd, &e, sizeof e);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return is_runnable(name) ? name : "";
  if (is_runnable("./" + name)) return "./" + name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_runnable(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

bool PosixProcessRunner::run(const std::vector<std::string>& argv, Line& line) {
  if (argv.empty()) return false;
  std::string path = find_program(argv[0]);
  if (path.empty()) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const bool relayed = line.child_needs_relay();
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int pair[2] = {-1, -1};
  int status[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {devnull, pair[0], pair[1], status[0], status[1]})
      if (fd >= 0) close(fd);
  };
  if (devnull < 0 || pipe2(status, O_CLOEXEC) != 0 ||
      (relayed && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)) {
    close_all();
    return false;
  }

  int in = devnull, out = devnull;
  if (relayed) {
    in = out = pair[1];
  } else if (!line.is_local() && line.child_fd() >= 0) {
    in = line.child_fd();
    out = line.child_out_fd() >= 0 ? line.child_out_fd() : in;
  }
  int err = stderr_for_child(line, devnull);

  // A child expects blocking descriptors; the host may have left the line
  // non-blocking. Put back afterwards exactly what was there.
  std::vector<std::pair<int, int>> saved_flags;
  if (!relayed)
    for (int fd : std::set<int>{in, out}) {
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0 && (fl & O_NONBLOCK)) {
        saved_flags.emplace_back(fd, fl);
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      }
    }

  rlimit lim{};
  int max_fd = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                   ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536))
                   : 65536;

  pid_t pid = fork();
  if (pid == 0) exec_child(path.c_str(), args.data(), in, out, err, status[1], max_fd);

  bool started = false;
  if (pid > 0) {
    close(status[1]);
    status[1] = -1;
    if (relayed) {
      close(pair[1]);
      pair[1] = -1;
    }
    int child_errno = 0;
    ssize_t n;
    do n = read(status[0], &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      reap(pid, true);  // exec failed; the child has already exited
    } else {
      started = true;
      if (relayed) {
        line.set_binary(true);
        relay(pid, pair[0], line, grace_ms_);
        pair[0] = -1;
        line.set_binary(false);
      } else {
        wait_direct(pid, grace_ms_);
      }
    }
  }
  for (auto [fd, fl] : saved_flags) fcntl(fd, F_SETFL, fl);
  close_all();
  return started;
}

}  // namespace doorkit
