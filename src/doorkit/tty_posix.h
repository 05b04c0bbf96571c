// Terminal modes the kit changes, and the promise to put them back: on
// release, on destruction, and when the process dies by a signal it does not
// handle (see signal_posix.h).
#pragma once

#include <termios.h>

#include "util/result.h"

namespace doorkit {

// Remembers `saved` as the modes to put back on `fd` if the process is killed
// by a fatal signal. At most a few terminals are held; returns false when the
// list is full (the modes are then only restored on a normal exit).
bool register_tty_restore(int fd, const termios& saved);
void unregister_tty_restore(int fd);
// Puts back every registered terminal. Async-signal-safe.
void restore_registered_ttys();

// Puts a terminal into raw mode (cfmakeraw: no echo, no line editing, no
// signals from keys, no output processing, 8 bits) and restores it later.
class RawTty {
 public:
  RawTty() = default;
  ~RawTty() { restore(); }
  RawTty(const RawTty&) = delete;
  RawTty& operator=(const RawTty&) = delete;

  // Fails with the system's reason when `fd` is not a terminal. `serial`
  // also forces 8N1 with the receiver on and keeps the line speed.
  util::Status make_raw(int fd, bool serial = false);
  // Puts the saved modes back; does nothing when nothing was changed.
  void restore();
  bool active() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  termios saved_{};
};

}  // namespace doorkit
