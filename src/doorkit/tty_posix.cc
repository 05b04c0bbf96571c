#include "doorkit/tty_posix.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace doorkit {
namespace {

// A fixed table, because a signal handler reads it: no allocation, and each
// slot is published by its `fd` only after its modes are written.
struct Slot {
  std::atomic<int> fd{-1};
  termios modes{};
};
constexpr int kSlots = 8;
Slot g_slots[kSlots];

}  // namespace

bool register_tty_restore(int fd, const termios& saved) {
  for (auto& s : g_slots) {
    int expected = -1;
    // Claim with a marker first so the handler never sees half-written modes.
    if (s.fd.compare_exchange_strong(expected, -2)) {
      s.modes = saved;
      s.fd.store(fd);
      return true;
    }
  }
  return false;
}

void unregister_tty_restore(int fd) {
  for (auto& s : g_slots) {
    int expected = fd;
    if (s.fd.compare_exchange_strong(expected, -1)) return;
  }
}

void restore_registered_ttys() {
  int saved_errno = errno;
  for (auto& s : g_slots) {
    int fd = s.fd.load();
    if (fd >= 0) tcsetattr(fd, TCSANOW, &s.modes);
  }
  errno = saved_errno;
}

util::Status RawTty::make_raw(int fd, bool serial) {
  restore();
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return util::Failure{std::strerror(errno)};
  termios raw = saved;
  cfmakeraw(&raw);
  if (serial) {
    raw.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    raw.c_cflag |= CS8 | CREAD;
  }
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  // Register before changing anything, so a signal in between still finds
  // the modes to put back.
  register_tty_restore(fd, saved);
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    unregister_tty_restore(fd);
    return util::Failure{std::strerror(e)};
  }
  fd_ = fd;
  saved_ = saved;
  return util::ok();
}

void RawTty::restore() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  unregister_tty_restore(fd_);
  fd_ = -1;
}

}  // namespace doorkit
