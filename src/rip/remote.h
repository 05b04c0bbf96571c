// Output that only the caller sees, and the probe for a RIPscrip terminal.
#pragma once

#include <string>
#include <string_view>

#include "doorkit/doorkit.h"

namespace glyph::rip {

// Sends bytes to the caller unchanged; the sysop's console shows nothing.
void send_remote(doorkit::Kit& kit, std::string_view text);
// Form feed and RIP_RESET_WINDOWS to the caller; the console's text window
// is cleared to match.
void reset_rip_scene(doorkit::Kit& kit);

struct ProbeResult {
  bool found = false;
  // The keys read on the last try, up to the first missing one.
  std::string reply;
};

// Asks up to three times for the terminal's RIPscrip version.
ProbeResult probe_rip_terminal(doorkit::Kit& kit);

}  // namespace glyph::rip
