// cpu_of: runs COMMAND and writes the CPU time it used (user plus system,
// in microseconds) to FILE. /usr/bin/time prints hundredths of a second,
// too coarse for a figure of a few microseconds per icon.
//   cpu_of FILE -- COMMAND [ARGS...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: cpu_of FILE -- COMMAND [ARGS...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage use{};
  while (wait4(pid, &status, 0, &use) < 0)
    if (errno != EINTR) return 127;
  const long long us = (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1000000LL +
                       use.ru_utime.tv_usec + use.ru_stime.tv_usec;
  if (std::FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%lld\n", us);
    std::fclose(f);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
