// Sockets the tests need beside a socketpair: a TCP listener on loopback,
// such as a BBS daemon leaves behind in the doors it starts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace testsupport
