#include "ripterm/launch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace ripterm {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string door32_text(int handle) {
  const char* const lines[] = {
      nullptr,        // comm type: 2 telnet socket, 0 stdin/stdout
      nullptr,        // handle
      "38400",        // baud
      "RIPTERM 1.0",  // BBS id
      "1",            // user record
      "Demo Caller",  // real name
      "Demo Caller",  // handle
      "100",          // security level
      "60",           // minutes left
      "3",            // emulation: RIP
      "1",            // node
  };
  std::string text;
  for (size_t i = 0; i < std::size(lines); ++i) {
    if (i == 0) {
      text += handle < 0 ? "0" : "2";
    } else if (i == 1) {
      text += std::to_string(handle < 0 ? 0 : handle);
    } else {
      text += lines[i];
    }
    text += "\r\n";
  }
  return text;
}

void write_door32(const std::string& dir, int handle) {
  const std::string path = dir + "/DOOR32.SYS";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write " + path);
  const std::string text = door32_text(handle);
  std::fwrite(text.data(), 1, text.size(), f);
  if (std::fclose(f) != 0) fail("cannot write " + path);
}

Child spawn_on_socket(const std::vector<std::string>& argv, const std::string& door32_dir) {
  if (argv.empty()) throw std::runtime_error("no command");
  if (!door32_dir.empty()) write_door32(door32_dir, kDoorSocketFd);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  std::vector<char*> args = c_argv(argv);
  Child c;
  c.pid = fork();
  if (c.pid < 0) fail("fork");
  if (c.pid == 0) {
    // The copy dup2 makes is inherited; the original end keeps its
    // close-on-exec. An end already at the wanted fd is cleared by hand.
    close(sv[0]);
    if (sv[1] == kDoorSocketFd) {
      fcntl(sv[1], F_SETFD, 0);
    } else {
      dup2(sv[1], kDoorSocketFd);
    }
    execvp(args[0], args.data());
    _exit(127);
  }
  close(sv[1]);
  c.line = sv[0];
  return c;
}

Child spawn_on_pty(const std::vector<std::string>& argv, const std::string& door32_dir) {
  if (argv.empty()) throw std::runtime_error("no command");
  if (!door32_dir.empty()) write_door32(door32_dir, -1);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) fail("posix_openpt");
  if (grantpt(master) != 0 || unlockpt(master) != 0) fail("grantpt");
  const char* name = ptsname(master);
  if (name == nullptr) fail("ptsname");
  // Opened here, before the fork, so the slave side is never seen closed
  // (a master reads EIO then) between the fork and the child's exec.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) fail(std::string("open ") + name);
  struct winsize ws {};
  ws.ws_row = 25;
  ws.ws_col = 80;
  ioctl(master, TIOCSWINSZ, &ws);
  std::vector<char*> args = c_argv(argv);
  Child c;
  c.pid = fork();
  if (c.pid < 0) fail("fork");
  if (c.pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(slave);
  c.line = master;
  return c;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ripterm
