// One caller's call, end to end: the real door binary on a real line (a
// socketpair as a DOOR32.SYS socket, or a pty as a stdio launch) against
// the simulated RIPscrip terminal.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "door_process.h"
#include "ripterm/terminal.h"

namespace e2e {

enum class LineKind { kSocket, kPty };

struct Call {
  ripterm::Options terminal;  // cache_dir defaults to <dir>/cache
  LineKind line = LineKind::kSocket;
  int minutes = 60;
  int emulation = 3;  // DOOR32.SYS: 3 RIP (the kit treats it as ANSI too)
  std::string bbs_id = "Test BBS 1.0";
  std::string drop_file;  // replaces the DOOR32.SYS written by default
  std::string drop_name = "door32.sys";
  std::map<std::string, std::string> env;
  std::string icons;  // icon path argument; default <dir>/icons
  int limit_s = 120;  // the door is killed after this long
};

struct CallResult {
  int exit_code = -1;
  ripterm::Results terminal;
  std::string screen;  // the sysop's screen as the door left it before its end
  std::string errors;  // the door's standard error
};

// Places the call in `dir` (node/, icons/ and cache/ are made when missing).
CallResult place_call(const TempDir& dir, Call call);

// Count of non-overlapping occurrences.
size_t count(const std::string& haystack, const std::string& needle);

}  // namespace e2e
