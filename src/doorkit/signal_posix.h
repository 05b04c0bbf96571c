// Signals the door reacts to.
//
// SIGPIPE is ignored: a caller who vanished shows up as a failed write, never
// as a dead process. SIGHUP and SIGTERM (the host hanging up or ending the
// node) only set a flag; every line then reports the carrier as gone, so the
// kit ends the run through its normal path (drop file written back, modes
// restored). SIGINT, SIGQUIT and the crash signals still end the process, but
// registered terminals get their modes back first. SIGWINCH is counted, so
// the sysop's screen can be drawn again at its new size.
#pragma once

namespace doorkit {

// Safe to call more than once. Signals whose disposition is already "ignore"
// (or that someone else handles) are left alone, except SIGPIPE.
void install_signal_handlers();

// True once SIGHUP or SIGTERM has arrived.
bool hangup_signalled();

// How many times SIGWINCH (a terminal changed its size) has arrived; a
// reader compares it with the count it saw last.
unsigned window_changes();

}  // namespace doorkit
