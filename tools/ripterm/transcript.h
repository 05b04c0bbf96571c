// One line of text per thing the terminal saw or did, for people and for
// tests that compare whole sessions.
#pragma once

#include <string>

#include "ripterm/parser.h"
#include "ripterm/terminal.h"

namespace ripterm {

// TEXT "...", RIP <key> <name> field=value ... text="...", ANSI ESC[!
std::string describe(const Event& e);
// SENT "..." (why), STEP ..., IGNORED ..., XFER ..., CLOSED, EOF
std::string describe(const LogEntry& e);

}  // namespace ripterm
