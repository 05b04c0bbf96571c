// What the simulated caller does, step by step.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ripterm {

// When a click or mouse step fires: the button (or mouse region) must exist
// and carry a host command, a button must come from a style with the
// mouse-button flag (1024), and a RIP_NO_MORE must have arrived after it, which the host sends last
// in a scene, just before it starts waiting. A click or mouse step spends every button and region
// then on screen, so the next step only ever answers a later scene (or a later RIP_NO_MORE after
// new buttons), even when the next scene has a button of the same name. Nothing fires during a file
// transfer.
struct Step {
  enum class Kind {
    kClick,  // click:LABEL   a clickable button with that label and a host command
    kMouse,  // mouse:X,Y     a mouse region (or clickable button) holding the point
    kKey,    // key:TEXT      send TEXT at once (C escapes)
             // report:NAME   send one of the terminal's own reports, as key:
             //               da (ESC[?1;2c), cterm-da (ESC[=67;84;101;0;0c),
             //               status (ESC X CTerm:STS:0: ESC \), c1-da (CSI ?1;2c),
             //               c1-status (SOS CTerm:STS:0: ST)
    kRaw,    // raw:TEXT      send TEXT on the wire as it is: no telnet escaping
             //               on a telnet line (C escapes), so IAC commands can be sent
    kWait,   // wait:TEXT     TEXT received after the previous wait's match (C escapes)
    kSleep,  // sleep:MS
    kClose,  // close         drop the line, as a caller's carrier loss
  };
  Kind kind = Kind::kKey;
  std::string text;  // label, key bytes or awaited bytes
  int x = 0, y = 0;
  int ms = 0;
  std::string source;  // the step as written
};

// Throws std::invalid_argument with a message naming the step.
Step parse_step(std::string_view step);
// Steps separated by ';'. Empty steps are skipped.
std::vector<Step> parse_script(std::string_view script);

// The bytes of a report:NAME step; throws std::invalid_argument for an
// unknown name.
std::string terminal_report(std::string_view name);

// \r \n \t \e \\ \xHH; any other backslash pair stands for its second byte.
std::string unescape_c(std::string_view s);
// Printable ASCII stays, everything else (and the backslash and the quote)
// becomes an escape that unescape_c reads back.
std::string escape_c(std::string_view s);

}  // namespace ripterm
