// The relay a host runs between a door's line (a pty master, or a socket)
// and the caller's socket, as a BBS does between the two.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string_view>

namespace testsupport {

// All of `bytes` to `fd`, a socket without SIGPIPE; false once the other
// side is gone.
inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// What a host does on the way. Each `from_` hook gets one read's bytes and
// passes on what it will with `pass` (send_all to the other side); false
// from a hook ends the relay at once. Without a hook the bytes go on as
// read, and a side that can no longer be written to ends the relay.
struct RelayHooks {
  using Pass = std::function<bool(std::string_view)>;
  std::function<bool(std::string_view bytes, const Pass& pass)> from_door;
  std::function<bool(std::string_view bytes, const Pass& pass)> from_caller;
  // Asked before each round; false ends the relay.
  std::function<bool()> before_round;
  // Asked as each round starts and again before the caller's bytes are
  // read: whether the caller's side is the host's to read at all. A round
  // in which it is not, and in which `quiet_ms` pass without a byte from
  // the door, ends the relay: the door's last bytes are out.
  std::function<bool()> read_caller;
  int quiet_ms = -1;
};

// Passes bytes both ways until either side ends (EIO on a pty master once
// the door and its children are gone) or a hook ends it. Closes neither:
// how each side is put down is the host's business.
inline void relay(int door, int caller, const RelayHooks& hooks = {}) {
  const RelayHooks::Pass to_caller = [caller](std::string_view b) { return send_all(caller, b); };
  const RelayHooks::Pass to_door = [door](std::string_view b) { return send_all(door, b); };
  char buf[4096];
  for (;;) {
    if (hooks.before_round && !hooks.before_round()) break;
    const bool reading = !hooks.read_caller || hooks.read_caller();
    pollfd p[2] = {{door, POLLIN, 0}, {caller, static_cast<short>(reading ? POLLIN : 0), 0}};
    const int r = poll(p, 2, hooks.quiet_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r == 0 && !reading)) break;
    if (p[0].revents) {
      const ssize_t n = read(door, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view bytes(buf, static_cast<size_t>(n));
      if (!(hooks.from_door ? hooks.from_door(bytes, to_caller) : to_caller(bytes))) break;
    }
    if (p[1].revents && (!hooks.read_caller || hooks.read_caller())) {
      const ssize_t n = read(caller, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view bytes(buf, static_cast<size_t>(n));
      if (!(hooks.from_caller ? hooks.from_caller(bytes, to_door) : to_door(bytes))) break;
    }
  }
}

}  // namespace testsupport
