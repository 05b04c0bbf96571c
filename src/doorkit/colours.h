// PC text attributes (background * 16 + foreground, blink in bit 7) and
// their ANSI counterparts.
#pragma once

#include <cstdint>

namespace doorkit {

// PC colour order (blue = 1, red = 4) to ANSI order (red = 1, blue = 4).
inline constexpr int kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int ansi_colour_index(int pc_colour) { return kPcToAnsi[pc_colour & 7]; }

}  // namespace doorkit
