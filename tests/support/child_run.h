// Running a program under test as a host would: the line on its stdin and
// stdout, its stderr where asked, nothing else of the test's inherited; and
// whole files written and read back. For tests that start SENDFILE and the
// like as real processes.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

using ChildEnv = std::map<std::string, std::string>;

// Starts argv with fd 0 and 1 on `line` and fd 2 on `err` (-1: /dev/null)
// in `cwd`. Environment entries with an empty value are removed. `prepare`,
// when given, runs in the child first (with `arg`); a non-zero result is the
// child's exit status.
inline pid_t spawn(const std::vector<std::string>& argv, int line, int err,
                   const std::filesystem::path& cwd, const ChildEnv& env,
                   int (*prepare)(const std::filesystem::path&) = nullptr,
                   const std::filesystem::path& arg = {}) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (prepare != nullptr)
    if (const int status = prepare(arg); status != 0) _exit(status);
  if (err < 0) err = open("/dev/null", O_WRONLY);
  dup2(line, 0);
  dup2(line, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 256; ++fd) close(fd);
  if (chdir(cwd.c_str()) != 0) _exit(126);
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      unsetenv(k.c_str());
    } else {
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  execvp(cargv[0], cargv.data());
  _exit(127);
}

// The exit status as a shell shows it: the code, or 128 + the signal.
inline int status_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status_of(status);
}

}  // namespace testsupport
