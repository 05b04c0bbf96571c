// Signals the door reacts to.
//
// SIGPIPE is ignored: a caller who vanished shows up as a failed write, never
// as a dead process. SIGHUP, SIGTERM, SIGINT and SIGQUIT (the host hanging
// up or ending the node, someone at the door's terminal stopping it) only
// set a flag; every line then reports the carrier as gone, so the kit ends
// the run through its one normal path (drop file written back, modes
// restored, the end logged), whichever arrived. The crash signals still end
// the process, but registered terminals get their modes back first. SIGWINCH
// is counted, so the sysop's screen can be drawn again at its new size.
#pragma once

namespace doorkit {

// Safe to call more than once. Signals whose disposition is already "ignore"
// (or that someone else handles) are left alone, except SIGPIPE.
void install_signal_handlers();

// True once SIGHUP, SIGTERM, SIGINT or SIGQUIT has arrived.
bool hangup_signalled();

// The first of them that arrived, by name ("SIGINT"); "" while none has.
const char* ending_signal_name();

// How many times SIGWINCH (a terminal changed its size) has arrived; a
// reader compares it with the count it saw last.
unsigned window_changes();

}  // namespace doorkit
