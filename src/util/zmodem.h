// The Zmodem abort, as the door and SENDFILE both send it.
#pragma once

#include <string_view>

namespace util {

// Ten CAN, then as many backspaces to rub them out on a terminal that shows
// them: a receiver waiting for a batch gives up at once, and a terminal in
// block mode with no sender ever started comes back out of it.
inline constexpr std::string_view kZmodemCancel =
    "\x18\x18\x18\x18\x18\x18\x18\x18\x18\x18\b\b\b\b\b\b\b\b\b\b";

}  // namespace util
