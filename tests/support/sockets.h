// Sockets the tests stand in for a caller's connection with: a socketpair,
// a TCP connection over loopback as a BBS daemon hands a caller's over, and
// the TCP listener such a daemon leaves behind in the doors it starts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <stdexcept>

namespace testsupport {

// A TCP socket listening on a free loopback port, without close-on-exec so
// a child inherits it. `bound`, when given, receives its address.
inline int loopback_listener(sockaddr_in* bound = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("listen");
  }
  if (bound) *bound = addr;
  return fd;
}

// Both ends of a stream socketpair in `sv`; `flags` (SOCK_CLOEXEC) goes to
// both.
inline void socket_pair(int sv[2], int flags = 0) {
  if (socketpair(AF_UNIX, SOCK_STREAM | flags, 0, sv) != 0) throw std::runtime_error("socketpair");
}

// A TCP connection over loopback: the end a daemon accepted, and the
// caller's end that connected to it. `flags` (SOCK_CLOEXEC) goes to both.
struct LoopbackConnection {
  int accepted = -1;
  int connected = -1;
};
inline LoopbackConnection loopback_connection(int flags = 0) {
  sockaddr_in addr{};
  const int listener = loopback_listener(&addr);
  const int connected = socket(AF_INET, SOCK_STREAM | flags, 0);
  const bool ok =
      connected >= 0 && connect(connected, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int accepted = ok ? accept4(listener, nullptr, nullptr, flags) : -1;
  close(listener);
  if (accepted < 0) {
    if (connected >= 0) close(connected);
    throw std::runtime_error("loopback connection");
  }
  return {accepted, connected};
}

// A caller's connection for the length of a test: [0] the end the code
// under test holds as its line, [1] the far end, where the test plays the
// caller. Both are closed with it; an end a test closes itself it sets to
// -1 here.
struct SocketPair {
  int fd[2] = {-1, -1};

  // `tcp`: a TCP connection over loopback, the line's end the accepted one.
  explicit SocketPair(bool tcp = false) { open(tcp); }
  ~SocketPair() { close_both(); }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  int& operator[](size_t i) { return fd[i]; }
  int* begin() { return fd; }
  int* end() { return fd + 2; }

  // A fresh connection in place of this one.
  void reopen(bool tcp = false) {
    close_both();
    open(tcp);
  }

 private:
  void open(bool tcp) {
    if (!tcp) {
      socket_pair(fd);
      return;
    }
    const LoopbackConnection c = loopback_connection();
    fd[0] = c.accepted;
    fd[1] = c.connected;
  }
  void close_both() {
    for (int& end : fd) {
      if (end >= 0) close(end);
      end = -1;
    }
  }
};

}  // namespace testsupport
