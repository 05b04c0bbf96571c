// Starting the real glyphkpr binary for end-to-end tests: a temporary BBS
// node (drop file, icon directory), the door's process with a chosen line,
// and its exit status.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace e2e {

// A temporary directory removed when the object goes.
using TempDir = testsupport::TempDir;

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// DOOR32.SYS text (LF line ends, as Linux BBSes write it).
std::string door32(int comm_type, int handle, int minutes = 60, int emulation = 3,
                   const std::string& bbs_id = "Test BBS 1.0", int node = 1);

// The 52-line DOOR.SYS (CR LF) of a call on `port` ("COM1:"; "COM0:" for a
// call at the BBS's own keyboard), with the time left on lines 18 and 19.
std::string door_sys(const std::string& port, const std::string& user, const std::string& town,
                     int seconds, int minutes);

struct DoorRun {
  std::string program;                     // "" : the door itself
  std::vector<std::string> args;           // after argv[0]
  std::map<std::string, std::string> env;  // added to the environment
  int keep_fd = -1;                        // descriptor the door inherits under the same number
  int keep_as = -1;                        // ... or under this number instead
  // The door leads a session of its own whose controlling terminal is its
  // stdin (a pty), as a BBS that opens a pty for its door makes it.
  bool session_leader = false;
  int stderr_fd = -1;       // stderr on this descriptor, before stderr_path
  int stdin_fd = -1;        // -1: /dev/null
  int stdout_fd = -1;       // -1: /dev/null
  std::string cwd;          // "" : the test's own
  std::string stderr_path;  // "" : /dev/null
  // The door runs as this user and group (root only: another user, such as
  // nobody, that the files of the test may shut out); -1: the test's own.
  int uid = -1;
};

// Path of the binary under test (the build tree's glyphkpr).
std::string door_binary();
std::string build_dir();

pid_t start_door(const DoorRun& run);
// Waits for the door; kills it after `limit_s` seconds so a test never hangs.
// Returns the exit code, or 128 + signal.
int wait_door(pid_t pid, int limit_s = 120);

}  // namespace e2e
