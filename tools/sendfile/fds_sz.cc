// A stand-in for sz in tests: writes the numbers of the descriptors it was
// started with, as "[0 1 2]", to its stdout, which is the relay to the line.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 1;
  std::vector<int> fds;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(d)) fds.push_back(fd);
  }
  closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out = "[";
  for (size_t i = 0; i < fds.size(); ++i) out += (i ? " " : "") + std::to_string(fds[i]);
  out += "]";
  return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
}
