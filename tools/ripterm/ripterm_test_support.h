// The host's end of a line to a Terminal running in a thread, for tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ripterm/terminal.h"
#include "support/temp_dir.h"

namespace ripterm::testing {

using testsupport::TempDir;

class HostEnd {
 public:
  explicit HostEnd(Options options) : terminal_(std::move(options)) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    term_fd_ = sv[0];
    host_fd_ = sv[1];
    thread_ = std::thread([this] { terminal_.run(term_fd_); });
  }
  ~HostEnd() { hang_up(); }
  HostEnd(const HostEnd&) = delete;
  HostEnd& operator=(const HostEnd&) = delete;

  int fd() const { return host_fd_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(host_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Up to `n` bytes; fewer only when the terminal stays quiet for
  // `quiet_ms` or closes the line.
  std::string read(size_t n, int quiet_ms = 10000) {
    std::string got;
    while (got.size() < n) {
      pollfd p{host_fd_, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) break;
      char buf[4096];
      const ssize_t r = ::read(host_fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // True when the terminal has closed its end.
  bool at_eof(int quiet_ms = 10000) {
    pollfd p{host_fd_, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) return false;
    char c;
    return ::read(host_fd_, &c, 1) == 0;
  }

  // Ends the session: the terminal sees EOF and run() returns.
  const Results& hang_up() {
    if (host_fd_ >= 0) {
      close(host_fd_);
      host_fd_ = -1;
    }
    if (thread_.joinable()) thread_.join();
    if (term_fd_ >= 0) {
      bool closed_by_script = false;
      for (const LogEntry& e : terminal_.results().log) {
        closed_by_script |= e.kind == LogEntry::Kind::kClosed;
      }
      if (!closed_by_script) close(term_fd_);
      term_fd_ = -1;
    }
    return terminal_.results();
  }

  Terminal& terminal() { return terminal_; }

 private:
  Terminal terminal_;
  int term_fd_ = -1;
  int host_fd_ = -1;
  std::thread thread_;
};

}  // namespace ripterm::testing
