// What the simulated caller does, step by step.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ripterm {

struct Step {
  enum class Kind {
    kClick,  // click:LABEL   a clickable button with that label and a host command
    kMouse,  // mouse:X,Y     a mouse region (or clickable button) holding the point
    kKey,    // key:TEXT      send TEXT at once (C escapes)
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

// \r \n \t \e \\ \xHH; any other backslash pair stands for its second byte.
std::string unescape_c(std::string_view s);
// Printable ASCII stays, everything else (and the backslash and the quote)
// becomes an escape that unescape_c reads back.
std::string escape_c(std::string_view s);

}  // namespace ripterm
