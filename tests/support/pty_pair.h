// A pseudo-terminal for tests that stand a terminal in for the caller's line
// or the sysop's screen: the test holds the master, the code under test the
// slave.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testsupport {

struct PtyPair {
  int master = -1;
  int slave = -1;
  std::string path;  // the slave's device

  explicit PtyPair(bool cloexec = false) {
    const int extra = cloexec ? O_CLOEXEC : 0;
    master = posix_openpt(O_RDWR | O_NOCTTY | extra);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      throw std::runtime_error("cannot open a pty");
    path = ptsname(master);
    slave = open(path.c_str(), O_RDWR | O_NOCTTY | extra);
    if (slave < 0) throw std::runtime_error("cannot open " + path);
  }
  ~PtyPair() {
    close_slave();
    close_master();
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  void close_master() {
    if (master >= 0) close(master);
    master = -1;
  }
  void close_slave() {
    if (slave >= 0) close(slave);
    slave = -1;
  }
};

}  // namespace testsupport
