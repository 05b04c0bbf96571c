// SENDFILE <port> @<list>: sends the listed files to the caller with sz.
#include <fcntl.h>
#include <sys/stat.h>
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
  for (const std::string& sz : candidates) {
    std::vector<std::string> cmd = sendfile::sz_command(sz, files);
    std::vector<char*> cargv;
    for (std::string& a : cmd) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    if (errno != ENOENT) break;
  }
  std::fprintf(stderr, "SENDFILE: cannot run %s: %s\n", candidates.front().c_str(),
               std::strerror(errno));
  return 127;
}
