// SENDFILE <port> @<list>: sends the listed files to the caller with sz.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sendfile/sendfile.h"

namespace {

// Points fd 2 away from the caller's line before anything is written to it,
// so neither our messages nor sz's reach the caller's screen.
void settle_stderr() {
  const char* log = std::getenv("GLYPHKPR_SENDFILE_LOG");
  const bool log_requested = log != nullptr && *log != '\0';
  const sendfile::StderrPlan plan = sendfile::plan_stderr(
      sendfile::identify_fd(0), sendfile::identify_fd(1), sendfile::identify_fd(2), log_requested);
  int fd = -1;
  if (plan == sendfile::StderrPlan::kLog) {
    fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      // No log after all: fall back to what we would do without one.
      if (sendfile::plan_stderr(sendfile::identify_fd(0), sendfile::identify_fd(1),
                                sendfile::identify_fd(2), false) == sendfile::StderrPlan::kKeep) {
        return;
      }
    }
  } else if (plan == sendfile::StderrPlan::kKeep) {
    return;
  }
  if (fd < 0) fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    close(2);
    return;
  }
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  } else {
    // open() handed us fd 2 itself (it was closed); keep it across exec.
    fcntl(2, F_SETFD, 0);
  }
}

bool read_whole_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A file sz can open and send: readable and regular (no directories, no
// devices that would block or never end).
bool sendable(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return ok;
}

// The program a name stands for: as given when it holds a slash, else the
// first executable of that name on PATH. "" when there is none.
std::string find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// On a terminal line (a BBS's pty), sz ends by flushing its terminal, which
// throws away whatever of its output the other side has not read yet: its
// closing "OO" among it, and a receiver then waits out its timeouts. So sz
// gets a socket instead and its bytes are passed on from here; the line is
// already in raw mode, set by the door.
int run_relayed(const std::string& program, std::vector<std::string> cmd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 127;
  std::vector<char*> cargv;
  for (std::string& a : cmd) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    execv(program.c_str(), cargv.data());
    _exit(127);
  }
  close(sv[1]);
  signal(SIGPIPE, SIG_IGN);
  const int child = sv[0];
  bool line_open = true;
  char buf[8192];
  for (;;) {
    pollfd p[2] = {{child, POLLIN, 0}, {0, POLLIN, 0}};
    if (poll(p, line_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) {
      ssize_t n = read(child, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // sz is done and all it wrote has been passed on
      if (!write_all(1, buf, static_cast<size_t>(n))) {
        kill(pid, SIGHUP);  // the caller is gone
        break;
      }
    }
    if (line_open && p[1].revents) {
      ssize_t n = read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The caller hung up. sz would take an end of input for a slow
        // receiver and retry for minutes while the door waits for it.
        kill(pid, SIGHUP);
        break;
      }
      if (!write_all(child, buf, static_cast<size_t>(n))) break;
    }
  }
  close(child);
  // A sender that ignores the hang-up gets a few seconds, then is killed.
  int status = 0;
  for (int waited_ms = 0;; waited_ms += 50) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (waited_ms == 3000) kill(pid, SIGKILL);
    usleep(50'000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  settle_stderr();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto request = sendfile::parse_command_line(args);
  if (!request) {
    std::fprintf(stderr, "usage: SENDFILE <port> @<listfile> | <file>...\n");
    return 1;
  }

  std::vector<std::string> named = request->files;
  for (const std::string& list : request->lists) {
    std::string text;
    if (!read_whole_file(list, text)) {
      std::fprintf(stderr, "SENDFILE: cannot read list %s: %s\n", list.c_str(),
                   std::strerror(errno));
      return 1;
    }
    for (std::string& p : sendfile::parse_list(text)) named.push_back(std::move(p));
  }

  std::vector<std::string> files;
  for (const std::string& path : named) {
    if (sendable(path)) {
      files.push_back(path);
    } else {
      std::fprintf(stderr, "SENDFILE: skipping %s: not a readable file\n", path.c_str());
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "SENDFILE: nothing to send\n");
    return 1;
  }

  const char* override_sz = std::getenv("GLYPHKPR_SZ");
  std::vector<std::string> candidates;
  if (override_sz != nullptr && *override_sz != '\0') {
    candidates = {override_sz};
  } else {
    // Some systems install lrzsz's sender as lsz.
    candidates = {"sz", "lsz"};
  }
  const bool terminal_line = isatty(0) || isatty(1);
  for (const std::string& sz : candidates) {
    std::vector<std::string> cmd = sendfile::sz_command(sz, files);
    if (terminal_line) {
      std::string program = find_on_path(sz);
      if (program.empty()) continue;
      return run_relayed(program, cmd);
    }
    std::vector<char*> cargv;
    for (std::string& a : cmd) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    if (errno != ENOENT) break;
  }
  if (terminal_line) errno = ENOENT;
  std::fprintf(stderr, "SENDFILE: cannot run %s: %s\n", candidates.front().c_str(),
               std::strerror(errno));
  return 127;
}
