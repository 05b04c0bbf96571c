// One caller's call, end to end: the real door binary on a real line (a
// socketpair as a DOOR32.SYS socket, or a pty as a stdio launch) against
// the simulated RIPscrip terminal. A pty can also stand for a serial port:
// the DOOR32.SYS serial handle.
#pragma once

#include <sys/stat.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "door_process.h"
#include "ripterm/terminal.h"
#include "support/faulty_line.h"

namespace e2e {

enum class LineKind { kSocket, kPty, kSerial };

struct Call {
  ripterm::Options terminal;  // cache_dir defaults to <dir>/cache
  // What is started in the door's place (a script that puts the door in a
  // namespace or a jail, say); "": the door itself.
  std::string program;
  LineKind line = LineKind::kSocket;
  int minutes = 60;
  int emulation = 3;  // DOOR32.SYS: 3 RIP (the kit treats it as ANSI too)
  std::string bbs_id = "Test BBS 1.0";
  int node = 1;           // DOOR32.SYS line 11
  std::string drop_file;  // replaces the DOOR32.SYS written by default
  std::string drop_name = "door32.sys";
  std::string drop_at;  // where the drop file is written; default <dir>/node/<drop_name>
  std::map<std::string, std::string> env;
  std::optional<std::string> icons;     // icon path argument; default <dir>/icons
  std::optional<std::string> drop_arg;  // drop path argument; default <dir>/node
  int limit_s = 120;                    // the door is killed after this long
  // Cuts the line, as a carrier loss, once the door has put `cut_after`
  // bytes on the wire after the first `cut_mark` (counted from the start
  // when the mark is empty). A relay between the door and the terminal does
  // it; the terminal then sees the line end.
  std::optional<size_t> cut_after;
  std::string cut_mark;
  // With cut_after: at that point the door is sent this signal instead of
  // losing its line, and the line stays until the door ends. `at_signal`
  // runs just before it is sent.
  int signal = 0;
  std::function<void()> at_signal;
  // A faulty line (bit flips, a drop, a stall, a pace) between the door and
  // the terminal, instead of a cut; a socket or a pty (not a serial) line.
  std::optional<testsupport::Faults> faults;
  // SO_SNDBUF of the door's end of a socket line; 0: the kernel's.
  int door_sndbuf = 0;
  // A socket line is a TCP connection over loopback instead of a socketpair.
  bool tcp = false;
  // On a socket line the terminal is a telnet client; false: a raw wire.
  bool telnet_client = true;
  // Called with the door's process id as soon as it has started.
  std::function<void(pid_t)> started;
  // The door runs as this user (DoorRun::uid); -1: the test's own.
  int uid = -1;
};

struct CallResult {
  int exit_code = -1;
  ripterm::Results terminal;
  std::string screen;        // the sysop's screen as the door left it before its end
  std::string errors;        // the door's standard error
  std::string log;           // the call log (GLYPHKPR_LOG, a private file by default)
  std::string drop_written;  // the drop file as the call wrote it
  bool cut = false;          // the relay cut the line (or sent the signal) before the door ended
  testsupport::FaultStats fault_stats;  // with Call::faults
  int64_t door_ms = 0;                  // from the door's start to its end, for people
  // A pty line without a cut: the caller's tty modes before the door
  // started and after it ended.
  std::optional<termios> line_modes_before, line_modes_after;
};

// Places the call in `dir` (node/, icons/ and cache/ are made when missing).
CallResult place_call(const TempDir& dir, Call call);

// Count of non-overlapping occurrences.
size_t count(const std::string& haystack, const std::string& needle);

// A master set that needs a transfer: in <dir>/icons five icons, in
// <dir>/cache one of them current, two at another size and the rest (and
// the farewell icon, copied in by the door) absent.
struct MixedSet {
  std::map<std::string, std::string> master;  // name -> bytes, the farewell icon included
  std::vector<std::string> queue;             // what the survey queues, in its order
};
MixedSet stage_stale_set(const TempDir& dir);

// What a call may leave in <dir> however it ended: the drop file as it was
// or whole again (same line count, the time line a number), files.lst absent
// or the full list of `queue`, and no stray file (a temporary one, say) in
// the node or icon directory. Returns the faults found, empty when none.
struct Remains {
  std::string drop_before;  // the drop file as written for the call
  std::string drop_name = "door32.sys";
  size_t time_line = 9;  // 1-based
  std::string icon_dir;  // with its closing slash; default <dir>/icons/
  std::vector<std::string> queue;
  std::vector<std::string> icons;  // names the icon directory may hold besides files.lst
};
std::vector<std::string> check_remains(const TempDir& dir, const Remains& r);

// Every entry below `root` (relative path -> type, size and modification
// time), for seeing what a run wrote.
std::map<std::string, std::string> snapshot_tree(const std::string& root);

}  // namespace e2e
