// Starting a door on a line that the terminal then plays on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ripterm {

// The fd number a door started on a socket finds its line at.
constexpr int kDoorSocketFd = 3;

// An 11-line DOOR32.SYS (CR LF): comm type 2 (telnet socket) on `handle`,
// or with handle -1 comm type 0 (talk on stdin/stdout, handle 0); the demo
// caller, 60 minutes left, RIP emulation.
std::string door32_text(int handle);
// Writes it as DIR/DOOR32.SYS. Throws std::runtime_error.
void write_door32(const std::string& dir, int handle);

struct Child {
  pid_t pid = -1;
  int line = -1;  // the terminal's end of the line
};

// A socketpair: the child gets its end as kDoorSocketFd (stdin, stdout and
// stderr stay as they are). With a non-empty door32_dir, DOOR32.SYS naming
// that fd is written there first. Throws std::runtime_error.
Child spawn_on_socket(const std::vector<std::string>& argv, const std::string& door32_dir);
// A pty (with a non-empty door32_dir, a DOOR32.SYS of comm type 0 is
// written there first): the child runs as a session leader with the slave as its
// controlling terminal, stdin and stdout (stderr stays). The slave starts
// in the ordinary cooked mode, as a BBS hands it over.
Child spawn_on_pty(const std::vector<std::string>& argv, const std::string& door32_dir);

// Exit code of the child, 128 + signal number when a signal ended it.
int wait_child(pid_t pid);

}  // namespace ripterm
