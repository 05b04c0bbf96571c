#include "door_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2e {

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed open ends up here too, because the stream stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives "", the same as an empty one; file_exists tells them apart.
  s << in.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::string door32(int comm_type, int handle, int minutes, int emulation, const std::string& bbs_id,
                   int node) {
  std::ostringstream s;
  s << comm_type << "\n"
    << handle << "\n"
    << "38400\n"
    << bbs_id << "\n"
    << "1\nTest Caller\ntester\n20\n"
    << minutes << "\n"
    << emulation << "\n"
    << node << "\n";
  return s.str();
}

std::string door_sys(const std::string& port, const std::string& user, const std::string& town,
                     int seconds, int minutes) {
  std::vector<std::string> lines(52, "0");
  lines[0] = port;
  lines[1] = "38400";
  lines[2] = "8";
  lines[3] = "1";
  for (int i = 4; i < 8; ++i) lines[i] = "Y";
  lines[8] = "Test BBS";
  lines[9] = user;
  lines[10] = town;
  lines[14] = "20";
  lines[16] = "01/01/99";
  lines[17] = std::to_string(seconds);
  lines[18] = std::to_string(minutes);
  lines[19] = "GR";
  lines[20] = "23";
  lines[21] = "Y";
  std::string text;
  for (const std::string& l : lines) text += l + "\r\n";
  return text;
}

std::string build_dir() { return GLYPHKPR_BUILD_DIR; }
std::string door_binary() { return build_dir() + "/glyphkpr"; }

pid_t start_door(const DoorRun& run) {
  // Everything the child needs is built before fork(): the test may have
  // threads running, and only async-signal-safe calls are allowed after it.
  std::vector<std::string> argv_s = {run.program.empty() ? door_binary() : run.program};
  argv_s.insert(argv_s.end(), run.args.begin(), run.args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!run.env.count(key)) env_s.push_back(kv);
  }
  for (const auto& [k, v] : run.env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    int in = run.stdin_fd >= 0 ? run.stdin_fd : devnull;
    int out = run.stdout_fd >= 0 ? run.stdout_fd : devnull;
    int err = run.stderr_fd >= 0 ? run.stderr_fd
              : run.stderr_path.empty()
                  ? devnull
                  : open(run.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (run.session_leader) {
      setsid();
      ioctl(in, TIOCSCTTY, 0);
    }
    int keep = run.keep_fd;
    if (keep >= 0 && run.keep_as >= 0 && run.keep_as != keep) {
      // Out of the way of 0-2 and of the number it is to have.
      keep = fcntl(keep, F_DUPFD, 64);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (keep >= 0 && run.keep_as >= 0) {
      dup2(keep, run.keep_as);
      keep = run.keep_as;
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep) close(fd);
    if (run.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(run.uid)) != 0 ||
                         setuid(static_cast<uid_t>(run.uid)) != 0))
      _exit(125);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(126);
    // A BBS starts its door with the default actions; the shell running the
    // tests may have left these two ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int wait_door(pid_t pid, int limit_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    }
    // Zero means still running; an error such as an already reaped pid gives -1.
    if (r < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // Reaps the killed child; the result is 137 whatever this status says.
      waitpid(pid, &status, 0);
      return 128 + SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace e2e
